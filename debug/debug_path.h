// The rule for a file path a debug client gives: relative, without any ".."
// part, so every file a command writes stays under the working folder.
#pragma once

bool path_inside_working_folder(const char* path);
