// The overlay cache's file names, folder scanner and dynamic loader layer.
// No state: every call works on the paths and handles it is given. The
// runtime only reads the cache; it never deletes, moves or rewrites a file.
#include "runcode/overlay_posix.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Finds overlay libraries by their file names, loads them and looks up guest functions in them.
// One strict name test decides what counts as a library, both for the folder scan and for the
// search through other tag folders, and a stat then confirms a regular file. Opening does not run
// the ownership test itself, so a caller has to ask for it first. The handle from an open serves
// the symbol lookups until it is closed.
const char kResidentMarker[] = "tarnwheel bios resident shard v1";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs no length check: a terminator is not a hex digit, so a short string ends the loop before
// anything past it is read.
bool hex_run(const char* s, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// The length is tested first, which keeps the fixed indexes below inside the string: 8+1+8+3 is
// 20, and another 1+8 gives 29. The third field must be hex but its value is dropped.
bool name_ok(const char* name, uint32_t* region, uint32_t* crc) {
  const size_t n = strlen(name);
  if (n != 20 && n != 29) return false;
  if (name[8] != '_' || strcmp(name + n - 3, ".so") != 0) return false;
  uint32_t r = 0, c = 0, x = 0;
  if (!hex_run(name, &r) || !hex_run(name + 9, &c)) return false;
  if (n == 29 && (name[17] != '_' || !hex_run(name + 18, &x))) return false;
  *region = r;
  *crc = c;
  return true;
}

bool join(char* out, size_t size, const char* folder, const char* name) {
  const int n = snprintf(out, size, "%s/%s", folder, name);
  // snprintf returns the length it wanted, so a result equal to size already means a cut path,
  // which is refused.
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Ownership of one path, links followed (what dlopen will open): null when
// it is ours and nobody else may write it, else what is wrong with it.
const char* owner_problem(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return "cannot be examined";
  // The effective user is compared, so even a file owned by root is refused when another user runs
  // the program.
  if (st.st_uid != geteuid()) return "is owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  return nullptr;
}

bool owned_here(const char* path, char* why, int why_size) {
  const char* problem = owner_problem(path);
  if (problem && why && why_size > 0) snprintf(why, why_size, "%s %s", path, problem);
  return problem == nullptr;
}

}  // namespace

extern "C" {

int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* crc) {
  if (!name) return 0;
  uint32_t r = 0, c = 0;
  if (!name_ok(name, &r, &c)) return 0;
  if (region) *region = r;
  if (crc) *crc = c;
  return 1;
}

// Entries arrive in readdir order, unsorted. The record is reused for each one, so a callback must
// copy whatever it keeps.
int psx_overlay_posix_scan_cache_dir(const char* folder, PsxOverlayCacheFileFn fn, void* context) {
  if (!folder) return 0;
  DIR* dir = opendir(folder);
  if (!dir) return 0;
  int count = 0;
  PsxOverlayCacheFile rec;
  while (struct dirent* e = readdir(dir)) {
    memset(&rec, 0, sizeof rec);
    uint32_t region = 0, crc = 0;
    if (!name_ok(e->d_name, &region, &crc)) continue;
    if (!join(rec.path, sizeof rec.path, folder, e->d_name)) continue;
    memcpy(rec.name, e->d_name, strlen(e->d_name) + 1);  // 20 or 29 characters
    rec.region = region;
    rec.crc = crc;
    struct stat st;
    if (stat(rec.path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    rec.mtime = static_cast<int64_t>(st.st_mtime);
    // Counted before the callback runs, so the file that stops the scan is included.
    ++count;
    if (fn && fn(&rec, context)) break;
  }
  closedir(dir);
  return count;
}

int psx_overlay_posix_find_other_cache_tag(const char* parent, const char* own_tag, char* out, int out_size) {
  if (!parent) return 0;
  DIR* top = opendir(parent);
  if (!top) return 0;
  char folder[768], path[768];
  while (struct dirent* t = readdir(top)) {
    if (strncmp(t->d_name, "cg", 2) != 0) continue;
    // Without an own tag no folder is excluded.
    if (own_tag && strcmp(t->d_name, own_tag) == 0) continue;
    if (!join(folder, sizeof folder, parent, t->d_name)) continue;
    DIR* sub = opendir(folder);
    if (!sub) continue;
    bool found = false;
    while (struct dirent* f = readdir(sub)) {
      if (!psx_overlay_cache_name_parse(f->d_name, nullptr, nullptr)) continue;
      if (!join(path, sizeof path, folder, f->d_name)) continue;
      struct stat st;
      if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        found = true;
        break;
      }
    }
    // Closed before the result is looked at, so both outcomes release the inner folder.
    closedir(sub);
    if (found) {
      if (out && out_size > 0) snprintf(out, static_cast<size_t>(out_size), "%s", t->d_name);
      closedir(top);
      return 1;
    }
  }
  closedir(top);
  return 0;
}

void* psx_overlay_posix_library_open(const char* path, char* error, int error_size) {
  // Clears any older loader error, so the text read after a failure belongs to this call. A null
  // path never reaches dlopen and gets the fallback text.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // equal func_ names in several libraries from binding to each other.
  void* h = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!h && error && error_size > 0) {
    const char* why = dlerror();
    snprintf(error, static_cast<size_t>(error_size), "%s", why ? why : "unknown dlopen error");
  }
  return h;
}

void* psx_overlay_posix_library_symbol(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

void* psx_overlay_posix_library_entry(void* handle, uint32_t guest_address) {
  char name[16];
  // 0x80012340 becomes func_80012340, 13 characters plus the terminator. Another mirror of the
  // same address gives a different name.
  snprintf(name, sizeof name, "func_%08X", guest_address);
  return psx_overlay_posix_library_symbol(handle, name);
}

void psx_overlay_posix_library_close(void* handle) {
  if (handle) dlclose(handle);
}

int cache_path_is_bios_resident(const char* library_path) {
  if (!library_path) return 0;
  // Swapping .so for .resident adds six characters, which the extra 16 bytes absorb: a/x.so
  // becomes a/x.resident.
  char path[801 + 16];
  snprintf(path, 801, "%s", library_path);
  const size_t n = strlen(path);
  if (n < 3 || strcmp(path + n - 3, ".so") != 0) return 0;
  memcpy(path + n - 3, ".resident", sizeof ".resident");
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  char head[256];
  // One byte stays free for the terminator. The marker has to lie within these 255 bytes and
  // before any zero byte.
  const size_t got = fread(head, 1, 255, f);
  fclose(f);
  head[got] = '\0';
  return strstr(head, kResidentMarker) != nullptr;
}

// Compares whole components, ignoring ASCII case: "Cache" matches in /a/cache/b but not in
// /a/cache2.
int path_component_eq(const char* path, const char* name) {
  if (!path || !name) return 0;
  const size_t want = strlen(name);
  const char* p = path;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  for (;;) {
    while (*p && is_sep(*p)) ++p;
    // Components found below are never empty, so a zero-length name can match only here, when the
    // path ends in a separator.
    if (!*p) return want == 0 && p != path && is_sep(p[-1]);
    const char* start = p;
    while (*p && !is_sep(*p)) ++p;
    const size_t len = static_cast<size_t>(p - start);
    if (len != want) continue;
    size_t i = 0;
    for (; i < len; ++i) {
      char a = start[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) break;
    }
    if (i == len) return 1;
  }
}

// Returning 1 stops the scan at the first library, enough to learn that one exists.
int note_first_cache_file(const PsxOverlayCacheFile*, void* context) {
  if (context) *static_cast<int*>(context) = 1;
  return 1;
}

const char* overlay_loader_arch_abi(void) { return "linux-x64"; }

// Only the path itself is examined, so each folder needs its own call. A null or empty path
// returns 0 and leaves why untouched.
int psx_overlay_posix_owner_safe(const char* path, char* why, int why_size) {
  if (!path || !path[0]) return 0;
  return owned_here(path, why, why_size) ? 1 : 0;
}

const char* psx_overlay_posix_owner_problem(const char* path) {
  if (!path || !path[0]) return "cannot be examined";
  return owner_problem(path);
}

}  // extern "C"
