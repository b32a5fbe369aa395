// Blocking notices of the start-up checks (see launch_notice.h).
#include "host/startup/launch_notice.h"

#include <cstdio>

#include "host/startup/frontend_state.h"

// Writes messages to stderr and returns without waiting for the player or giving a result, so the
// caller must decide whether to stop. Caller text is passed as %s arguments, so a percent sign in
// a path prints unchanged.
void psx_launch_notice(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

// The option goes straight to %s and must not be null; "--disc" prints as "--disc <path>". The
// headless flag changes only the wording.
void psx_no_picker_notice(const std::string& picker_title, const char* option) {
  if (g_headless) {
    std::fprintf(stderr,
                 "tarnwheel: headless \xE2\x80\x94 cannot prompt for '%s'.\n"
                 "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n",
                 picker_title.c_str(), option);
  } else {
    std::fprintf(stderr,
                 "tarnwheel: no graphical file picker on this platform \xE2\x80\x94 '%s'\n"
                 "  must be supplied on the command line:  %s <path>\n"
                 "  Example:  ./<game-exe> --game game.toml --bios /path/to/SCPH1001.BIN --disc /path/to/game.cue\n"
                 "  (or set the path in game.toml). See the game's README, \"Building From Source\".\n",
                 picker_title.c_str(), option);
  }
  std::fflush(stderr);
}
