// The launcher model's BIOS choice and status: the chosen path in its
// canonical form, the host's verdict on it, a switch to a retail BIOS that
// waits for a rebuild (with its undo), and the prompt shown when the BIOS
// blocks Play.
//
// State: none of its own; it changes the caller's LauncherModel.
// Invariants: bios_saved is set exactly while a switch is pending, and
// bios_saved_path then holds the BIOS in force before it; every change of
// the chosen BIOS refreshes the status, and every settled change rewrites
// the setup sidecars.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"

// ---------------------------------------------------------------------------
// BIOS choice and status.

namespace {

constexpr const char* kBiosVerifyFailed = "BIOS verification failed.";
constexpr const char* kUsingOpenBios = "Using OpenBIOS.";

// The canonical form of a chosen BIOS path: resolved when the file exists,
// else the text as given; at most 511 characters.
void canonical_bios_path(const char* path, char out[512]) {
  out[0] = '\0';
  if (!path || !path[0]) return;
  char resolved[PATH_MAX];
  if (::realpath(path, resolved)) {
    safe_copy(out, 512, resolved);
  } else {
    safe_copy(out, 512, path);
  }
}

}  // namespace

void lm_undo_bios_switch(LauncherModel* m) {
  safe_copy(m->settings.bios_path, m->bios_saved_path);
  m->bios_pending_path[0] = '\0';
  m->bios_saved = 0;
  m->bios_saved_path[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

extern "C" {

void launcher_model_refresh_bios_status(LauncherModel* m) {
  if (!m) return;
  m->bios_ok = 0;
  m->bios_warning = 0;
  m->bios_needs_rebuild = 0;
  m->bios_message[0] = '\0';
  if (!m->bios_required) {
    m->bios_ok = 1;
    return;
  }
  const char* path = m->settings.bios_path;
  VantleLauncherCBiosVerify v;
  std::memset(&v, 0, sizeof v);
  if (path[0]) {
    if (!m->bios_verify) {
      if (lm_file_readable(path)) {
        m->bios_ok = 1;
      } else {
        safe_copy(m->bios_message, "BIOS file not found.");
      }
      return;
    }
    if (!m->bios_verify(path, &v)) {
      safe_copy(m->bios_message, kBiosVerifyFailed);
      return;
    }
    v.message[sizeof v.message - 1] = '\0';
    m->bios_ok = v.accepted ? 1 : 0;
    m->bios_warning = v.warning ? 1 : 0;
    m->bios_needs_rebuild = v.needs_rebuild ? 1 : 0;
    if (v.message[0]) safe_copy(m->bios_message, v.message);
    return;
  }
  if (!m->bios_verify) {
    m->bios_ok = 1;
    safe_copy(m->bios_message, kUsingOpenBios);
    return;
  }
  if (!m->bios_verify("", &v)) {
    safe_copy(m->bios_message, kBiosVerifyFailed);
    return;
  }
  v.message[sizeof v.message - 1] = '\0';
  m->bios_ok = v.accepted ? 1 : 0;
  m->bios_warning = v.warning ? 1 : 0;
  if (v.message[0]) {
    safe_copy(m->bios_message, v.message);
  } else if (v.accepted) {
    safe_copy(m->bios_message, kUsingOpenBios);
  }
}

void launcher_model_set_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  canonical_bios_path(path, m->settings.bios_path);
  m->bios_pending_path[0] = '\0';
  m->bios_saved = 0;
  m->bios_saved_path[0] = '\0';
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

void launcher_model_request_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  char wanted[512];
  canonical_bios_path(path, wanted);
  if (std::strcmp(wanted, m->settings.bios_path) == 0) return;
  if (!m->bios_verify) {
    launcher_model_set_bios_path(m, wanted);
    return;
  }
  VantleLauncherCBiosVerify v;
  std::memset(&v, 0, sizeof v);
  if (!m->bios_verify(wanted, &v)) {
    std::memset(&v, 0, sizeof v);
    safe_copy(v.message, kBiosVerifyFailed);
    v.needs_rebuild = wanted[0] ? 1 : 0;
  }
  v.message[sizeof v.message - 1] = '\0';
  if (!wanted[0]) {
    if (v.accepted) {
      launcher_model_set_bios_path(m, "");
    } else {
      safe_copy(m->bios_message, v.message);
    }
    return;
  }
  if (!v.needs_rebuild) {
    if (v.accepted) {
      launcher_model_set_bios_path(m, wanted);
    } else if (v.message[0]) {
      safe_copy(m->bios_message, v.message);
    }
    return;
  }
  safe_copy(m->bios_pending_path, wanted);
  char message[256];
  safe_copy(message, sizeof message,
            v.message[0] ? v.message
                         : "This retail BIOS is not compiled into the current build. Generate & rebuild to add it "
                           "(or Use OpenBIOS).");
  safe_copy(m->bios_message, message);
  if (!m->setup_open) {
    m->bios_confirm_open = 1;
    return;
  }
  if (!m->bios_saved) safe_copy(m->bios_saved_path, m->settings.bios_path);
  safe_copy(m->settings.bios_path, wanted);
  m->bios_saved = 1;
  launcher_model_refresh_bios_status(m);
  if (!m->bios_message[0]) safe_copy(m->bios_message, message);
}

void launcher_model_bios_confirm_cancel(LauncherModel* m) {
  if (!m) return;
  m->bios_confirm_open = 0;
  m->bios_pending_path[0] = '\0';
  if (m->bios_reopen_setup) {
    m->bios_reopen_setup = 0;
    m->setup_open = 1;
  }
  launcher_model_refresh_bios_status(m);
}

int launcher_model_bios_blocks_play(const LauncherModel* m) {
  if (!m || !m->bios_required || m->job_running) return 0;
  if (!m->rom_set || std::strcmp(m->rom_size_text, "--") == 0) return 0;
  if (lm_is_disc_system(m) && (m->disc_result.verdict == 0 || m->disc_result.verdict == 3)) return 0;
  if (!m->settings.bios_path[0]) return 0;
  return (m->bios_needs_rebuild || !m->bios_ok) ? 1 : 0;
}

void launcher_model_bios_play_prompt(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 1;
}

void launcher_model_bios_play_use_openbios(LauncherModel* m) {
  if (!m) return;
  m->bios_play_prompt_open = 0;
  launcher_model_request_bios_path(m, "");
}

void launcher_model_bios_play_cancel(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 0;
}

}  // extern "C"
