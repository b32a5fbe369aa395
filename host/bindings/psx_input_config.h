// Gamepad mapping (input.ini in the player-data folder): how SDL gamepad
// buttons and axes become PlayStation pad inputs. State owned: the default
// map, the per-device maps keyed by lower-case GUID text, the global dead zone
// and the device index. Invariant: every map holds the 24 entries in the
// fixed order below; a map's sources are tried in list order.
#pragma once

#include <stdint.h>

#include <array>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

// One gamepad source: kind 1 button (index = SDL gamepad button), 2 axis past
// the positive dead zone, 3 axis past the negative one (index = axis 0..5).
struct ControllerSource {
  int kind;
  int index;
  bool operator==(const ControllerSource&) const = default;
};

enum { PSX_SRC_BUTTON = 1, PSX_SRC_AXIS_POS = 2, PSX_SRC_AXIS_NEG = 3 };

// One PlayStation input: its bit in the active-low pad word (0 for the stick
// halves), its key in the file, its sources, and the d-pad bit a left-stick
// half also presses in digital mode.
struct PsxButtonMap {
  uint16_t mask;
  const char* name;
  std::vector<ControllerSource> sources;
  uint16_t dpad_alias;
};

enum { PSX_MAP_ENTRIES = 24 };
enum {
  PSX_MAP_LS_UP = 16, PSX_MAP_LS_DOWN, PSX_MAP_LS_LEFT, PSX_MAP_LS_RIGHT,
  PSX_MAP_RS_UP, PSX_MAP_RS_DOWN, PSX_MAP_RS_LEFT, PSX_MAP_RS_RIGHT
};

using PsxControllerMap = std::array<PsxButtonMap, PSX_MAP_ENTRIES>;

extern PsxControllerMap controller_map;
extern std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;
extern int controller_deadzone;      // 0..32767, initial 3277
extern int controller_device_index;  // [controller] device; nothing else consults it

// Reads folder/input.ini, writing the default text when the file is missing.
void load_input_config(const std::filesystem::path& folder);
// The map for a gamepad's GUID text: its own section's map, else the default.
const PsxButtonMap* controller_map_for(const char* guid);
std::vector<ControllerSource> parse_source_list(const std::string& text);
// Built-in sources for the default map; per-device maps dropped.
void set_default_controller_mapping();
