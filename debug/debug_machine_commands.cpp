// Debug commands that read and drive the machine as a player would: guest
// memory, CPU and interrupt state, the pad override and the scripted input
// route the host's offline pad sampling applies, savestate requests and the
// pacing knobs.
//
// State: the pad override (word or -1, frames left, slot, stick override and
// its four bytes) and the input route (4,096 steps, count, index, frames
// left of the step, active flag). Emulation thread only.
// Invariants: the route's index never passes its count; an active route has
// a step at its index with frames left; the override word is -1 or what a
// client gave; a client's file path stays under the working folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/timers.h"
#include "debug/debug_commands.h"
#include "debug/debug_path.h"
#include "debug/guest_peek.h"
#include "host/hooks/debug_input_hooks.h"
#include "debug/debug_server.h"
#include "devices/dma/dma.h"
#include "config/game_options.h"
#include "devices/sio/sio.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/game_speed.h"
#include "host/audio/psx_host_audio.h"
#include "ui/savestate.h"

namespace {

// Main RAM is 2 MiB. The constant caps a byte count and is the exclusive end that the range checks
// compare a physical address against.
constexpr uint32_t kRamSize = 0x200000;
constexpr char kNotQuiet[] = "range not readable without side effects";

// A byte count argument ("len"), clamped to 1..2 MiB; read whole, so a
// count beyond 32 bits is large, not its low bits.
int byte_count(const char* req, int def) {
  // Only text that opens with a digit or a minus sign is parsed; anything else gives the caller's
  // default, unclamped. Base 0 accepts hex as well as decimal, so "0x100" is 256. "-5" becomes 1
  // and "0x400000" becomes 2097152.
  char text[32];
  if (!json_get_str(req, "len", text, sizeof text)) return def;
  const char* p = text;
  if (!((*p >= '0' && *p <= '9') || *p == '-')) return def;
  const long long v = std::strtoll(p, nullptr, 0);
  return static_cast<int>(std::clamp<long long>(v, 1, kRamSize));
}

// Reading RAM and the scratchpad (from their arrays) and the BIOS ROM
// changes nothing in the machine; an I/O register's read can (a FIFO pops,
// a status bit clears), so the debugger never reads one.
bool quiet_byte_at(uint32_t addr, uint8_t* out) {
  // A result of 1 means the one byte asked for was copied, so RAM and scratchpad addresses finish
  // here.
  if (crash_peek_guest(addr, out, 1) == 1) return true;
  // Masking off the top three bits folds the address segments together, so 0xBFC00000 becomes
  // 0x1FC00000, the start of the 512 KiB ROM window. The test on the unmasked address is still
  // needed, because 0xDFC00000 would fold to the same place although it is no ROM mirror.
  const uint32_t phys = addr & 0x1FFFFFFFu;
  if (addr < 0xC0000000u && phys >= 0x1FC00000u && phys < 0x1FC80000u) {
    *out = static_cast<uint8_t>(psx_read_byte(addr));
    return true;
  }
  return false;
}

// Tests the whole range byte by byte, so that a caller can refuse it before it has allocated a
// reply or created a file. One byte outside the quiet areas refuses the whole request.
bool quietly_readable(uint32_t addr, int len) {
  uint8_t b = 0;
  for (int i = 0; i < len; ++i)
    if (!quiet_byte_at(addr + static_cast<uint32_t>(i), &b)) return false;
  return true;
}

// Gives 0 for a byte that can't be read quietly, which looks the same as a stored 0. Callers
// therefore pass the range through quietly_readable first.
uint8_t quiet_read_byte(uint32_t addr) {
  uint8_t b = 0;
  quiet_byte_at(addr, &b);
  return b;
}
// Capacity of the route in steps. It sizes the single allocation and is the limit the append
// command tests, so the two can't drift apart.
constexpr uint32_t kRouteMax = 4096;

// One stretch of the route: the pad word to report and the number of getter calls it lasts. The
// append command admits only a positive frame count and a word of 0 to 0xFFFF.
struct InputRouteStep {
  uint32_t frames;
  uint16_t buttons;
};

// -1 means no override. The type is wider than a pad word so that all 16-bit words, 0xFFFF
// included, stay distinct from it.
int32_t s_input_override = -1;
// Getter calls left for the override word. Zero means no countdown, so the word holds until a
// command replaces or clears it.
int32_t s_input_frames = 0;
int32_t s_input_slot = 0;
// Set when a request named at least one axis; the four bytes below count only while it is set.
int32_t s_axis_override = 0;
// Stick bytes in the order lx, ly, rx, ry, with 128 as the centre position.
uint8_t s_axis_st[4] = {128, 128, 128, 128};
InputRouteStep* s_input_route = nullptr;  // allocated on the first append
uint32_t s_input_route_count = 0;
// Equals the count once a route has played to its end, so it has to be compared with the count
// before it is used to read a step.
uint32_t s_input_route_index = 0;
uint32_t s_input_route_remaining = 0;
int32_t s_input_route_active = 0;

// Rebuilds the whole stick override from one request, so nothing carries over from an earlier one.
// An axis that is missing or negative is centred, and one given axis turns the override on for all
// four. With only lx=300 the bytes become 255, 128, 128, 128; with no axis given the override goes
// off.
void set_sticks(const char* req) {
  const int v[4] = {json_get_int(req, "lx", -1), json_get_int(req, "ly", -1), json_get_int(req, "rx", -1),
                    json_get_int(req, "ry", -1)};
  s_axis_override = 0;
  for (int i = 0; i < 4; ++i) {
    if (v[i] >= 0) s_axis_override = 1;
    s_axis_st[i] = static_cast<uint8_t>(v[i] < 0 ? 128 : std::min(v[i], 255));
  }
}

}  // namespace

extern "C" {

// ---- Pad override getters (host's offline pad sampling) ------------------

int32_t debug_server_get_input_override(void) {
  // An active route wins over the override word. Each call uses up one frame, so the host must
  // call this once per pad sample and nothing else may call it just to look. With steps of 2
  // frames of A and 1 frame of B, calls one and two return A, call three returns B and ends the
  // route, and call four falls through to the override.
  if (s_input_route_active && s_input_route && s_input_route_index < s_input_route_count) {
    // Taken before the index moves, so the last frame of a step still reports that step's own
    // word.
    const int32_t word = s_input_route[s_input_route_index].buttons;
    // The guard keeps the unsigned count from wrapping if it is already zero.
    if (s_input_route_remaining) --s_input_route_remaining;
    if (!s_input_route_remaining) {
      // The next step's frame count is loaded in the same call that ends the current step, which
      // leaves no gap between them. Past the last step the route goes inactive but keeps its
      // steps, so it can be started again.
      ++s_input_route_index;
      if (s_input_route_index < s_input_route_count)
        s_input_route_remaining = s_input_route[s_input_route_index].frames;
      else
        s_input_route_active = 0;
    }
    return word;
  }
  // The word is copied before the countdown so that the final frame still returns it. A press of 2
  // frames gives the word twice: the second call brings the count to 0 and stores -1, which the
  // third call returns.
  const int32_t word = s_input_override;
  if (word != -1 && s_input_frames > 0 && --s_input_frames == 0) s_input_override = -1;
  return word;
}

int32_t debug_server_get_input_slot(void) { return s_input_slot; }

// Returns 0 and leaves out untouched when no axis is overridden, so the caller must test the
// result before using the bytes. Nothing is counted down here; the flag stays until a command
// resets it.
int32_t debug_server_get_axis_override(unsigned char out[4]) {
  if (!s_axis_override) return 0;
  std::memcpy(out, s_axis_st, 4);
  return 1;
}

// ---- Input commands -------------------------------------------------------

void handle_set_input(int id, const char* req) {
  // The word is parsed as hex here, while the press and route commands read theirs with
  // json_get_int.
  uint32_t buttons = 0;
  if (!json_get_hex(req, "buttons", &buttons)) return send_err(id, "missing buttons");
  s_input_override = static_cast<int32_t>(buttons);
  // Zero frames means the word is held until another command changes it. An active route isn't
  // stopped, so until it ends the route's words are reported and this one waits behind them.
  s_input_frames = 0;
  // Only an explicit 1 selects the second slot; any other number falls back to slot 0.
  s_input_slot = json_get_int(req, "slot", 0) == 1 ? 1 : 0;
  set_sticks(req);
  send_ok(id);
}

void handle_press(int id, const char* req) {
  // Negative words are refused together with missing ones, since -1 already stands for no
  // override.
  const int buttons = json_get_int(req, "buttons", -1);
  if (buttons < 0) return send_err(id, "missing buttons");
  s_input_override = buttons;
  // Counts getter calls, two unless the client says otherwise. A count of zero or less never
  // starts the countdown, so the word is then held as handle_set_input holds it.
  s_input_frames = json_get_int(req, "frames", 2);
  s_input_slot = json_get_int(req, "slot", 0) == 1 ? 1 : 0;
  set_sticks(req);
  send_ok(id);
}

void handle_clear_input(int id, const char*) {
  // Ends both sources of input but leaves the route's step count alone, so the same route can be
  // started again without being sent anew.
  s_input_route_active = 0;
  s_input_route_index = s_input_route_remaining = 0;
  s_input_override = -1;
  s_input_frames = 0;
  s_input_slot = 0;
  s_axis_override = 0;
  std::memset(s_axis_st, 128, sizeof s_axis_st);
  send_ok(id);
}

void handle_input_route_clear(int id, const char*) {
  s_input_route_active = 0;
  // Dropping the count is enough to forget the steps. The array stays allocated and later appends
  // write over it.
  s_input_route_count = s_input_route_index = s_input_route_remaining = 0;
  send_ok(id);
}

void handle_input_route_append(int id, const char* req) {
  const int frames = json_get_int(req, "frames", -1);
  const int buttons = json_get_int(req, "buttons", -1);
  // Steps are added only while the route is idle, so the count the getter compares against doesn't
  // change during playback.
  if (s_input_route_active) return send_err(id, "input route is active");
  if (frames <= 0) return send_err(id, "frames must be positive");
  if (buttons < 0 || buttons > 0xFFFF) return send_err(id, "buttons must be a 16-bit pad word");
  if (s_input_route_count >= kRouteMax) return send_err(id, "input route is full");
  // Allocated once at full capacity and then kept, so a step never moves and later appends can't
  // fail for lack of memory.
  if (!s_input_route) s_input_route = static_cast<InputRouteStep*>(std::calloc(kRouteMax, sizeof(InputRouteStep)));
  if (!s_input_route) return send_err(id, "oom");
  // The narrowing casts lose nothing, because the checks above have already bounded both values.
  s_input_route[s_input_route_count++] = InputRouteStep{static_cast<uint32_t>(frames), static_cast<uint16_t>(buttons)};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, s_input_route_count);
}

void handle_input_route_start(int id, const char*) {
  if (!s_input_route_count) return send_err(id, "input route is empty");
  // A leftover override would otherwise show through as soon as the route ends. The sticks are
  // released too, while the slot stays as the last input command set it.
  s_input_override = -1;
  s_input_frames = 0;
  s_axis_override = 0;
  s_input_route_index = 0;
  // The first step's count must be loaded before the route runs. Left at zero, the getter would
  // report that step once and move on, whatever its length.
  s_input_route_remaining = s_input_route[0].frames;
  s_input_route_active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}\n", id, s_input_route_count,
                        static_cast<unsigned long long>(s_frame_count));
}

void handle_input_route_stop(int id, const char*) {
  // The index is kept, so the status reply still shows where playback stopped. It is no pause,
  // though: a new start goes back to step 0.
  s_input_route_active = 0;
  s_input_route_remaining = 0;
  send_ok(id);
}

void handle_input_route_status(int id, const char*) {
  // Reads the fields directly, because asking the getter would use up a frame of the route. A
  // route that has finished shows active false with index equal to steps.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n", id,
                        s_input_route_active ? "true" : "false", s_input_route_count, s_input_route_index,
                        s_input_route_remaining);
}

void handle_pad_status(int id, const char*) {
  uint8_t st[2][4];
  sio_get_pad_sticks(0, st[0]);
  sio_get_pad_sticks(1, st[1]);
  // The top-level "pad" member of the reply repeats slot 0's word. Both words are cut to 16 bits
  // so that they print as four hex digits.
  const uint32_t b0 = sio_get_pad_buttons_slot(0) & 0xFFFF, b1 = sio_get_pad_buttons_slot(1) & 0xFFFF;
  auto tf = [](int v) { return v ? "true" : "false"; };
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",\"slot0\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,"
      "\"sticks\":[%u,%u,%u,%u]},\"slot1\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"sticks\":[%u,%u,"
      "%u,%u]},\"override\":%d,\"override_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s}\n",
      id, b0, b0, tf(sio_get_pad_connected(0)), tf(sio_get_pad_analog(0)), st[0][0], st[0][1], st[0][2], st[0][3], b1,
      tf(sio_get_pad_connected(1)), tf(sio_get_pad_analog(1)), st[1][0], st[1][1], st[1][2], st[1][3],
      s_input_override, s_input_frames, s_axis_st[0], s_axis_st[1], s_axis_st[2], s_axis_st[3],
      tf(s_axis_override));
}

void handle_get_registers(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  if (!cpu) return send_err(id, "no cpu");
  char buf[4096];
  int pos = std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id,
                          static_cast<unsigned long long>(s_frame_count));
  // Each register takes at most 13 characters with its comma, about 416 for all 32, so the
  // position stays well inside the 4,096 bytes and the remaining size can't wrap.
  for (int i = 0; i < 32; ++i)
    pos += std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos), "%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
  std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos),
                "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                cpu->hi, cpu->lo, cpu->cop0[PSX_COP0_SR], cpu->cop0[PSX_COP0_CAUSE], cpu->cop0[PSX_COP0_EPC],
                psx_i_stat, psx_i_mask, cpu->pc);
  debug_server_send_line(buf);
}

// ---- Savestates and knobs -------------------------------------------------

void handle_savestate(int id, const char* req) {
  // A negative slot is treated as a missing one, so slots count from 0.
  const int slot = json_get_int(req, "slot", -1);
  char op[16];
  if (slot < 0) return send_err(id, "missing slot");
  if (!json_get_str(req, "op", op, sizeof op)) return send_err(id, "missing op");
  // Answered ahead of the netplay check, since it only reports names and starts no save or load.
  if (std::strcmp(op, "path") == 0) {
    char path[600];
    char dir_esc[1200], path_esc[1200];
    const char* dir = savestate_dir();
    json_escape_string(dir_esc, sizeof dir_esc, dir ? dir : "");
    // A slot with no path is still an ok reply, with a null path and configured false, so a client
    // can tell it from a bad request.
    if (!savestate_slot_path(slot, path, sizeof path))
      return debug_server_send_fmt(
          "{\"id\":%d,\"ok\":true,\"dir\":\"%s\",\"slot\":%d,\"path\":null,\"configured\":false}", id, dir_esc, slot);
    json_escape_string(path_esc, sizeof path_esc, path);
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"dir\":\"%s\",\"slot\":%d,\"path\":\"%s\",\"configured\":true}",
                                 id, dir_esc, slot, path_esc);
  }
  const bool save = std::strcmp(op, "save") == 0;
  if (!save && std::strcmp(op, "load") != 0) return send_err(id, "op must be save|load|path");
  // Both saving and loading are refused during netplay, before either request is made.
  if (psx_netplay_active()) return send_err(id, "savestate unavailable during stock netplay");
  // An ok reply says that the request was accepted; handle_savestate_status is the command for
  // asking about its state afterwards.
  if (!(save ? savestate_request_save(slot) : savestate_request_load(slot)))
    return send_err(id,
                    "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, save ? "save" : "load", slot);
}

void handle_savestate_status(int id, const char*) {
  char buf[256] = "";
  // The getter's text is spliced in after a comma as further members of the reply, so it has to be
  // a bare list of name and value pairs without braces of its own.
  savestate_status_json(buf, sizeof buf);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
}

void handle_cpu_clock(int id, const char* req) {
  const int mult = json_get_int(req, "mult", -1);
  // Leaving mult out makes this a plain query. The reply reads the value back, so it shows what is
  // in force and not what was asked for.
  if (mult >= 0) psx_cpu_overclock_set(static_cast<uint32_t>(mult));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mult\":%u}", id, psx_cpu_overclock_get());
}

void handle_vblank_scale(int id, const char* req) {
  const int mult = json_get_int(req, "mult", -1);
  // Zero is refused along with negatives because the value is used as a divisor.
  if (mult > 0) interrupts_set_vblank_divisor(static_cast<uint32_t>(mult));
  // Read after the change so the reply reflects it. The rate is CPU cycles per second divided by
  // cycles per vblank: 564,480 cycles give 60.00 Hz. A count of zero reports 0 instead of dividing
  // by it.
  const uint32_t cycles = interrupts_get_vblank_cycles();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"vblank_cycles\":%u,\"hz\":%.2f}", id, cycles,
                        cycles ? 33868800.0 / cycles : 0.0);
}

void handle_game_speed(int id, const char* req) {
  const int mult = json_get_int(req, "mult", -1);
  // Applied before any state is gathered, so one request can set the speed and see the result.
  // Without a positive mult it only reports.
  if (mult > 0) psx_set_game_speed(mult);
  double base = 0, period = 0, device_pct = 0;
  int speed_mult = 0, requested = 0, effective = 0;
  uint32_t cooldown = 0;
  psx_frame_pacing_state(&base, &speed_mult, &period);
  // Requested and effective speed are separate values, and the return value tells whether the
  // speed is currently eased.
  const int eased = psx_game_speed_state(&requested, &effective, &device_pct, &cooldown);
  const uint32_t cycles = interrupts_get_vblank_cycles();
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"speed_mult\":%d,\"requested\":%d,\"effective\":%d,\"eased\":%s,\"device_pct\":%.1f,"
      "\"cooldown_ms\":%d,\"period_ms\":%.4f,\"vblank_cycles\":%u,\"vblank_hz\":%.2f}",
      id, speed_mult, requested, effective, eased ? "true" : "false", device_pct, static_cast<int>(cooldown), period,
      cycles, cycles ? 33868800.0 / cycles : 0.0);
}

void handle_frame_pacing(int id, const char*) {
  double base = 0, period = 0;
  int mult = 0;
  psx_frame_pacing_state(&base, &mult, &period);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"base_ms\":%.4f,\"speed_mult\":%d,\"period_ms\":%.4f}", id, base, mult,
                        period);
}

void handle_audio_buffer(int id, const char* req) {
  const int ms = json_get_int(req, "ms", -1);
  // Zero is passed on as a valid target; only a missing or negative value leaves the setting
  // alone.
  if (ms >= 0) psx_audio_set_target_ms(ms);
  double fill = 0, target = 0, correction = 0;
  uint64_t underruns = 0, overflows = 0;
  int legacy = 0, rate = 0;
  // The correction and rate are fetched because the call fills them in, but the reply leaves them
  // out.
  psx_audio_out_stats(&fill, &target, &underruns, &overflows, &correction, &legacy, &rate);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"target_ms\":%.1f,\"fill_ms\":%.1f,\"underruns\":%llu,\"overflow_drops\":%llu,"
      "\"legacy\":%d}",
      id, target, fill, static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(overflows), legacy);
}

void handle_frame_gate(int id, const char* req) {
  uint32_t addr = 0, extra_now = 0, word = 0;
  uint64_t ticks = 0;
  // The current values are read first so that a request naming only one of the two settings keeps
  // the other. With only extra=2 sent, the gate is set to its present address and 2.
  psx_frame_gate_get(&addr, &extra_now, &ticks, &word);
  uint32_t new_addr = 0;
  // Presence is tracked apart from the value, so an address of 0 can be set on purpose.
  const bool has_addr = json_get_hex(req, "addr", &new_addr);
  const int extra = json_get_int(req, "extra", -1);
  if (extra >= 0 || has_addr) {
    psx_frame_gate_set(has_addr ? new_addr : addr, extra >= 0 ? extra : static_cast<int32_t>(extra_now));
    // Read again so the reply shows what the gate now holds.
    psx_frame_gate_get(&addr, &extra_now, &ticks, &word);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"extra\":%d,\"ticks\":%llu,\"counter\":%u}", id,
                        addr, static_cast<int32_t>(extra_now), static_cast<unsigned long long>(ticks), word);
}

void handle_game_options(int id, const char*) {
  char buf[3072] = "{}";
  // On failure the buffer is replaced by an empty object, so "go" is an object even if the getter
  // left partial text behind.
  if (game_options_debug_json(buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "{}");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"go\":%s}", id, buf);
}

// ---- Guest memory ----------------------------------------------------------

void handle_read_ram(int id, const char* req) {
  uint32_t addr = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  const int len = byte_count(req, 1);
  // The full range is checked before anything is allocated, so a reply holds either all the bytes
  // or an error.
  if (!quietly_readable(addr, len)) return send_err(id, kNotQuiet);
  // Two digits for each byte, plus 256 for the text around them. The largest read, 2 MiB, needs
  // 4,194,560 bytes, hence the heap.
  const size_t cap = 2 * static_cast<size_t>(len) + 256;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "alloc failed");
  size_t pos = static_cast<size_t>(
      std::snprintf(buf, 256, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len));
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    // Each byte becomes its high digit and then its low one, so 0x3F is written as "3f".
    const uint32_t b = quiet_read_byte(addr + static_cast<uint32_t>(i));
    buf[pos++] = kDigits[b >> 4];
    buf[pos++] = kDigits[b & 15];
  }
  // Three bytes: the closing quote, the brace and the terminating zero that debug_server_send_line
  // needs.
  std::memcpy(buf + pos, "\"}", 3);
  debug_server_send_line(buf);
  std::free(buf);
}

void handle_write_ram(int id, const char* req) {
  uint32_t addr = 0, val = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  if (!json_get_hex(req, "val", &val)) return send_err(id, "missing val");
  // The address goes to the machine's own byte write as given, with no limit to main RAM such as
  // the fill and block commands apply. Only the low 8 bits of the value are used.
  psx_write_byte(addr, val & 0xFF);
  send_ok(id);
}

void handle_fill_ram(int id, const char* req) {
  uint32_t addr = 0, val = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  const int len = json_get_int(req, "len", 0);
  if (len <= 0) return send_err(id, "missing len");
  if (len > 1048576) return send_err(id, "len too large");
  // The segment bits are masked off, so the mirrors of RAM at 0x80000000 and 0xA0000000 pass as
  // well. The sum is 64-bit and can't wrap. At 0x801FFFFF a length of 1 just fits, while 2 gives
  // 0x200001 and is refused.
  if (static_cast<uint64_t>(addr & 0x1FFFFFFFu) + static_cast<uint64_t>(len) > kRamSize)
    return send_err(id, "range outside main RAM");
  // The value is optional: when it is missing, val keeps its 0 and the range is cleared.
  json_get_hex(req, "val", &val);
  for (int i = 0; i < len; ++i) psx_write_byte(addr + static_cast<uint32_t>(i), val & 0xFF);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"val\":%u}", id, addr, len, val & 0xFF);
}

void handle_write_mem(int id, const char* req) {
  uint32_t addr = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  // The digits are read in place from the request instead of through a fixed buffer, so the
  // block's size isn't tied to a local array. The offset of 5 steps over the key with both its
  // quotes.
  const char* key = std::strstr(req, "\"hex\"");
  const char* p = key ? key + 5 : nullptr;
  while (p && (*p == ' ' || *p == ':' || *p == '\t')) ++p;
  if (!p || *p != '"') return send_err(id, "missing hex");
  const char* digits = p + 1;
  const char* end = std::strchr(digits, '"');
  if (!end) return send_err(id, "missing hex");
  const size_t n = static_cast<size_t>(end - digits);
  // Two digits make a byte, so "0aFF" has n = 4 and writes 2 bytes. An odd count would leave half
  // a byte, and the loop below relies on reading pairs.
  if (n == 0 || n % 2) return send_err(id, "hex must be whole bytes");
  if (static_cast<uint64_t>(addr & 0x1FFFFFFFu) + n / 2 > kRamSize) return send_err(id, "range outside main RAM");
  auto nibble = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < n; i += 2) {
    // The high digit comes first: '3' and 'f' give 3 << 4 | 15, which is 0x3F.
    const int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) return send_err(id, "bad hex digit");
    psx_write_byte(addr + static_cast<uint32_t>(i / 2), static_cast<uint32_t>(hi << 4 | lo));
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%zu}", id, addr, n / 2);
}

void handle_mem_words(int id, const char* req) {
  uint32_t addr = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  const int count = std::clamp(json_get_int(req, "count", 16), 1, 256);
  // Reserves 32 bytes per word where at most 13 are used, and the 8 extra units leave 256 for the
  // opening and closing text. The bound in the loop therefore never cuts the list short.
  const size_t cap = (static_cast<size_t>(count) + 8) * 32;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "oom");
  size_t pos = static_cast<size_t>(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr));
  for (int i = 0; i < count && pos < cap - 32; ++i)
    pos += static_cast<size_t>(std::snprintf(buf + pos, cap - pos, "%s\"0x%08X\"", i ? "," : "",
                                             psx_read_word(addr + 4u * static_cast<uint32_t>(i))));
  std::snprintf(buf + pos, cap - pos, "]}");
  debug_server_send_line(buf);
  std::free(buf);
}

void handle_ram_dump_file(int id, const char* req) {
  uint32_t addr = 0x80000000u;
  char path_probe[32];
  // Tells a missing address from a bad one: without "addr" the dump starts at 0x80000000, but an
  // address that is present and can't be parsed is an error. The probe text itself isn't used.
  if (json_get_str(req, "addr", path_probe, sizeof path_probe) && !json_get_hex(req, "addr", &addr))
    return send_err(id, "missing addr");
  const int len = byte_count(req, static_cast<int>(kRamSize));
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path) || !path[0]) return send_err(id, "missing path");
  // Checked before the file is created, so a refused range leaves no file behind.
  if (!quietly_readable(addr, len)) return send_err(id, kNotQuiet);
  DebugOutFile out;
  const char* refused = nullptr;
  // A reason in refused means the path was turned down; when it stays null the file simply
  // couldn't be opened.
  if (!debug_out_create(path, &out, &refused)) return send_err(id, refused ? refused : "cannot open file");
  uint8_t* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
  if (!data) {
    debug_out_discard(&out);
    return send_err(id, "alloc failed");
  }
  for (int i = 0; i < len; ++i) data[i] = quiet_read_byte(addr + static_cast<uint32_t>(i));
  // A failed write returns -1 and a partial one a smaller count; both differ from len, and the
  // file is then discarded so that no incomplete dump remains.
  const ssize_t wrote = write(out.fd, data, static_cast<size_t>(len));
  std::free(data);
  if (wrote != len) {
    debug_out_discard(&out);
    return send_err(id, "short write");
  }
  debug_out_close(&out);
  char esc[2300];
  // The reply names the path recorded in out, not the text the client sent, and escapes it for
  // JSON.
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"path\":\"%s\"}", id, addr, len, esc);
}

void handle_synth_recurse(int, const char*) {}

void handle_irq_state(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  // Without a CPU the status register reads as 0 instead of failing the command, because the
  // interrupt and DMA registers can be reported without it.
  const uint32_t sr = cpu ? cpu->cop0[PSX_COP0_SR] : 0;
  // "pending" keeps only the sources that are both raised and enabled: a status of 5 with a mask
  // of 4 gives 4. IEc, IM2 and BEV are bits 0, 10 and 22 of the status register, so 0x00400401
  // shows all three as 1.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\",\"cop0_sr\":\"0x%08X\","
      "\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
      id, psx_i_stat, psx_i_mask, psx_i_stat & psx_i_mask, sr, sr & 1u, (sr >> 10) & 1u, (sr >> 22) & 1u,
      dma_get_dpcr(), dma_get_dicr());
}

}  // extern "C"
