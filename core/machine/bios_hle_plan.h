// The host's decision table for BIOS high-level emulation: from what the
// player asked for and what the BIOS image exports, which shortcuts to switch
// on and which refusals to report.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxBiosHlePlan {
  int32_t call_hle;           // run the kernel event calls natively
  int32_t boot_skip;          // skip the BIOS shell
  int32_t call_hle_refused;   // asked for, but the image has no DeliverEvent return
  int32_t boot_skip_refused;  // wanted, but the image has no shell entry
} PsxBiosHlePlan;

// Inputs: call HLE requested, keep the intro, boot skip requested, the image
// exports deliver_event_ret, the image exports shell_entry_phys, boot skip
// permitted. Pure.
PsxBiosHlePlan psx_bios_hle_plan(int call_hle_requested, int keep_intro, int boot_skip_requested,
                                 int has_deliver_event, int has_shell_entry, int boot_skip_permitted);

#ifdef __cplusplus
}
#endif
