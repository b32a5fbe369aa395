// The launcher's setup flow: the job worker that runs the host's long setup
// steps (prepare the disc or generate, rebuild, install the toolchain, the
// two movie optimisations) while the window stays alive, the per-frame poll
// that turns a finished job into model state, the wizard's gates, the
// toolchain step and the BIOS regeneration (with the confirmed switch to a
// retail BIOS that starts it). The setup sidecar files it rewrites are
// launcher_model_sidecars.cpp's.
//
// State: one job record for the whole process (g_prep_job) under g_prep_lock,
// and the worker-alive mark g_prep_worker_alive beside it. Invariants: at most
// one worker exists; the record is zeroed and refilled only under the lock
// while no worker is alive; the worker writes output_path and message without
// the lock while it runs and sets ok, done and clears the alive mark under
// the lock as its last act; the poll reads the results only after it saw
// done under the lock, and only for the model the record names. A worker
// whose window closed finishes on its own; its result is never taken.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"

namespace {

struct LauncherPrepJob {
  // Names the model that may take the result. It is compared but not followed by the worker, and
  // becomes null once the result is taken or the thread fails to start.
  LauncherModel* model;
  char input_path[512];
  char output_path[512];
  char message[256];
  // Written by the progress callback and read by the poll, both under the lock, unlike message,
  // which the worker fills without it.
  char progress_text[256];
  // Empty when no archive is used; the worker then passes null to the toolchain callback.
  char toolchain_archive[512];
  // Starts at -1, meaning no known fraction; the poll copies it only when it is 0 or more.
  float progress;
  int32_t kind;
  // 0 installs from the chosen zip, 1 downloads a first install and 2 downloads an update, as
  // launcher_model_start_ensure_toolchain sets them.
  int32_t toolchain_mode;
  int32_t ok;
  int32_t done;
  // Set by each report and cleared by the poll, so a report is copied into the model once.
  int32_t progress_updated;
  // The owner's callbacks, taken at the start: the worker never reads the
  // model, which may be gone before the job ends.
  VantleLauncherCSetupJobFn prepare_generate;
  VantleLauncherCPrepareDiscFn prepare_disc;
  VantleLauncherCSetupJobFn rebuild;
  VantleLauncherCEnsureToolchainFn ensure_toolchain;
  VantleLauncherCSetupJobFn pgo_optimize;
  VantleLauncherCSetupJobFn fmv_timing_optimize;
};

enum : int32_t { kJobPrepare = 0, kJobRebuild = 1, kJobToolchain = 2, kJobPgo = 3, kJobFmvTiming = 4 };

LauncherPrepJob g_prep_job;
std::mutex g_prep_lock;
// A worker thread exists (set by a start, cleared by the worker as its last
// act under the lock): a new job never reuses the record under a live worker,
// even one left running by a closed window.
bool g_prep_worker_alive = false;
// Signalled when the alive mark clears. The worker is detached and cannot be joined, so
// launcher_model_wait_setup_worker waits on this instead.
std::condition_variable g_prep_worker_gone;

constexpr const char* kWorkerBusy = "The previous setup job is still finishing — try again in a moment.";

// Called by the host's step while it runs. It takes g_prep_lock itself, so the worker must not
// hold that lock around a callback: std::mutex is not recursive and the job would hang.
void prep_progress_cb(void* user, const char* text, float fraction) {
  if (!user) return;
  LauncherPrepJob* job = static_cast<LauncherPrepJob*>(user);
  std::lock_guard<std::mutex> lock(g_prep_lock);
  job->progress = fraction;
  // An empty text updates the fraction alone and keeps the last message on screen.
  if (text && text[0]) safe_copy(job->progress_text, text);
  job->progress_updated = 1;
}

void* prep_thread_main(void* arg) {
  LauncherPrepJob* job = static_cast<LauncherPrepJob*>(arg);
  job->output_path[0] = '\0';
  job->message[0] = '\0';
  job->ok = 0;
  int result = 0;
  // Despite its name, m is the job record and not the launcher model; the callbacks are read from
  // the copies made at the start.
  const LauncherPrepJob* m = job;
  VantleLauncherCSetupJobFn fn = nullptr;
  const char* missing = nullptr;
  switch (job->kind) {
    case kJobPrepare:
      // Full generation wins when both callbacks exist. The plain disc step has a different
      // signature without progress reports, so it is called here rather than through fn.
      if (m->prepare_generate) {
        fn = m->prepare_generate;
      } else if (m->prepare_disc) {
        result = m->prepare_disc(job->input_path, job->output_path, sizeof job->output_path, job->message,
                                 sizeof job->message);
      } else {
        missing = "No prepare callback.";
      }
      break;
    case kJobRebuild:
      fn = m->rebuild;
      // Used only when the callback is null; with a callback, fn runs and this text is dropped.
      missing = "No rebuild callback.";
      break;
    case kJobToolchain:
      if (m->ensure_toolchain) {
        result = m->ensure_toolchain(job->toolchain_mode, job->toolchain_archive[0] ? job->toolchain_archive : nullptr,
                                     job->message, sizeof job->message, prep_progress_cb, job);
        // The toolchain step yields no path, so a fixed word marks its success. The poll judges
        // this kind by ok alone.
        if (result) safe_copy(job->output_path, "ok");
      } else {
        missing = "No toolchain ensure callback.";
      }
      break;
    case kJobPgo:
      fn = m->pgo_optimize;
      missing = "No PGO optimize callback.";
      break;
    case kJobFmvTiming:
      fn = m->fmv_timing_optimize;
      missing = "No FMV timing optimize callback.";
      break;
    default:
      break;
  }
  if (fn) {
    result = fn(job->input_path, job->output_path, sizeof job->output_path, job->message, sizeof job->message,
                prep_progress_cb, job);
  } else if (missing) {
    safe_copy(job->message, missing);
  }
  // A callback may fill its buffers to the last byte.
  job->output_path[sizeof job->output_path - 1] = '\0';
  job->message[sizeof job->message - 1] = '\0';
  // Notified under the lock: whoever sees the mark cleared has the lock
  // after this worker's last touch of the shared objects.
  std::lock_guard<std::mutex> lock(g_prep_lock);
  job->ok = result != 0;
  job->done = 1;
  g_prep_worker_alive = false;
  g_prep_worker_gone.notify_all();
  return nullptr;
}

// Zeroes and fills the record, then starts the detached worker. The model's
// callbacks travel with it, so a job outliving its window still has them.
void start_job(LauncherModel* m, int32_t kind, const char* input, const char* title, const char* status,
               int32_t toolchain_mode = 0, const char* archive = nullptr) {
  {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    if (g_prep_worker_alive) {
      // A refused start leaves job_running and the record untouched, so the older worker can
      // finish with its own data.
      safe_copy(m->job_status, kWorkerBusy);
      return;
    }
    // Also wipes done, ok and an untaken result of a job whose window closed, so the next poll
    // cannot mistake them for this job's.
    std::memset(&g_prep_job, 0, sizeof g_prep_job);
    g_prep_job.model = m;
    g_prep_job.progress = -1.0f;
    g_prep_job.kind = kind;
    g_prep_job.toolchain_mode = toolchain_mode;
    // Copied because the worker reads it later, when the caller's string or the model that owns it
    // may be gone.
    safe_copy(g_prep_job.input_path, input);
    safe_copy(g_prep_job.toolchain_archive, archive);
    g_prep_job.prepare_generate = m->prepare_generate;
    g_prep_job.prepare_disc = m->prepare_disc;
    g_prep_job.rebuild = m->rebuild;
    g_prep_job.ensure_toolchain = m->ensure_toolchain;
    g_prep_job.pgo_optimize = m->pgo_optimize;
    g_prep_job.fmv_timing_optimize = m->fmv_timing_optimize;
    // Set before the thread exists. Were it set afterwards, a quick worker could clear it first,
    // and the late write would leave it true with no worker, refusing every later job.
    g_prep_worker_alive = true;
  }
  m->job_running = 1;
  m->job_pulse = 0.0f;
  m->job_progress = -1.0f;
  m->job_error[0] = '\0';
  safe_copy(m->job_title, title);
  safe_copy(m->job_status, status);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, prep_thread_main, &g_prep_job) != 0) {
    {
      std::lock_guard<std::mutex> lock(g_prep_lock);
      // No worker will run to clear the mark, so it is cleared here; otherwise later starts would
      // be refused and a wait without a timeout would not end.
      g_prep_worker_alive = false;
      g_prep_job.model = nullptr;
    }
    m->job_running = 0;
    safe_copy(m->job_error, "Failed to start prepare thread.");
    m->job_status[0] = '\0';
    return;
  }
  pthread_detach(thread);
}

const char* or_text(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

bool has_medium(const LauncherModel* m) { return m->rom_set && m->rom_path[0]; }

// A set of three discs with two ready is incomplete; a game with a single disc passes here,
// whatever its state.
bool disc_set_incomplete(const LauncherModel* m) {
  return m->disc_count > 1 && launcher_model_discs_ready_count(m) < m->disc_count;
}

// Applies to disc systems alone; verdicts 0 and 3 block finishing the setup, launching and BIOS
// regeneration.
bool verdict_refused(const LauncherModel* m) {
  return lm_is_disc_system(m) && (m->disc_result.verdict == 0 || m->disc_result.verdict == 3);
}

// Makes a BIOS switch final by forgetting the saved path, after which undo_pending_switch has
// nothing to return to. With no switch open it returns early and writes no sidecar files.
void settle_bios_switch(LauncherModel* m) {
  if (!m->bios_saved && !m->bios_pending_path[0]) return;
  m->bios_saved = 0;
  m->bios_saved_path[0] = '\0';
  m->bios_pending_path[0] = '\0';
  lm_persist_setup_sidecars(m);
}

void undo_pending_switch(LauncherModel* m) {
  if (m->bios_saved) lm_undo_bios_switch(m);
}

// After a preparation, rom_path already holds the output that the poll selected, so the rebuild
// works from it.
void start_rebuild_job(LauncherModel* m) {
  start_job(m, kJobRebuild, m->rom_path, "", or_text(m->rebuild_busy_text, "Building game…"));
}

void start_prepare_job(LauncherModel* m) {
  start_job(m, kJobPrepare, m->rom_path, "", or_text(m->generate_busy_text, "Preparing disc image…"));
}

void use_existing_toolchain(LauncherModel* m) {
  m->toolchain_ok = 1;
  m->setup_step = 1;
  safe_copy(m->job_status, "Using existing portable toolchain.");
  m->job_error[0] = '\0';
}

void bios_regeneration(LauncherModel* m) {
  m->setup_open = 0;
  m->bios_confirm_open = 0;
  m->bios_play_prompt_open = 0;
  if (m->build_available) {
    // Asked again at this point because the tools may have become ready since toolchain_ok was
    // last set.
    if (m->toolchain_ready && m->toolchain_ready()) m->toolchain_ok = 1;
    if (!m->toolchain_ok) {
      // Without tools no job can start, so the wizard opens at its toolchain step. A pending BIOS
      // switch is left in place here, to be carried on from the wizard.
      if (m->bios_reopen_setup || m->setup_blocks_play) {
        m->setup_open = 1;
        m->setup_step = 0;
        m->bios_reopen_setup = 0;
      } else if (!m->setup_open) {
        undo_pending_switch(m);
      }
      return;
    }
  }
  if (has_medium(m) && (m->prepare_generate || m->prepare_disc)) {
    lm_persist_setup_sidecars(m);
    start_prepare_job(m);
    return;
  }
  // Without a disc or a way to prepare one, the switch cannot be built: the former BIOS returns
  // and the wizard opens at step 1, the BIOS and disc step.
  undo_pending_switch(m);
  m->setup_open = 1;
  m->setup_step = 1;
  m->bios_reopen_setup = 0;
}

}  // namespace

extern "C" {

void launcher_model_start_prepare_disc(LauncherModel* m, const char* path) {
  if (!m || m->job_running) return;
  if (!(m->prepare_generate || m->prepare_disc) || !path || !path[0]) return;
  // The ROM is selected anew only if the path differs, so passing the model's own rom_path does
  // not reselect it.
  if (std::strcmp(path, m->rom_path) != 0) launcher_model_set_rom(m, path);
  lm_persist_setup_sidecars(m);
  start_job(m, kJobPrepare, path, "", or_text(m->generate_busy_text, "Preparing disc image…"));
}

void launcher_model_start_rebuild(LauncherModel* m) {
  if (!m || m->job_running || !m->rebuild) return;
  if (!has_medium(m)) {
    safe_copy(m->job_error, "Select a ROM before rebuilding.");
    return;
  }
  start_rebuild_job(m);
}

void launcher_model_request_pgo_optimize(LauncherModel* m) {
  if (m && !m->job_running && m->pgo_optimize) m->pgo_confirm_open = 1;
}

void launcher_model_pgo_confirm_cancel(LauncherModel* m) {
  if (m) m->pgo_confirm_open = 0;
}

void launcher_model_pgo_confirm_accept(LauncherModel* m) {
  // Checked again although the request checked it too, because a job may have started while the
  // confirmation was open.
  if (!m || m->job_running || !m->pgo_optimize) return;
  m->pgo_confirm_open = 0;
  if (!has_medium(m)) {
    safe_copy(m->job_error, "Select a disc image before optimizing FMV.");
    return;
  }
  start_job(m, kJobPgo, m->rom_path, "Optimize FMV Playback",
            or_text(m->pgo_busy_text, "Optimizing FMV (instrument -> train -> rebuild)…"));
}

void launcher_model_request_fmv_timing_optimize(LauncherModel* m) {
  if (m && !m->job_running && m->fmv_timing_optimize) m->fmv_timing_confirm_open = 1;
}

void launcher_model_fmv_timing_confirm_cancel(LauncherModel* m) {
  if (m) m->fmv_timing_confirm_open = 0;
}

void launcher_model_fmv_timing_confirm_accept(LauncherModel* m) {
  if (!m || m->job_running || !m->fmv_timing_optimize) return;
  m->fmv_timing_confirm_open = 0;
  // Reached after the confirmation has closed, so the missing disc is reported as an error on the
  // page behind it.
  if (!has_medium(m)) {
    safe_copy(m->job_error, "Select a disc image before applying FMV timing.");
    return;
  }
  start_job(m, kJobFmvTiming, m->rom_path, "Apply FMV Timing Opt",
            or_text(m->fmv_timing_busy_text, "Regenerating sources and rebuilding…"));
}

// Tries the cheapest way first: no build support or usable tools move straight to step 1, and a
// job starts only for a missing toolchain or an update not skipped. With working tools and an
// offered update, it goes on to the install below.
void launcher_model_start_ensure_toolchain(LauncherModel* m) {
  if (!m || m->job_running) return;
  if (!m->build_available) {
    m->toolchain_ok = 1;
    m->setup_step = 1;
    return;
  }
  // Skipping an update makes this false, after which existing tools are accepted as they are.
  const bool update = m->toolchain_update && !m->toolchain_update_skipped;
  if (!update && m->toolchain_ok) {
    use_existing_toolchain(m);
    return;
  }
  if (!m->toolchain_ok && !update && m->toolchain_ready && m->toolchain_ready()) {
    use_existing_toolchain(m);
    return;
  }
  if (!m->ensure_toolchain) {
    safe_copy(m->job_error, "Toolchain install is not available in this build.");
    return;
  }
  const char* title = update ? "Updating build tools…" : "Installing build tools…";
  if (m->toolchain_auto_download) {
    start_job(m, kJobToolchain, "", title,
              update ? "Downloading toolchain update…" : "Downloading portable cmake/clang…", update ? 2 : 1);
    return;
  }
  // Without automatic download the chosen zip is the one source, for a first install and an update
  // alike.
  if (!m->toolchain_zip[0]) {
    safe_copy(m->job_error, "Select a vurov-izove-v1 toolchain zip, or enable automatic download.");
    return;
  }
  start_job(m, kJobToolchain, "", title, "Installing toolchain from zip…", 0, m->toolchain_zip);
}

void launcher_model_skip_toolchain_update(LauncherModel* m) {
  // Skipping makes sense only with working tools to keep; without them the user stays at the
  // toolchain step.
  if (!m || !m->build_available || !m->toolchain_ok || !m->toolchain_update) return;
  m->toolchain_update_skipped = 1;
  m->setup_step = 1;
  safe_copy(m->job_status, "Keeping current toolchain — continue with BIOS and disc.");
  m->job_error[0] = '\0';
}

void launcher_model_poll_prepare_disc(LauncherModel* m) {
  if (!m || !m->job_running) return;
  // Adds 0.02 per poll, so the pulse restarts after about fifty frames and keeps moving even when
  // the job sends no reports.
  m->job_pulse += 0.02f;
  if (m->job_pulse > 1.0f) m->job_pulse = 0.0f;

  // Results are copied out under the lock and handled after it is released. The branches below may
  // call start_job, which takes the same lock and would deadlock if it were still held.
  char output[512], message[256];
  int32_t kind = 0, ok = 0;
  {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    // The record may belong to another model, or to none once its result was taken; such a result
    // must not reach this one.
    if (g_prep_job.model != m) return;
    if (g_prep_job.progress_updated) {
      if (g_prep_job.progress >= 0.0f) m->job_progress = g_prep_job.progress;
      if (g_prep_job.progress_text[0]) safe_copy(m->job_status, g_prep_job.progress_text);
      g_prep_job.progress_updated = 0;
    }
    if (!g_prep_job.done) return;
    safe_copy(output, g_prep_job.output_path);
    safe_copy(message, g_prep_job.message);
    kind = g_prep_job.kind;
    ok = g_prep_job.ok;
    // Releases the record so the result is taken once.
    g_prep_job.model = nullptr;
  }
  // Cleared before the branches, because a chained rebuild sets it to 1 again; clearing it
  // afterwards would stop the polling of that rebuild.
  m->job_running = 0;
  m->job_progress = -1.0f;

  if (kind == kJobToolchain) {
    m->job_title[0] = '\0';
    if (ok) {
      m->toolchain_ok = 1;
      // The update offer and an earlier skip both end with the install, so a later offer is not
      // hidden by an old skip.
      m->toolchain_update = 0;
      m->toolchain_update_skipped = 0;
      m->setup_step = 1;
      safe_copy(m->job_status, "Build tools ready — continue with BIOS and disc.");
      m->job_error[0] = '\0';
    } else {
      m->job_status[0] = '\0';
      safe_copy(m->job_error, or_text(message, "Toolchain install failed."));
    }
    return;
  }

  // A callback that reports success without naming its result has not
  // produced what the next step needs: it ends as a failure.
  if (ok && output[0]) {
    if (kind == kJobPrepare) {
      // The prepared output becomes the selected ROM, and the rebuild below reads it from there.
      launcher_model_set_rom(m, output);
      m->job_error[0] = '\0';
      if (m->rebuild_available && m->rebuild) {
        safe_copy(m->job_status, or_text(m->generate_done_text, "Sources ready — starting build…"));
        // Can start at once: the worker set done and cleared its alive mark in the same locked
        // step, so start_job does not find it busy. A BIOS switch stays pending until this rebuild
        // succeeds.
        start_rebuild_job(m);
      } else {
        // Where no rebuild is offered, preparation is the last step, so the BIOS switch becomes
        // final here.
        settle_bios_switch(m);
        m->bios_reopen_setup = 0;
        m->setup_done = 1;
        safe_copy(m->job_status, or_text(m->generate_done_text, "Disc ready."));
      }
      return;
    }
    // For a rebuild and the two optimisations the output is what to relaunch, not a ROM, so
    // rom_path stays unchanged.
    safe_copy(m->relaunch_path, output);
    settle_bios_switch(m);
    m->bios_reopen_setup = 0;
    // Written for every successful build; settle_bios_switch above writes only when a switch was
    // open.
    lm_persist_setup_sidecars(m);
    m->setup_done = 1;
    const char* done = kind == kJobRebuild ? or_text(m->rebuild_done_text, "Build complete.")
                       : kind == kJobPgo   ? or_text(m->pgo_done_text, "FMV optimize complete.")
                                           : or_text(m->fmv_timing_done_text, "FMV timing applied.");
    safe_copy(m->job_status, done);
    m->job_error[0] = '\0';
    if (m->relaunch_after_rebuild) {
      safe_copy(m->job_status, kind == kJobRebuild ? "Build complete — restarting…"
                               : kind == kJobPgo   ? "FMV optimize complete — restarting…"
                                                   : "FMV timing applied — restarting…");
      // Set after relaunch_path is filled, so whoever acts on the request finds the path ready.
      m->exit_request = 3;
    }
    return;
  }

  // A failed job, including a rebuild after a good preparation, returns the setting to the BIOS in
  // force before the switch.
  undo_pending_switch(m);
  m->job_status[0] = '\0';
  const char* fallback = kind == kJobPrepare   ? "Disc prepare failed."
                         : kind == kJobRebuild ? "Rebuild failed."
                         : kind == kJobPgo     ? "FMV optimize failed."
                                               : "FMV timing apply failed.";
  safe_copy(m->job_error, or_text(message, fallback));
  // Brings back a wizard that was closed for the regeneration, or one the user must complete
  // before playing.
  if (m->bios_reopen_setup || m->setup_blocks_play) {
    m->setup_open = 1;
    m->setup_step = 1;
  }
  m->bios_reopen_setup = 0;
}

int launcher_model_can_advance_toolchain(const LauncherModel* m) {
  if (!m) return 0;
  if (!m->build_available) return 1;
  if (m->job_running) return 0;
  // An offered update blocks this shortcut until it is installed or skipped.
  if (m->toolchain_ok && !(m->toolchain_update && !m->toolchain_update_skipped)) return 1;
  // With no accepted toolchain the step may still go on if an install can be started, by download
  // or from a chosen zip.
  return (m->toolchain_auto_download || m->toolchain_zip[0]) ? 1 : 0;
}

int launcher_model_setup_media_confirm_only(const LauncherModel* m) {
  return (m && m->codegen_host && !m->setup_blocks_play && (m->prepare_generate || m->prepare_disc)) ? 1 : 0;
}

// Requires every gate at once: an idle worker, a chosen medium, an accepted BIOS if one is needed,
// all discs, and a completed job when setup blocks play. Disc systems also need an accepted image.
int launcher_model_can_finish_setup(const LauncherModel* m) {
  if (!m || m->job_running || !has_medium(m)) return 0;
  if (m->bios_required && !m->bios_ok) return 0;
  if (disc_set_incomplete(m)) return 0;
  if (m->setup_blocks_play && !m->setup_done) return 0;
  if (lm_is_disc_system(m)) {
    if (verdict_refused(m)) return 0;
    // The disc fingerprint matters here only where netplay is offered; other disc games can finish
    // without one.
    if (m->netplay_available && !m->disc_result.fingerprint_valid) return 0;
  }
  return 1;
}

void launcher_model_finish_setup(LauncherModel* m) {
  if (!launcher_model_can_finish_setup(m)) return;
  // The choices are saved before the wizard closes.
  lm_persist_setup_sidecars(m);
  m->setup_open = 0;
  m->job_status[0] = '\0';
  m->job_error[0] = '\0';
}

int launcher_model_can_launch(const LauncherModel* m) {
  // A size text of "--" counts as having no usable medium, even though a path is set.
  if (!m || !has_medium(m) || std::strcmp(m->rom_size_text, "--") == 0) return 0;
  if (m->settings.rom_patch_enabled && !m->settings.rom_patch_path[0]) return 0;
  if (lm_is_disc_system(m)) {
    if (verdict_refused(m)) return 0;
  } else {
    // A cartridge ROM with no expected checksum may start. The separate test is needed because
    // launcher_model_rom_verified returns 0 both for a mismatch and for nothing to compare.
    const bool expected = m->rom_crc32_known || m->rom_sha256_count > 0 || m->rom_sha1_count > 0;
    if (expected && !launcher_model_rom_verified(m)) return 0;
  }
  if (m->bios_required && !m->bios_ok) return 0;
  if (m->job_running) return 0;
  return 1;
}

// Returns the text of the first obstacle, or null when nothing stands in the way. The order
// decides what the user reads: a running job is named before a missing disc, and a missing disc
// before an incomplete set. Null is also returned without a model, which
// launcher_model_can_start_bios_regen rules out first.
const char* launcher_model_setup_bios_regen_blocker(const LauncherModel* m) {
  if (!m) return nullptr;
  if (m->job_running) return "Wait for the current job to finish";
  if (!m->prepare_generate && !m->prepare_disc) return "Generate is unavailable (project/SDK not found)";
  if (!has_medium(m) || std::strcmp(m->rom_size_text, "--") == 0) return "Select a disc image first";
  if (disc_set_incomplete(m)) return "Locate every disc of the set first";
  if (verdict_refused(m)) return "Disc image not accepted";
  return nullptr;
}

int launcher_model_setup_needs_bios_regen(const LauncherModel* m) {
  return (m && m->codegen_host && m->bios_required && m->settings.bios_path[0] && m->bios_needs_rebuild) ? 1 : 0;
}

int launcher_model_can_start_bios_regen(const LauncherModel* m) {
  return (launcher_model_setup_needs_bios_regen(m) && !launcher_model_setup_bios_regen_blocker(m)) ? 1 : 0;
}

void launcher_model_setup_start_bios_regen(LauncherModel* m) {
  if (!launcher_model_can_start_bios_regen(m)) return;
  // Noted before bios_regeneration closes the wizard; on failure the poll uses it to open the
  // wizard again.
  if (m->setup_open) m->bios_reopen_setup = 1;
  if (m->job_running) return;
  bios_regeneration(m);
}

void launcher_model_bios_confirm_accept(LauncherModel* m) {
  if (!m || m->job_running) return;
  m->bios_confirm_open = 0;
  // A switch already pending keeps the BIOS in force before it, so that an
  // undo returns to what the build was made from.
  if (!m->bios_saved) safe_copy(m->bios_saved_path, m->settings.bios_path);
  safe_copy(m->settings.bios_path, m->bios_pending_path);
  m->bios_saved = 1;
  // Refreshed after the path changes and before the regeneration, whose gate reads the model's
  // BIOS state.
  launcher_model_refresh_bios_status(m);
  if (m->codegen_host) {
    launcher_model_setup_start_bios_regen(m);
  } else {
    // A launcher that cannot generate code cannot build for another BIOS, so the switch is taken
    // back at once.
    lm_undo_bios_switch(m);
  }
  m->bios_reopen_setup = 0;
}

void launcher_model_bios_play_generate(LauncherModel* m) {
  if (!m || m->job_running) return;
  m->bios_play_prompt_open = 0;
  if (m->codegen_host) {
    // Goes directly to the regeneration without the gate of the setup button; bios_regeneration
    // makes its own checks of tools and disc.
    bios_regeneration(m);
  } else {
    undo_pending_switch(m);
  }
  m->bios_reopen_setup = 0;
}

// Reports a worker of the whole process, so it can return 1 for a job started from a window that
// has since closed.
int launcher_model_setup_worker_alive(void) {
  std::lock_guard<std::mutex> lock(g_prep_lock);
  return g_prep_worker_alive ? 1 : 0;
}

// Returns 1 once no worker exists and 0 if the time runs out first. A negative timeout waits
// without limit, and 0 just reports the present state. The predicate covers a worker that ended
// before the call as well as spurious wakeups.
int launcher_model_wait_setup_worker(int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_prep_lock);
  if (timeout_ms < 0) {
    g_prep_worker_gone.wait(lock, [] { return !g_prep_worker_alive; });
    return 1;
  }
  return g_prep_worker_gone.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return !g_prep_worker_alive; })
             ? 1
             : 0;
}

}  // extern "C"
