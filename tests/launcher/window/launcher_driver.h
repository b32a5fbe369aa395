// The launcher window test driver: runs the launcher in a child process on
// a private X server, the way the host does (vantle_launcher_run_window on
// a game-info record of a test system), or runs the UI loop on a model the
// test builds, and hands back the result, what the child printed (the
// settings it got back, one "key=value" line each) and its stderr.
//
// The child is a fork of the test program, so the launcher's environment
// switches (read once per process) are fresh in every run, and the test's
// linker --wrap stand-ins see the child's frames: draw_ui calls a per-frame
// hook, presents are counted and each screenshot remembers its frame.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_ng_capi.h"
#include "tests/launcher/window/screen_steer.h"
#include "tests/launcher/xvfb.h"

namespace launcher_driver {

using Xvfb = tw_test::Xvfb;

// The test system: a PlayStation game whose binding files live in dir.
struct TestGame {
  std::string dir;
  std::string config_ini, keybinds;
  VantleLauncherCGameInfo info{};
  VantleLauncherCSettings settings{};
  explicit TestGame(const std::string& folder);
};

struct Options {
  std::string display;                                        // empty: no X server at all
  std::vector<std::pair<std::string, std::string>> env;       // set in the child
  std::string folder;                                         // binding files (required)
  std::function<void(TestGame&)> setup;                       // adjusts the record before the run
  // Instead of the entry: runs the UI loop on a model the child builds from
  // the record (launcher_model_init and the binding files), then calls
  // after(model) before the model goes away.
  bool backend_only = false;
  std::function<void(LauncherModel*)> before;                 // backend_only: after init
  std::function<void(LauncherModel*)> after;                  // backend_only: after the loop
  // Called at the start of every drawn frame (1-based) with the model.
  std::function<void(int, LauncherModel*)> on_frame;
  // Called before every present with the window's pixel size, so a test can
  // capture the frame it steered (launcher_capture_png).
  std::function<void(int, int)> before_present;
  const char* initial_media = nullptr;
  size_t out_path_size = 1024;
  bool wrap_backend_relaunch = false;   // the loop is replaced: result 3 with relaunch_path
  std::string relaunch_path;
};

struct Outcome {
  int rc = -1;              // the entry's (or the loop's) result; -1: the child died
  std::string out, err;
  std::string value(const std::string& key) const;  // of a "key=value" line in out; "" when absent
};

Outcome run_launcher(const Options& options);


// Frame bookkeeping of the child (set by the --wrap stand-ins).
extern int g_presents;
extern std::vector<int> g_shot_frames;
extern std::vector<std::string> g_calls;  // wrapped page calls in order, when recording
extern bool g_record_calls;
extern float g_play_x, g_play_y;  // centre of the footer's PLAY, last frame drawn

}  // namespace launcher_driver
