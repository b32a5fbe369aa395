// Toolchain download and install for the code-generation host: the latest
// release lookup, downloads with curl or wget, the archive's digest check,
// unpacking into the shared cache under the pack's version, the "latest"
// pointer, the project's link and stamp, activation and pruning, and the
// setup callback that drives them.
//
// The release source is three settings read from the host's environment
// block: TARNWHEEL_RELEASE_API_BASE, TARNWHEEL_RELEASE_WEB_BASE and
// TARNWHEEL_TOOLCHAIN_REPO (empty: no source). Only https URLs are fetched,
// and plain http only from 127.0.0.1. A downloaded archive is installed only
// when "<asset>.sha256" beside it on the release names its SHA-256; a picked
// archive has no digest. Every step works in private folders (mkdtemp), and
// an older install of the same version goes only once the new one is in
// place. No state beyond the host's (tarnwheel_codegen_host.h).
#pragma once

#include <stddef.h>

#include "launcher/setup/tarnwheel_codegen_host.h"

#ifdef __cplusplus
#include <string>

// Downloads `url` to `dest` and keeps it only when "<url>.sha256" names its
// SHA-256; false with the message.
bool download_verified(const std::string& url, const std::string& dest, char* err, size_t err_size);
#endif

#ifdef __cplusplus
extern "C" {
#endif

// 1 with the latest release tag of `repo` (owner/name; null: the toolchain
// repository), else 0 and an empty buffer.
int host_remote_latest_tag(const char* repo, char* out, size_t size);
int host_download_url_to_file(const char* url, const char* dest, char* err, size_t err_size);
int host_download_and_install_toolchain(TarnwheelCodegenProgressFn progress, void* user, char* err,
                                        size_t err_size);
int host_install_toolchain_from_zip(const char* archive, TarnwheelCodegenProgressFn progress, void* user,
                                    char* err, size_t err_size);
// Mode 0: use a picked archive only; 1: download when needed; 2: reinstall.
int host_ensure_toolchain_with_progress(int mode, const char* archive, char* err, size_t err_size,
                                        TarnwheelCodegenProgressFn progress, void* user);
int host_toolchain_update_available(char* version, size_t version_size, char* latest, size_t latest_size);

#ifdef __cplusplus
}
#endif
