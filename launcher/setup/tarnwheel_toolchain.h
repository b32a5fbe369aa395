// Toolchain location, health and repair for the code-generation host: which
// pack (cmake, a compiler with its linker, optionally a CPython) the
// generator and the build use, putting it into the environment the host
// hands its children, checking that it really compiles and links, and
// moving broken packs aside.
//
// A pack root is a folder whose "bin" holds a regular "cmake"; packs this
// host installed carry "hollick-toolchain.json" and live in a cache base.
// Repair only ever removes or moves packs inside a cache base that carry
// that manifest (and the cache's own "latest" pointers); any other
// toolchain is left alone and only explained by the repair note. Locating,
// activation and the other operations use the state of
// tarnwheel_codegen_host.h (resolve_toolchain_bin, activate_toolchain_path
// and find_python are declared there) and the host's environment block.
#pragma once

#include <stddef.h>

#include "launcher/setup/tarnwheel_codegen_host.h"

#ifdef __cplusplus
#include <string>
#include <vector>

// The cache bases, in order of preference, duplicates dropped.
std::vector<std::string> collect_toolchain_cache_bases();
// Where installs go; empty when there is no base.
std::string preferred_toolchain_cache_root();

// File tests of the toolchain code (the installer's too). The first two
// follow links; the others look at the name itself.
namespace toolchain_fs {
bool is_regular(const std::string& p);
bool is_dir(const std::string& p);
bool is_link(const std::string& p);
bool exists_here(const std::string& p);
// a and b with one separator between ('/' or '\\' ending a counts).
std::string join(const std::string& a, const std::string& b);
}  // namespace toolchain_fs

extern "C" {
#endif

int resolve_toolchain_bin_under(const char* folder, char* out, size_t size);
int unwrap_toolchain_pack_root(const char* folder, char out[1400]);
int pack_root_has_cmake_direct(const char* folder);
int find_cmake(void);
int find_toolchain_python(char* out, size_t size);
int python_exe_under_py_root(const char* folder, char* out, size_t size);
int toolchain_bin_is_healthy(const char* bin);
int active_toolchain_meets_min(void);
void host_local_toolchain_version(char* out, size_t size);
int host_portable_cmake_ready(void);
void heal_broken_toolchain_pointers(void);
void discard_unhealthy_active_toolchain(void);
void migrate_legacy_tarnwheel_toolchain(void);
int host_toolchain_is_ready(void);
const char* host_toolchain_repair_note(void);
// -1, 0 or 1; numbers compared part by part ("1.0" > "1", "1.2-beta" ==
// "1.2"); a leading v before a digit is skipped.
int version_cmp(const char* a, const char* b);
// The "version" value of a pack's manifest, read from at most max_bytes of
// it; 1 when non-empty.
int read_toolchain_manifest_version(const char* pack_root, char* out, size_t size, size_t max_bytes);

#ifdef __cplusplus
}
#endif
