// Blocking notices of the front end's start-up checks: "title: text" on
// stderr, one event, flushed; and the line that tells a player without a file
// picker which option to use.
#pragma once

#include <string>

void psx_launch_notice(const std::string& title, const std::string& text);

// Printed where a file picker would open: `picker_title` names what is
// needed, `option` the command-line option that supplies it.
void psx_no_picker_notice(const std::string& picker_title, const char* option);
