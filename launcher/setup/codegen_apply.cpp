// Code-generation host, the launcher's side: fills the game record with the
// setup callbacks and texts, reads the disc roster from game.toml and
// decides whether the wizard must run before play, with a note saying why
// it reopened.
//
// State: the disc roster (up to eight entries whose paths live here for the
// process) and the host's notes (tarnwheel_codegen_host.h). Texts handed to
// the launcher are static or live in the host's state.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "launcher/setup/codegen_run.h"
#include "launcher/setup/tarnwheel_codegen_host.h"
#include "launcher/setup/tarnwheel_toolchain.h"
#include "launcher/setup/toolchain_install.h"

namespace {

// Each filled entry's expected_path points into the g_disc_paths row of the same index, and the
// game record receives a pointer to this array, so loading again rewrites what that record refers
// to.
VantleLauncherCDisc g_disc_roster[8];
char g_disc_paths[8][1024];
int g_disc_roster_count = 0;

// Setting bit 0x20 folds ASCII case, so 'C' (0x43) tests as 'c' (0x63) and "C:\x" counts as
// absolute. p[1] is read only after p[0] proved to be a letter, so an empty string is not read
// past its terminator.
bool absolute_text(const char* p) {
  return p[0] == '/' || p[0] == '\\' ||
         (((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':');
}

}  // namespace

extern "C" {

// Line-based reader for the one key it needs, not a general TOML parser. Returns the number of
// discs, or 0 when the file can't be opened or names fewer than two; the count is reset first so
// that a failed load leaves no old roster in force.
int load_game_toml_disc_roster(void) {
  g_disc_roster_count = 0;
  if (!g_game_toml[0]) return 0;
  FILE* f = fopen(g_game_toml, "r");
  if (!f) return 0;
  char line[1600];
  // Paths are gathered here first, so a list that turns out too short leaves the shared arrays
  // untouched.
  std::string paths[8];
  int taken = 0;
  bool in_game = false, in_value = false, done = false;
  while (!done && fgets(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // Once the value has begun, later lines skip the section and key tests and go straight to the
    // scan, which lets the array span several lines.
    if (!in_value) {
      if (!*p || *p == '\n' || *p == '\r' || *p == '#') continue;
      if (*p == '[') {
        // The closing bracket is part of the comparison, so a header such as [game.extra] switches
        // the section off.
        in_game = strncmp(p, "[game]", 6) == 0;
        continue;
      }
      if (!in_game || strncmp(p, "discs", 5) != 0) continue;
      const char* q = p + 5;
      while (*q == ' ' || *q == '\t') ++q;
      // The key test above matches a prefix only; requiring '=' after optional blanks rejects
      // longer keys such as discs_old.
      if (*q != '=') continue;
      in_value = true;
      p = q + 1;
    }
    // Scan the value up to the first ']' outside a string.
    while (*p && *p != '\n') {
      // A '#' outside quotes drops the rest of the line, but in_value stays set and the scan
      // resumes on the next one.
      if (*p == '#') break;
      if (*p == ']') {
        done = true;
        break;
      }
      if (*p == '"') {
        const char* end = strchr(p + 1, '"');
        if (!end) break;  // unterminated: dropped, on to the next line
        const size_t n = static_cast<size_t>(end - p - 1);
        // Entries past the eighth and paths of 1024 bytes or more are skipped silently. Since
        // numbers are given later by position among the kept paths, a skipped entry uses up no
        // number.
        if (taken < 8 && n < 1024) paths[taken++].assign(p + 1, n);
        p = end + 1;
        continue;
      }
      ++p;
    }
  }
  fclose(f);
  if (taken < 2) return 0;
  for (int i = 0; i < taken; ++i) {
    std::string path = paths[i];
    char joined[1200];
    // A relative path is taken from the project root; if the root is unknown or the joined result
    // would not fit a 1023-character slot, the path stays as written.
    if (!absolute_text(path.c_str()) && g_project_root[0] &&
        join_path(joined, sizeof joined, g_project_root, path.c_str()) && strlen(joined) <= 1023)
      path = joined;
    const size_t n = path.size() < 1023 ? path.size() : 1023;
    memcpy(g_disc_paths[i], path.data(), n);
    g_disc_paths[i][n] = '\0';
    g_disc_roster[i].number = i + 1;
    g_disc_roster[i].label = nullptr;
    g_disc_roster[i].expected_path = g_disc_paths[i];
  }
  g_disc_roster_count = taken;
  return taken;
}

// Returns a note when a generate finished recently but its output still can't be found, otherwise
// null. The text lives in g_loop_breaker_note, which each call clears first.
const char* host_loop_breaker_note(void) {
  g_loop_breaker_note[0] = '\0';
  char stamp[1200], line[64];
  if (!g_project_root[0] || !join_path(stamp, sizeof stamp, g_project_root, ".tarnwheel_last_generate") ||
      !read_line_file(stamp, line, sizeof line))
    return nullptr;
  char* end = nullptr;
  const long long when = strtoll(line, &end, 10);
  const long long now = static_cast<long long>(time(nullptr));
  // Rejects a stamp with no leading number, one that is not positive, one in the future, and one
  // older than 21600 seconds (six hours). An age of exactly 21600 still counts as recent.
  if (end == line || when <= 0 || when > now || now - when > 21600) return nullptr;
  const char* dispatch = g_cfg && g_cfg->game_dispatch && g_cfg->game_dispatch[0] ? g_cfg->game_dispatch
                                                                                 : "generated/SLUS_999.02_dispatch.c";
  char game_file[1200];
  const bool game_missing =
      !join_path(game_file, sizeof game_file, g_project_root, dispatch) || access(game_file, F_OK) != 0;
  const bool bios_missing = bios_backends_missing() != 0;
  if (!game_missing && !bios_missing) return nullptr;

  std::string list;
  char folder[1200];
  if (join_path(folder, sizeof folder, g_project_root, "generated"))
    if (DIR* d = opendir(folder)) {
      while (const dirent* e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        // The suffix has 11 characters, so demanding at least 12 requires a name before it and
        // keeps the offset from going negative: "a_dispatch.c" has 12 and is compared from offset
        // 1.
        if (n < 12 || strcmp(e->d_name + n - 11, "_dispatch.c") != 0) continue;
        std::string next = list.empty() ? e->d_name : list + ", " + e->d_name;
        // Listing stops at the first name that would push the text past 511 characters, keeping
        // the names gathered so far in directory order.
        if (next.size() > 511) break;
        list = next;
      }
      closedir(d);
    }
  if (list.empty()) list = "no *_dispatch.c at all";
  const char* bios_part = "the BIOS backends under tarnwheel/generated/";
  if (game_missing)
    snprintf(g_loop_breaker_note, sizeof g_loop_breaker_note,
             "A Generate completed here recently, yet the launcher still cannot find %s%s%s. generated/ contains: "
             "%s. Running Generate again will very likely loop — %s.",
             dispatch, bios_missing ? " and " : "", bios_missing ? bios_part : "", list.c_str(),
             "please report this to the port maintainer: the project's boot-EXE names disagree");
  else
    snprintf(g_loop_breaker_note, sizeof g_loop_breaker_note,
             "A Generate completed here recently, yet the launcher still cannot find %s%s%s. generated/ contains: "
             "%s. Running Generate again will very likely loop — %s.",
             "", "", bios_part, list.c_str(),
             "Generate produced the game code but no BIOS backend, which normally means it had no retail BIOS to "
             "work from. Select the PlayStation BIOS dump this port requires (named in the README; it must be "
             "exactly 512 KB) in the launcher, then run Generate again");
  fprintf(stderr, "tarnwheel-codegen: %s\n", g_loop_breaker_note);
  return g_loop_breaker_note;
}

// Fills the record in stages, each early return leaving later fields as the caller set them. An
// unusable config returns before anything is written; the callbacks are installed only when the
// host init returns 1.
void tarnwheel_codegen_host_apply(VantleLauncherCGameInfo* info, const TarnwheelCodegenHostConfig* cfg) {
  if (!info || !cfg || !cfg->cmake_target || !cfg->cmake_target[0] || !cfg->exe_basename || !cfg->exe_basename[0])
    return;
  const int rc = tarnwheel_codegen_host_init(cfg);
  const char* force_var = cfg->force_setup_env && cfg->force_setup_env[0] ? cfg->force_setup_env
                                                                           : "TARNWHEEL_FORCE_SETUP";
  const char* force_value = getenv(force_var);
  // An empty value or one starting with '0' means off, so "0" and "01" do not force setup while
  // "1" and "yes" do.
  const bool force = force_value && force_value[0] && force_value[0] != '0';
  info->codegen_host = 1;
  info->bios_required = cfg->open_bios ? 0 : 1;
  auto block = [&] {
    info->setup_required = 1;
    info->setup_blocks_play = 1;
  };
  // This return precedes the force checks, so the environment variable can't block play for this
  // result.
  if (rc == -2) return;
  if (rc == -1 && host_sources_missing()) {
    block();
    return;
  }
  if (rc != 1) {
    if (force) block();
    return;
  }

  info->persist_setup = host_persist_setup;
  info->persist_setup_ctx = nullptr;
  // With fewer than two discs the roster fields, including the multi-disc persist callback, are
  // not set.
  if (load_game_toml_disc_roster() > 1) {
    info->discs = g_disc_roster;
    info->disc_count = g_disc_roster_count;
    info->persist_setup_discs = host_persist_setup_discs;
  }
  // Must run before g_build_dir is tested below, because that test selects the texts and decides
  // whether the rebuild callbacks are offered.
  resolve_build_paths();
  const bool have_build = g_build_dir[0] != '\0';
  info->generate_available = 1;
  info->generate_label = "Generate BIOS + game C & rebuild";
  info->generate_busy_text = "Generating BIOS + game sources…";
  info->generate_done_text =
      have_build ? "Sources ready — building…" : "Sources generated. Rebuild manually, then relaunch.";
  info->prepare_generate = host_prepare_generate;
  info->setup_action_label = have_build ? "Generate & rebuild…" : "Generate sources…";
  if (have_build)
    info->setup_action_note = cfg->rebuild_note && cfg->rebuild_note[0]
                                  ? cfg->rebuild_note
                                  : "Uses your disc with the local tarnwheel SDK to regenerate generated/, then runs "
                                    "cmake --build and restarts.";
  else
    info->setup_action_note = cfg->generate_only_note && cfg->generate_only_note[0]
                                  ? cfg->generate_only_note
                                  : "Regenerates generated/ with the local tarnwheel SDK. Build dir could not be "
                                    "resolved — rebuild manually, then relaunch.";
  if (have_build) {
    info->build_available = 1;
    info->rebuild = host_rebuild_game;
    info->rebuild_available = 1;
    info->relaunch_after_rebuild = 1;
    info->rebuild_busy_text = "Building…";
    info->rebuild_done_text = "Build complete — restarting…";
    info->pgo_optimize = host_pgo_optimize;
    info->pgo_busy_text = "Optimizing FMV (instrument -> train -> rebuild)…";
    info->pgo_done_text = "FMV optimize complete — restarting…";
    info->ensure_toolchain = host_ensure_toolchain_with_progress;
    info->toolchain_ready = host_toolchain_is_ready;
    info->toolchain_repair_note = host_toolchain_repair_note;
    info->toolchain_update_available = host_toolchain_update_available;
  }

  // With sources missing, setup is required either way; a forced run keeps the ordinary action
  // note, while an unforced one may replace it with the loop explanation.
  if (host_sources_missing()) {
    block();
    if (force) return;
    if (const char* note = host_loop_breaker_note()) info->setup_action_note = note;
  } else {
    if (force) {
      block();
      return;
    }
    char stamp[1200];
    // The sources are present, so the stamp has served its purpose; left behind, it could make a
    // later loss of the sources look like a failed generate. A forced run returns earlier and
    // keeps it.
    if (join_path(stamp, sizeof stamp, g_project_root, ".tarnwheel_last_generate")) unlink(stamp);
  }
  // The comparison below would replace the action note, so it is skipped when setup is already
  // required, and also when there is no build directory to compare.
  if (info->setup_required || !have_build) return;

  char sources_version[64], build_version[64];
  // Result 1 leads to the unfinished-build note and 2 to the version mismatch note, the only one
  // that prints the two version buffers; other results leave play unblocked.
  const int stale = host_product_build_stale(sources_version, build_version);
  const char* word = nullptr;
  if (stale == 1) {
    snprintf(g_stale_note, sizeof g_stale_note,
             "The last Generate & rebuild did not finish: %s/ has no %s. On Windows a separate console window "
             "builds after this one closes; if it was closed early or showed an error, run Generate & rebuild "
             "again and leave that window open until %s starts.",
             cfg->build_folder && cfg->build_folder[0] ? cfg->build_folder : "build-release", g_exe_basename,
             g_display);
    word = "missing";
  } else if (stale == 2) {
    snprintf(g_stale_note, sizeof g_stale_note,
             "This download is version %s, but the game built next to it is version %s. Run Generate & rebuild "
             "once to bring the build up to date; your saves and settings are not touched.",
             sources_version, build_version);
    word = "stale";
  } else {
    return;
  }
  fprintf(stderr, "tarnwheel-codegen: product build %s - reopening setup\n", word);
  // The record keeps this pointer after the function returns, which is why the note is formatted
  // into g_stale_note and not a local buffer.
  info->setup_action_note = g_stale_note;
  block();
}

}  // extern "C"
