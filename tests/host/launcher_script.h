// The scripted launcher window of the host tests: the link wraps
// vantle_launcher_run_window (tests/host/launcher_session_test.cpp), which
// answers from this script while it is active and records each run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/hooks/launcher_hooks.h"

namespace launcher_script {

struct WindowScript {
  bool active = false;
  int answer = 0;
  int calls = 0;
  std::string title, disc_text;
  std::function<void(VantleLauncherCSettings*, const VantleLauncherCGameInfo*, char*, size_t)> play;
  VantleLauncherCSettings offered{};
  int info_players = -1;
  int info_return_to_lobby = -1;
  // Worker and mods.
  int worker_throws = 0;  // 1 std::runtime_error, 2 a non-standard type
  std::vector<std::string> mod_calls;
};
extern WindowScript g_window;

}  // namespace launcher_script
