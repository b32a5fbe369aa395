// Launcher gamepad list. See the header for the state it owns.
#include "launcher/bindings/launcher_input.h"

#include <stdio.h>
#include <string.h>

#include "host/platform/sdl_compat.h"

namespace {

// Each poll walks SDL's device list, matches instance ids against a fixed table of handles, opens
// what is new and closes what it did not list. The button and rest queries read through those same
// handles, so they know a pad only after a poll has opened it. A slot is free exactly when its
// handle is null.
struct Entry {
  SDL_JoystickID id;
  SDL_Gamepad* pad;
  bool gyro_on;
};

Entry s_open[LAUNCHER_INPUT_MAX_PADS];

Entry* find(SDL_JoystickID id) {
  for (Entry& e : s_open)
    if (e.pad && e.id == id) return &e;
  return nullptr;
}

void close_entry(Entry& e) {
  // The gyroscope goes off first, while the handle is still open.
  if (e.gyro_on) psx_sdl_gamepad_set_gyro(e.pad, 0);
  psx_sdl_gamepad_close(e.pad);
  e = Entry{};
}

}  // namespace

int launcher_input_poll(LauncherPad* pads, int capacity, bool sensors) {
  if (!pads || capacity < 1) return 0;
  const int limit = capacity < LAUNCHER_INPUT_MAX_PADS ? capacity : LAUNCHER_INPUT_MAX_PADS;
  memset(pads, 0, sizeof(LauncherPad) * static_cast<size_t>(limit));
  int n = 0;
  const int count = psx_sdl_joystick_count();
  for (int i = 0; i < count && n < limit; ++i) {
    if (!psx_sdl_is_gamepad_at(i)) continue;
    // The index i can shift when pads come and go, so the table is keyed by instance id.
    const SDL_JoystickID id = psx_sdl_joystick_instance_at(i);
    if (id < 0) continue;
    LauncherPad& rec = pads[n++];
    rec.id = id;
    const char* name = psx_sdl_gamepad_name_at(i);
    snprintf(rec.name, sizeof rec.name, "%s", name && *name ? name : "Gamepad");
    psx_sdl_joystick_guid_at(i, rec.guid);
    Entry* e = find(id);
    if (!e) {
      for (Entry& f : s_open)
        if (!f.pad) {
          e = &f;
          break;
        }
      if (e) {
        e->pad = psx_sdl_gamepad_open_at(i);
        if (e->pad) {
          e->id = id;
          char mapping[1024];
          psx_sdl_gamepad_mapping(e->pad, mapping, sizeof mapping);
          fprintf(stderr, "[launcher] gamepad opened: id=%u name=\"%s\" guid=%s mapping=\"%s\"\n",
                  static_cast<unsigned>(id), rec.name, rec.guid[0] ? rec.guid : "unknown", mapping);
          fflush(stderr);
        } else {
          e = nullptr;
        }
      }
    }
    // A pad that found no free slot or failed to open keeps its record, without gyro data, and is
    // tried again at the next poll.
    if (!e) continue;
    if (sensors) {
      // The flag is set only when switching on succeeded, so a failure is retried each poll.
      if (!e->gyro_on && psx_sdl_gamepad_has_gyro(e->pad) && psx_sdl_gamepad_set_gyro(e->pad, 1) == 0)
        e->gyro_on = true;
      float g[3];
      if (e->gyro_on && psx_sdl_gamepad_gyro(e->pad, g) == 0) {
        rec.has_gyro = 1;
        rec.gyro = g[2];
      }
    } else if (e->gyro_on) {
      psx_sdl_gamepad_set_gyro(e->pad, 0);
      e->gyro_on = false;
    }
  }
  // Only ids written to pads count as seen, so a smaller capacity also closes the open pads beyond
  // it.
  for (Entry& e : s_open) {
    if (!e.pad) continue;
    bool seen = false;
    for (int k = 0; k < n; ++k) seen |= pads[k].id == e.id;
    if (!seen) close_entry(e);
  }
  return n;
}

uint32_t launcher_input_gamepad_button_mask(int32_t id) {
  const Entry* e = find(id);
  if (!e) return 0;
  uint32_t mask = 0;
  for (int b = 0; b < PSX_SDL_GAMEPAD_BUTTONS; ++b)
    if (psx_sdl_gamepad_button(e->pad, b)) mask |= 1u << b;
  return mask;
}

int launcher_input_gamepad_at_rest(int32_t id) {
  const Entry* e = find(id);
  if (!e) return 1;
  if (launcher_input_gamepad_button_mask(id) != 0) return 0;
  for (int a = 0; a < PSX_SDL_GAMEPAD_AXES; ++a) {
    const int v = psx_sdl_gamepad_axis(e->pad, a);
    if (v < -7999 || v > 7999) return 0;
  }
  return 1;
}

void launcher_input_shutdown(void) {
  for (Entry& e : s_open)
    if (e.pad) close_entry(e);
}
