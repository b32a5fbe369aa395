// What the host hands to the launcher and calls of the layers above it when
// the launcher asks about a BIOS or a disc: the verify records the launcher's
// C interface exchanges (their member order and widths are an interface with
// separately built code; the static_asserts hold them) and the lobby's disc
// fingerprint. The launcher's C interface header re-exports the records; the
// lobby client defines psx_lobby_set_disc_fp (pending/ until it exists).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The verdict on a disc image, filled by the host's disc_verify callback
// (the caller zeroes it first).
typedef struct VantleLauncherCDiscVerify {
  char serial[16];            // disc serial, NUL-terminated
  char region[8];             // region text
  int32_t identified;         // the disc was recognised
  int32_t verdict;            // 0 none, 1 ok, 2 warning, 3 rejected
  int32_t track_count;
  int32_t fingerprint_valid;  // toc_fingerprint holds a usable fingerprint
  char toc_fingerprint[65];   // 64 hex digits and NUL
  char message[160];          // for the player
  int32_t reserved;
} VantleLauncherCDiscVerify;

// The verdict on a BIOS image, filled by the host's bios_verify callback
// (the caller zeroes it first).
typedef struct VantleLauncherCBiosVerify {
  int32_t accepted;       // the image can be used
  int32_t warning;        // passed with a remark (shown highlighted)
  char message[160];
  int32_t needs_rebuild;  // a valid retail BIOS this build was not compiled from
} VantleLauncherCBiosVerify;

// The disc TOC fingerprint the lobby advertises for this peer: exactly 64
// hex digits are kept, lower-cased; anything else clears it.
void psx_lobby_set_disc_fp(const char* fingerprint);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(VantleLauncherCDiscVerify, serial) == 0);
static_assert(offsetof(VantleLauncherCDiscVerify, region) == 16);
static_assert(offsetof(VantleLauncherCDiscVerify, identified) == 24);
static_assert(offsetof(VantleLauncherCDiscVerify, verdict) == 28);
static_assert(offsetof(VantleLauncherCDiscVerify, track_count) == 32);
static_assert(offsetof(VantleLauncherCDiscVerify, fingerprint_valid) == 36);
static_assert(offsetof(VantleLauncherCDiscVerify, toc_fingerprint) == 40);
static_assert(offsetof(VantleLauncherCDiscVerify, message) == 105);
static_assert(offsetof(VantleLauncherCDiscVerify, reserved) == 268);
static_assert(sizeof(VantleLauncherCDiscVerify) == 272);

static_assert(offsetof(VantleLauncherCBiosVerify, accepted) == 0);
static_assert(offsetof(VantleLauncherCBiosVerify, warning) == 4);
static_assert(offsetof(VantleLauncherCBiosVerify, message) == 8);
static_assert(offsetof(VantleLauncherCBiosVerify, needs_rebuild) == 168);
static_assert(sizeof(VantleLauncherCBiosVerify) == 172);
#endif
