// Savestate input guards and trace (see psx_savestate_host.h). State owned:
// the pending-hold bits and per-pad hold masks, the input guard's two ticks,
// and the 256-entry trace ring with its running sequence. Invariants: a
// hold mask only ever loses buttons until the guard is armed again; once the
// input guard ends it stays off until armed; the ring's newest entry is at
// (sequence - 1) mod 256 and repetitions fold into it, at most 65535 each.
// The save-state menu controller owns its open flag, selected slot (0..11)
// and the opening key; the view always holds the controller's last state.
#include "ui/psx_savestate_host.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/session_hooks.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/player_input.h"
#include "ui/host_osd.h"
#include "ui/psx_rewind.h"
#include "ui/psx_savestate_menu.h"
#include "ui/savestate.h"
#include "ui/savestate_hooks.h"

namespace {

// Decides which pad presses get through around a save or load, keeps a log of pad words, and runs
// the save-state menu's logic. A menu key goes through savestate_menu_handle_key to
// savestate_menu_submit, which arms a guard and then hands the slot to netplay or to the local
// save or load request. Later pad samples pass through savestate_hold_guard_apply, while
// savestate_input_guard_active reports whether input is still to be held back. Guards and trace
// read time through one replaceable clock, whose default cuts SDL's 64-bit tick to 32 bits. Menu
// changes end in menu_sync, which copies the state to the view.
uint32_t sdl_ticks() { return static_cast<uint32_t>(SDL_GetTicks64()); }

struct TraceEntry {
  // A folded run of equal samples keeps the time of its first and of its latest sample here, and
  // rep counts the samples in it.
  uint32_t first_ms, last_ms;
  uint16_t raw, out, mask, rep;
  uint8_t tag, slot, win;
};

constexpr int kRing = 256;
TraceEntry s_ss_trace[kRing];
uint64_t s_ss_trace_seq = 0;

const char* tag_name(unsigned tag) {
  static const char* const names[] = {"cap", "sio", "ovr", "arm-hold", "arm-load", "arm-save"};
  return tag < sizeof names / sizeof names[0] ? names[tag] : "?";
}

// Folds a sample into the newest entry when tag, pad, words, mask and win all match, so an
// unchanging pad uses one entry instead of flooding the ring. At a rep of 65535 the next equal
// sample starts a new entry, which keeps the 16-bit count from wrapping to 0.
void add_entry(int tag, int pad, uint16_t raw, uint16_t out, uint16_t mask, int win) {
  const uint32_t now = g_savestate_clock_ms();
  const uint8_t t = static_cast<uint8_t>(tag), slot = static_cast<uint8_t>(pad), w = win ? 1 : 0;
  if (s_ss_trace_seq > 0) {
    TraceEntry& last = s_ss_trace[(s_ss_trace_seq - 1) % kRing];
    if (last.tag == t && last.slot == slot && last.raw == raw && last.out == out && last.win == w &&
        last.mask == mask && last.rep < 0xFFFF) {
      last.last_ms = now;
      ++last.rep;
      return;
    }
  }
  s_ss_trace[s_ss_trace_seq % kRing] = TraceEntry{now, now, raw, out, mask, 1, t, slot, w};
  ++s_ss_trace_seq;
}

// Pads other than 0 and 1 have no mask; returning 0 for them keeps the array index in range.
uint16_t mask_of(int pad) { return (pad == 0 || pad == 1) ? g_savestate_hold_mask[pad] : 0; }

}  // namespace

extern "C" {

int g_savestate_hold_pending = 0;
uint16_t g_savestate_hold_mask[2] = {0, 0};
uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;
uint32_t (*g_savestate_clock_ms)(void) = sdl_ticks;

void savestate_hold_guard_arm(void) {
  // Bits 0 and 1 ask both pads for a new mask. The masks are not taken here but from each pad's
  // next sample, so the trace entry below still shows pad 0's old mask.
  g_savestate_hold_pending = 3;
  add_entry(SS_TRACE_ARM_HOLD, 0, 0xFFFF, 0xFFFF, g_savestate_hold_mask[0], 0);
}

void savestate_input_guard_arm(void) {
  g_savestate_hold_pending = 3;
  const uint32_t now = g_savestate_clock_ms();
  g_savestate_input_guard_min_until = now + 90;
  g_savestate_input_guard_max_until = now + 700;
  add_entry(SS_TRACE_ARM_HOLD, 0, 0xFFFF, 0xFFFF, g_savestate_hold_mask[0], 0);
}

// Pad words are active low, so the complement of a sample gives its held buttons. Example: a first
// sample of 0xBFFF after arming sets the mask to 0x4000 and returns 0xFFFF, nothing pressed. A
// later 0xFFFF clears the mask, and the next 0xBFFF passes through unchanged.
uint16_t savestate_hold_guard_apply(int pad, uint16_t buttons) {
  if (pad != 0 && pad != 1) return buttons;
  const int bit = 1 << pad;
  if (g_savestate_hold_pending & bit) {
    g_savestate_hold_pending &= ~bit;
    g_savestate_hold_mask[pad] = static_cast<uint16_t>(~buttons);
  }
  // The mask from before this sample's releases is used for the result; a button just released
  // already reads 1, so OR-ing it changes nothing.
  const uint16_t mask = g_savestate_hold_mask[pad];
  if (mask == 0) return buttons;
  // Released buttons leave the mask for good; the rest still read released.
  g_savestate_hold_mask[pad] = static_cast<uint16_t>(mask & ~buttons);
  return static_cast<uint16_t>(buttons | mask);
}

// Both ticks at 0 mean no guard. Before the minimum the answer is 1 regardless of the inputs; from
// there to the maximum it depends on the resume inputs. The first call that finds neither holding
// zeroes both ticks, so a new press inside the 700 ms cannot start the guard again.
int savestate_input_guard_active(void) {
  if (g_savestate_input_guard_min_until == 0 && g_savestate_input_guard_max_until == 0) return 0;
  const uint32_t now = g_savestate_clock_ms();
  // The signed difference keeps the order right when the 32-bit tick wraps. Example: armed at
  // 0xFFFFFFF0, the minimum is 0x4A, and now minus minimum is -90, still before it.
  const bool before_max = static_cast<int32_t>(now - g_savestate_input_guard_max_until) < 0;
  const bool before_min = static_cast<int32_t>(now - g_savestate_input_guard_min_until) < 0;
  if (before_max && (before_min || psx_savestate_host_resume_inputs_held())) return 1;
  g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  return 0;
}

void savestate_trace_push(int tag, int pad, uint16_t raw, uint16_t out, int win) {
  add_entry(tag, pad, raw, out, mask_of(pad), win);
}

void savestate_diag_note(const char* tag, int pad, uint16_t raw, uint16_t out, int win) {
  if (raw == 0xFFFF && out == 0xFFFF && !win) return;  // an idle pad
  const char c = tag ? tag[0] : 0;
  // Only the first letter counts; a null or unknown tag is filed as "cap".
  const int t = c == 's' ? SS_TRACE_SIO : c == 'o' ? SS_TRACE_OVR : SS_TRACE_CAP;
  add_entry(t, pad, raw, out, mask_of(pad), win);
}

void savestate_diag_arm(const char* event) {
  int t = SS_TRACE_ARM_HOLD;
  if (event && event[0] == 'n') t = std::strstr(event, "load") ? SS_TRACE_ARM_LOAD : SS_TRACE_ARM_SAVE;
  add_entry(t, 0, 0xFFFF, 0xFFFF, g_savestate_hold_mask[0], 0);
}

int psx_savestate_trace_json(char* buf, size_t size, int count) {
  if (!buf || size == 0) return 0;
  const int available = s_ss_trace_seq < kRing ? static_cast<int>(s_ss_trace_seq) : kRing;
  const int n = (count <= 0 || count > available) ? available : count;
  size_t len = 0;
  // snprintf returns the length the full text would have had, so a result that reaches the
  // remaining space means the text was cut. Refusing it keeps len below size, and the next call
  // still has room for at least the terminator.
  auto put = [&](int w) {
    if (w < 0 || static_cast<size_t>(w) >= size - len) return false;
    len += static_cast<size_t>(w);
    return true;
  };
  if (!put(std::snprintf(buf, size, "\"total\":%llu,\"available\":%d,\"now_ms\":%u,\"entries\":[",
                         static_cast<unsigned long long>(s_ss_trace_seq), available, g_savestate_clock_ms())))
    return 0;
  for (int i = 0; i < n; ++i) {
    // Walks from the oldest requested entry to the newest. With a sequence of 300 and n = 2 the
    // indexes are 298 and 299 mod 256, that is 42 and 43. Since n is at most the number kept, the
    // subtraction cannot go below zero.
    const TraceEntry& e = s_ss_trace[(s_ss_trace_seq - n + i) % kRing];
    if (!put(std::snprintf(buf + len, size - len,
                           "%s{\"tag\":\"%s\",\"slot\":%u,\"raw\":\"%04X\",\"out\":\"%04X\",\"win\":%u,"
                           "\"mask\":\"%04X\",\"rep\":%u,\"first_ms\":%u,\"last_ms\":%u}",
                           i ? "," : "", tag_name(e.tag), e.slot, e.raw, e.out, e.win, e.mask, e.rep,
                           e.first_ms, e.last_ms)))
      return 0;
  }
  if (!put(std::snprintf(buf + len, size - len, "]"))) return 0;
  return static_cast<int>(len);
}

}  // extern "C"

// ---- Save-state menu controller

namespace {

constexpr int kSlots = SAVESTATE_SLOTS;
constexpr int kMenuHotkey = 6;

void menu_sync() { psx_savestate_menu_set_state(savestate_menu_open, savestate_menu_slot); }

void closed_toast() { host_osd_push("Save states closed", 800); }

// The netplay host is not a guest and may save and load, through the netplay requests.
bool netplay_guest() { return psx_netplay_active() && !psx_netplay_is_host(); }

void host_only_notice() {
  static const char kText[] = "Save states are host-only in netplay";
  host_osd_push(kText, 1500);
  std::fprintf(stderr, "tarnwheel: %s\n", kText);
  std::fflush(stderr);
}

}  // namespace

extern "C" {

int savestate_menu_open = 0;
int savestate_menu_slot = 0;
int savestate_menu_open_key = 0;
int savestate_menu_ignore_toggle_release = 0;

void savestate_menu_toggle(int key) {
  // The menu does not open over the rewind strip; the call returns with nothing changed.
  if (psx_rewind_is_open()) return;
  if (savestate_menu_open) {
    savestate_menu_open = 0;
    closed_toast();
  } else if (netplay_guest()) {
    // The guest could neither save nor load from it, and its modal pass
    // would hold the match for both players.
    host_only_notice();
  } else {
    // The opening key is remembered so that its own key-down, if it also reaches
    // savestate_menu_handle_key, does not close the menu at once.
    savestate_menu_open_key = key;
    savestate_menu_ignore_toggle_release = 1;
    savestate_menu_open = 1;
  }
  menu_sync();
}

void savestate_menu_close(void) {
  savestate_menu_open = 0;
  closed_toast();
  menu_sync();
}

void savestate_menu_set_slot(int slot) {
  // A slot out of range is ignored, not clamped, and the old selection stays.
  if (slot >= 0 && slot < kSlots) savestate_menu_slot = slot;
  menu_sync();
}

void savestate_menu_move(int delta) {
  // The second addition and modulo bring C++'s negative remainder back into range: from slot 0
  // with delta -1, (-1 % 12 + 12) % 12 gives 11.
  savestate_menu_slot = ((savestate_menu_slot + delta) % kSlots + kSlots) % kSlots;
  menu_sync();
}

// Refusals, for a guest or an empty slot, leave the menu open; only an issued request closes it,
// without the closing toast. The guard is armed before the request, so it is already in force when
// the request is made.
void savestate_menu_submit(int save) {
  const int s = savestate_menu_slot;
  if (netplay_guest()) {
    host_only_notice();
    menu_sync();
    return;
  }
  if (save) {
    savestate_hold_guard_arm();
    if (psx_netplay_active()) psx_netplay_request_save(s);
    else savestate_request_save(s);
  } else {
    int64_t seconds = 0;
    uint8_t* data = nullptr;
    size_t len = 0;
    // An empty file counts as no state at all.
    bool usable = savestate_slot_mtime(s, &seconds) != 0;
    if (usable) {
      // The slot is read in full just to learn its length; the buffer is freed here and the
      // request gets only the slot number.
      usable = savestate_read_slot(s, &data, &len) && len > 0;
      std::free(data);
    }
    if (!usable) {
      char text[64];
      std::snprintf(text, sizeof text, "Slot %d is empty", s + 1);
      host_osd_push(text, 1200);
      menu_sync();
      return;
    }
    savestate_input_guard_arm();
    if (psx_netplay_active()) psx_netplay_request_load(s);
    else savestate_request_load(s);
  }
  savestate_menu_open = 0;
  menu_sync();
}

void savestate_menu_handle_key(int key, int mods, int repeat) {
  if (repeat || !savestate_menu_open) return;
  // This test must come before the hotkey match below, or the key that opened the menu could close
  // it while still remembered.
  if (savestate_menu_open_key && key == savestate_menu_open_key) return;
  // Keys 1 to 9 select slots 0 to 8; 0, minus and equals carry on along the number row with slots
  // 9, 10 and 11.
  if (key >= SDLK_1 && key <= SDLK_9) return savestate_menu_set_slot(key - SDLK_1);
  switch (key) {
    case SDLK_0: return savestate_menu_set_slot(9);
    case SDLK_MINUS: return savestate_menu_set_slot(10);
    case SDLK_EQUALS: return savestate_menu_set_slot(11);
    default: break;
  }
  if (host_keymap_match(kMenuHotkey, key, unsigned(mods)) || key == SDLK_ESCAPE || key == SDLK_BACKSPACE)
    return savestate_menu_close();
  switch (key) {
    case SDLK_LEFT:
    case SDLK_UP: return savestate_menu_move(-1);
    case SDLK_RIGHT:
    case SDLK_DOWN: return savestate_menu_move(1);
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE: return savestate_menu_submit((mods & KMOD_SHIFT) ? 1 : 0);
    case SDLK_l: return savestate_menu_submit(0);
    case SDLK_s: return savestate_menu_submit(1);
    default: return;
  }
}

void psx_savestate_menu_debug(int* open, int* slot) {
  if (open) *open = savestate_menu_open;
  if (slot) *slot = savestate_menu_slot;
}

}  // extern "C"
