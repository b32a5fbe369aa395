// The widescreen engine's code-site tables: the setters the host front end
// pushes the game's [widescreen.cull] lists through, and the hooks only
// translated code calls (the interpreter's are in runcode/ws_site_hooks.h).
// Addresses are kept and compared in physical form, so the KSEG0, KSEG1 and
// physical forms of one address match.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entries each site table holds, and screen immediates of each kind.
#define WS_SITE_TABLE_CAPACITY 64
#define WS_CULL_IMM_CAPACITY 8

// Each setter replaces its table; counts are clamped to 0..64 and a count of
// 0 or less empties the table without reading the arrays.
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int nbias, const uint32_t* slti,
                                    int nslti, const uint32_t* range, int nrange);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_negsub_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_depth_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_plane_nx_sites(const uint32_t* addresses, int count);
void gpu_ws_set_xclip_load_sites(const uint32_t* addresses, int count);
void gpu_ws_set_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected,
                                const uint32_t* keep, int count);
void gpu_ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected,
                                     int count);
// A list is replaced only when its pointer is not null and its count is
// above 0 (clamped to 8); otherwise it stays as it was.
void gpu_ws_set_cull_imms(const int* w, int nw, const int* h, int nh);
void gpu_ws_set_auto_hooks(int auto_cull, int auto_backdrop);
int psx_ws_auto_backdrop_on(void);

// SLT/SLTU/SLTI/SLTIU keep rule without a table lookup.
int psx_ws_cull_keep_result(int result, int keep);

// Re-derives whether the interpreter must consult the engine at its code
// sites (any table, automatic hook or cone/angle site armed).
void ws_sites_rearm_interp(void);
// 1 while the backdrop site list holds an address.
int ws_backdrop_sites_armed(void);

#ifdef __cplusplus
}
#endif
