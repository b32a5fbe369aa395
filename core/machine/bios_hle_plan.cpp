// The BIOS HLE decision table. No state: a pure function of its six inputs.
// Invariant: a shortcut is never switched on without the image anchor it
// needs, and a refusal is reported exactly when it was wanted without one.
#include "core/machine/bios_hle_plan.h"

extern "C" PsxBiosHlePlan psx_bios_hle_plan(int call_hle_requested, int keep_intro,
                                            int boot_skip_requested, int has_deliver_event,
                                            int has_shell_entry, int boot_skip_permitted) {
  const bool f0 = call_hle_requested != 0, f1 = keep_intro != 0, f2 = boot_skip_requested != 0;
  const bool f3 = has_deliver_event != 0, f4 = has_shell_entry != 0, f5 = boot_skip_permitted != 0;
  // Asking for HLE without keeping the intro asks for the skip too.
  const bool candidate = (f0 && !f1) ? f5 : (f2 && f5);
  PsxBiosHlePlan p;
  p.call_hle = f0 && f3;
  p.call_hle_refused = f0 && !f3;
  p.boot_skip = candidate && f4;
  p.boot_skip_refused = candidate && !f4;
  return p;
}
