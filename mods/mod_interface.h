// The plain entries native mod code calls into the runtime with: the
// player's folder, CD-ROM sector overrides and stock sectors, the game-start
// flag, the player's option values, guest memory and the mod memory regions,
// the display size and widescreen margin, and the resources chosen for the
// plugin being run. Everything runs on the emulation thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

const char* psx_mod_player_data_dir(void);
int psx_mod_cd_override_set(int sector, const void* data, unsigned length);
int psx_mod_cd_override_clear(int sector);
void psx_mod_cd_override_clear_all(void);
int psx_mod_cd_read_stock_sector(int sector, void* out);
int psx_mod_game_started(void);
// The effective value of a feature option, copied whole with its NUL; 0 and
// an empty text when nothing is committed, the value is empty or does not
// fit.
int psx_mod_option_value(const char* package, const char* feature, const char* option, char* out,
                         unsigned capacity);
uint32_t psx_mod_read_byte(uint32_t address);
uint32_t psx_mod_read_half(uint32_t address);
uint32_t psx_mod_read_word(uint32_t address);
void psx_mod_write_byte(uint32_t address, uint32_t value);
void psx_mod_write_half(uint32_t address, uint32_t value);
void psx_mod_write_word(uint32_t address, uint32_t value);
// A word of guest code: written, then its page marked changed code.
void psx_mod_write_code_word(uint32_t address, uint32_t value);
uint32_t psx_mod_alloc_guest_memory(uint32_t length, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t length, uint32_t alignment);
int psx_mod_widescreen_x_margin(void);
int psx_mod_display_width(void);
int psx_mod_display_height(void);
// The path chosen for a resource of the plugin whose callback is running;
// 0 and an empty text outside a callback or for another feature's resource.
int psx_mod_current_resource_path(const char* resource, char* out, unsigned capacity);

// The built-in plugins' registrations; each runs once before main (tests
// run them again after clearing the registry).
void psx_register_builtin_speed_plugins(void);
void psx_register_builtin_pgxp_plugin(void);
void psx_register_builtin_bezel_plugin(void);

#ifdef __cplusplus
}
#endif
