// The mod interface: plain entries for native mod code. All but the option
// and resource lookups forward unchanged to the component that owns the
// thing; those two read the runtime's committed plan and selection. No
// state of its own; an output text is never written past its capacity and
// never holds a cut value.
#include "mods/mod_interface.h"

#include <cstring>

#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/machine/memory.h"
#include "devices/cdrom/cdrom_ext.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/game_speed.h"
#include "mods/mod_runtime.h"
#include "runcode/ws_site_hooks.h"

using namespace TarnwheelV4;

namespace {

// Copies `text` whole with its NUL, or leaves `out` as it is.
int copy_whole(const std::string& text, char* out, unsigned capacity) {
  // The NUL needs a place too: a text of 7 characters is refused at capacity 7 and copied at 8. An
  // empty text returns 0 as well, so a caller can't tell an empty value from a missing one.
  if (text.empty() || text.size() >= capacity) return 0;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

// Both flags are needed: before initialization, or after a commit that failed, the option and
// resource lookups answer 0 instead of reading a plan that doesn't hold.
bool plan_committed() {
  const RuntimeMods& s = state();
  return s.initialized && s.committed.ok;
}

}  // namespace

extern "C" {

const char* psx_mod_player_data_dir(void) { return psx_mod_host_player_data_dir(); }

int psx_mod_cd_override_set(int sector, const void* data, unsigned length) {
  // The limit on `length` also keeps the narrowing to int32_t below exact. A length of 0 passes
  // and is left to the callee to judge.
  if (!data || length > 2048 || sector < 0) return 0;
  return cdrom_override_set(sector, static_cast<const uint8_t*>(data), int32_t(length));
}

int psx_mod_cd_override_clear(int sector) { return cdrom_override_clear(sector); }

void psx_mod_cd_override_clear_all(void) { cdrom_override_clear_all(); }

int psx_mod_cd_read_stock_sector(int sector, void* out) {
  // No capacity is passed along, so the caller's buffer must have room for whatever sector the
  // callee writes.
  if (!out) return 0;
  return cdrom_read_stock_sector(sector, static_cast<uint8_t*>(out));
}

int psx_mod_game_started(void) { return fntrace_is_game_started() ? 1 : 0; }

int psx_mod_option_value(const char* package, const char* feature, const char* option, char* out,
                         unsigned capacity) {
  // Cleared before the arguments are judged, so a caller that ignores the result still finds a
  // terminated text after a 0.
  if (out && capacity) out[0] = '\0';
  if (!package || !feature || !option || !out || !capacity || !plan_committed()) return 0;
  return copy_whole(state().manager.feature_option_value(package, feature, option), out, capacity);
}

uint32_t psx_mod_read_byte(uint32_t address) { return psx_read_byte(address); }
uint32_t psx_mod_read_half(uint32_t address) { return psx_read_half(address); }
uint32_t psx_mod_read_word(uint32_t address) { return psx_read_word(address); }
void psx_mod_write_byte(uint32_t address, uint32_t value) { psx_write_byte(address, value); }
void psx_mod_write_half(uint32_t address, uint32_t value) { psx_write_half(address, value); }
void psx_mod_write_word(uint32_t address, uint32_t value) { psx_write_word(address, value); }

void psx_mod_write_code_word(uint32_t address, uint32_t value) {
  psx_write_word(address, value);
  // The mask drops the segment bits, so a cached and an uncached address mark the same memory:
  // 0x80010000 and 0xA0010000 both become 0x00010000. The 4 covers the one word just stored.
  dirty_ram_mark_executable_range(address & 0x1FFFFFFFu, 4);
}

uint32_t psx_mod_alloc_guest_memory(uint32_t length, uint32_t alignment) {
  return psx_mod_memory_alloc(length, alignment);
}

uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t length, uint32_t alignment) {
  return psx_mod_gpu_dma_memory_alloc(length, alignment);
}

int psx_mod_widescreen_x_margin(void) { return psx_ws_x_margin(); }

int psx_mod_display_width(void) {
  GpuDisplayInfo d;
  gpu_get_display_info(&d);
  return d.width;
}

int psx_mod_display_height(void) {
  GpuDisplayInfo d;
  gpu_get_display_info(&d);
  return d.height;
}

int psx_mod_current_resource_path(const char* resource, char* out, unsigned capacity) {
  if (out && capacity) out[0] = '\0';
  if (!resource || !resource[0] || !out || !capacity || !plan_committed()) return 0;
  const RuntimeMods& s = state();
  const ModResolution::Plugin* p = s.current_plugin;
  if (!p) return 0;
  for (const ModResolution::Resource& r : s.committed.resources) {
    // Package, feature and id must all match, since two features may each declare a resource with
    // the same id. The first match decides: if its path is empty or doesn't fit, the answer is 0
    // and the search doesn't go on.
    if (r.package != p->package || r.feature != p->feature || r.id != resource) continue;
    return copy_whole(r.path.string(), out, capacity);
  }
  return 0;
}

}  // extern "C"
