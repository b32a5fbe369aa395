// Small helpers the launcher model's operations share: text copies into
// fixed arrays, case-blind comparison, whole-file reads with a size bound,
// chunked file copies, path components and the path stem that matches discs
// of a set, and the small value rules every part uses. The model's internal
// header: launcher/model/lm_util.cpp, the lowest part, defines the helpers; the
// few model operations one part calls in another are declared at the end,
// each with the part that defines it, which is always below its callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

// Files the launcher reads whole (ROMs, patches) are refused above this.
constexpr uint64_t kLmMaxFileBytes = uint64_t(256) << 20;

// True when both texts are equal ignoring ASCII case; false when a is null.
bool lps_streq_ci(const char* a, const char* b);
// Copies at most size - 1 characters of text (null: empty) and terminates.
void safe_copy(char* buffer, size_t size, const char* text);
template <size_t N>
inline void safe_copy(char (&buffer)[N], const char* text) {
  safe_copy(buffer, N, text);
}
// The whole of a regular file of at most kLmMaxFileBytes; false when it
// cannot be opened, sized or fully read.
bool lm_read_whole_file(const char* path, std::vector<uint8_t>& out);
// Copies a file in chunks of 8,192 bytes, stopping at the first incomplete
// write; false (nothing done) when either file cannot be opened.
bool lm_copy_file(const char* from, const char* to);
// The text after the last '/' or '\\' of path (all of it when there is none).
const char* lm_last_component(const char* path);
// The last path component without its extension (a leading "." is not an
// extension), ASCII capitals lowered, at most 127 characters; its length.
size_t lm_path_stem(const char* path, char out[128]);
// The folder of the running executable (from /proc/self/exe); false when it
// cannot be read or does not fit.
bool lm_self_exe_folder(char* out, size_t size);
// Whether path names a regular file that opens for reading; its size.
bool lm_file_readable(const char* path, uint64_t* size = nullptr);

// v clamped into [lo, hi].
int lm_clamp_int(int v, int lo, int hi);
// Whether v is one of values.
bool lm_one_of(int v, std::initializer_list<int> values);
// 1 for 0, 0 for anything else: a switch's other state.
int32_t lm_flip(int32_t v);
// A list label: the first entry for a negative index, the last past the end;
// "" for a null entry.
const char* lm_list_label(const char* const* list, int n, int i);

struct LauncherModel;
// Whether the model's system plays discs (else cartridges).
bool lm_is_disc_system(const LauncherModel* m);
// Of launcher_model_bios.cpp: returns the BIOS to the one before a pending
// switch, clears the switch, refreshes the BIOS status and writes the setup
// sidecars.
void lm_undo_bios_switch(LauncherModel* m);
// Of launcher_model_settings.cpp: asks the host's inspector about the card
// in a slot and records its used blocks; leaves the slot's fields alone when
// there is nothing to ask or the inspector fails.
void lm_read_memcard_usage(LauncherModel* m, int slot);
