/* The launcher's C interface compiled as C: the records and their layout
   checks must stay valid C11 for hosts written in C. */
#include "launcher/model/launcher_ng_capi.h"

/* One use of each table so the compiler sees the C declarations in full. */
int launcher_ng_capi_c_slot_count(void);
int launcher_ng_capi_c_slot_count(void) {
  return (int)(sizeof(VantleLauncherCNetplayCallbacks) / sizeof(void*)) +
         (int)(sizeof(VantleLauncherCModProvider) / sizeof(void*));
}
