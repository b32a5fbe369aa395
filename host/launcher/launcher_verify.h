// The host's answers to the launcher: judge a BIOS file, judge a disc image
// (and publish its TOC fingerprint for netplay), and convert a raw disc dump
// into a cue/bin pair with the converter script. The front end stores these
// in the launcher's game-info record; they run while no game runs and keep
// no state of their own beyond the session's disc fingerprint.
#pragma once

#include <stddef.h>

#include "host/hooks/launcher_hooks.h"

extern "C" {

// 0 only for a null record; the answer is in the record.
int zu_bios_verify(const char* path, VantleLauncherCBiosVerify* out);
// 0 for a null or empty path or a null record.
int zu_disc_verify(const char* path, VantleLauncherCDiscVerify* out);
// 1 with the converted image's path in out_path; else 0 and a message when
// a message buffer was given.
int zu_prepare_disc(const char* source, char* out_path, size_t out_path_size, char* message, size_t message_size);

}  // extern "C"
