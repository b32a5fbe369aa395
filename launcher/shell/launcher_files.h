// Native file pickers: the desktop's own dialog program (zenity or kdialog)
// run as a child, its first output line taken as the chosen path. Every
// operation empties `out` first and leaves no partial path on failure; a path
// that does not fit `out` is refused rather than cut.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when zenity or kdialog is an executable file in a folder of PATH.
int launcher_native_file_picker_available(void);
// 1 when a file was chosen and matches the patterns ("*.cue"...); else 0.
int launcher_pick_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                       size_t size);
// -1 when no dialog program could be run (or no buffer): the caller offers
// its own browser; 0 cancelled or refused; 1 chosen.
int launcher_try_pick_file(const char* title, const char* const* patterns, int count, const char* label,
                           char* out, size_t size);
int launcher_pick_save_file(const char* title, const char* const* patterns, int count, const char* label,
                            char* out, size_t size);
int launcher_pick_folder(const char* title, char* out, size_t size);
int launcher_pick_rom(char* out, size_t size);

#ifdef __cplusplus
}

#include <string>
#include <vector>

// The pure rules of the pickers, for tests.
namespace launcher_files {
// Whether the desktop named by the environment prefers kdialog.
bool prefers_kdialog();
// The argument vector of one dialog: kind 0 open, 1 save, 2 folder.
std::vector<std::string> dialog_argv(bool kdialog, int kind, const char* title, const char* const* patterns,
                                     int count, const char* label);
// Whether a chosen path passes the patterns' extension check.
bool extension_allowed(const char* path, const char* const* patterns, int count);
}  // namespace launcher_files
#endif
