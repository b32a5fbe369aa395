// The debug server's command table and its recorders (see debug_commands.h).
//
// State: the frame history (36,000 slots, slot = frame mod 36,000) and its
// count, the four memory-snapshot slots, the fingerprint ring (32,768
// entries, head and total), the one-frame access recorder (armed frame,
// 400,000 records, count and overflow), the dirty break (range, active flag,
// hits, the capture of the last hit), the FMV quiet flag and the phase
// sampler's 64 one-second buckets and two 4,096-slot hot tables.
// Invariants: only debug_server_record_frame advances the host frame counter
// while the history exists, so a frame's history slot holds that frame; the
// big buffers are allocated once, zeroed, and never freed; the sampler
// thread writes only relaxed atomics, everything else belongs to the
// emulation thread.
#include "debug/debug_commands.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "core/hooks/interp_hooks.h"
#include "debug/card_diag.h"
#include "debug/crash_trace.h"
#include "debug/debug_cmds_hardware.h"
#include "debug/debug_server.h"
#include "debug/diag_text.h"
#include "debug/event_ring.h"
#include "debug/freeze_heartbeat.h"
#include "debug/guest_peek.h"
#include "debug/parity_trace.h"
#include "debug/sio_diag.h"
#include "debug/write_trace.h"
#include "debug/fn_trace.h"
#include "debug/io_trace.h"
#include "debug/thread_trace.h"
#include "debug/write_logs.h"
#include "devices/sio/sio.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_body.h"
#include "host/frame/present_ring.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "runcode/precise_slice.h"

extern "C" {
// Guest address copied into the matching slot of each recorded frame. Zero means unused, because
// the recorder tests the address as well as the active flag. debug_commands_start clears the
// table, so snapshots must be set again after a restart of the server.
uint32_t s_snapshot_addrs[DEBUG_SNAPSHOT_SLOTS];
// Derived from the address by set_snapshot (addr != 0), so setting address 0 is how a client turns
// a slot off.
int32_t s_snapshot_active[DEBUG_SNAPSHOT_SLOTS];
// Running hashes: the frame recorder copies the current values into the fingerprint ring without
// resetting them, so an entry describes the state up to the end of its frame and not that frame
// alone.
uint64_t g_fp_wr_hash = 0x14650FB0739D0383ull, g_fp_pc_hash = 0x14650FB0739D0383ull;
uint64_t g_fp_mmio_hash = 0x14650FB0739D0383ull, g_fp_sp_hash = 0x14650FB0739D0383ull;
// Copied beside the hashes, also without a reset. The difference between two ring entries gives
// what was counted between those two frames.
uint64_t g_fp_write_count = 0, g_fp_mmio_count = 0, g_fp_sp_count = 0;
// One flag for two users, the dirty break and the cycle watch: it has to stay 1 while either is
// armed. Code that disarms one of them must therefore ask about the other before writing 0.
uint32_t g_debug_break_armed = 0;
}

namespace {

// handle_frame_fingerprint repeats this size as the literal upper limit of its count parameter, so
// change both together.
constexpr uint32_t kFpRing = 32768;
// With the usual 64-bit layout a record takes 32 bytes, so the full buffer is about 12.8 MB of
// address space.
constexpr uint32_t kRecCap = 400000;
// Must stay a power of two: hot_count wraps slot numbers with the mask kHotSlots - 1, here 0xFFF.
constexpr int kHotSlots = 4096;

// One ring entry per recorded frame. Its frame field is the number of frames completed, so it is
// one higher than the history number of the same frame: history frame 0 produces fingerprint 1.
struct FrameFingerprintEntry {
  uint32_t frame;
  uint64_t wr_hash, pc_hash, write_count, mmio_hash, mmio_count, sp_hash, sp_count, cycles;
};

// One memory or device access. The kind is an index into the table of rec_kind_name, and cyc is
// the guest cycle count at the moment of recording, which puts accesses of different kinds on one
// time line.
struct FrameAccessRecord {
  uint8_t kind;
  uint32_t addr, val, pc, ra;
  uint64_t cyc;
};

// Null until debug_commands_start succeeds in allocating it. While it is null the frame recorder
// returns 0 and the frame number stands still, except in FMV quiet mode.
FrameHistoryEntry* s_frame_history = nullptr;
// One past the newest frame number. It also advances for frames skipped in FMV quiet mode, so a
// number below it does not prove that a record exists; debug_history_entry checks that.
uint64_t s_history_count = 0;
FrameFingerprintEntry* s_fp_ring = nullptr;
// Next slot to write. Once the ring has filled, this is also the oldest entry.
uint32_t s_fp_head = 0;
// Counts entries ever written and does not wrap with the ring, so comparing it with kFpRing tells
// whether the ring is full.
uint64_t s_fp_total = 0;
// Frame whose accesses are to be recorded, or -1 when disarmed. It stays set after the frame has
// passed, so the dump commands can still name the frame their records belong to.
int64_t s_rec_frame = -1;
uint32_t s_rec_count = 0;
// Accesses of the armed frame that came after the buffer was full. A nonzero value tells the
// client that the dump lacks the end of the frame.
uint32_t s_rec_overflow = 0;
FrameAccessRecord* s_rec_buf = nullptr;
int32_t s_fmv_quiet = 0;
// Tri-state cache of the environment setting: -1 not read yet, then 0 or 1. Changing the variable
// after the first use has no effect.
int s_fmv_quiet_allowed = -1;

// One-shot: a hit clears it, and a client must send a new range to arm it again.
int32_t s_dirty_break_active = 0;
// Half-open range: lo is included, hi is not.
uint32_t s_dirty_break_lo = 0, s_dirty_break_hi = 0;
// Not cleared by a new range or by the clear command, so it counts hits across armings.
uint64_t s_dirty_break_hits = 0;
// Registers and frame of the last hit. Arming a new range zeroes them; clearing the break keeps
// them readable.
uint32_t s_dirty_break_target = 0, s_dirty_break_ra = 0, s_dirty_break_a0 = 0, s_dirty_break_a1 = 0,
         s_dirty_break_a2 = 0, s_dirty_break_a3 = 0, s_dirty_break_sp = 0, s_dirty_break_frame = 0;
constexpr int32_t s_paused = 0;  // nothing pauses the emulation

// ---- Phase sampler (its thread writes, commands read; relaxed atomics)
using Counter = std::atomic<uint32_t>;
// Open-addressed hash table from address to sample count. Address 0 marks an empty slot, so the
// table must start zeroed, and entries are not removed, which lets a probe stop at the first empty
// slot. The total covers all samples of the phase, including those that found no slot.
struct HotTable {
  std::atomic<uint32_t> addr[kHotSlots];
  std::atomic<uint64_t> count[kHotSlots];
  std::atomic<uint64_t> total;
  std::atomic<uint64_t> drops;
};
// Ring of one-second buckets. sec holds the second a bucket currently stands for, which lets a
// reader tell fresh counts from those left 64 seconds earlier. The sampler thread is the one
// writer, so an update needs no lock or compare-and-swap.
struct PhaseState {
  std::atomic<int64_t> sec[64];
  Counter total[64], interp[64], native[64], stat[64], gpu[64], exc[64];
  std::atomic<uint64_t> samples_all, interp_all;
  HotTable native_hot, static_hot;
};
// Must exist before the sampler starts, because the thread dereferences it without a check.
// Commands do check it and report zeros when the allocation failed.
PhaseState* s_phase = nullptr;
std::thread* s_sampler = nullptr;  // never destroyed at exit (see the server's thread)
// Stop request for the sampler loop, read once per round.
std::atomic<int> s_sampler_run{0};

// Each counter is consistent by itself, but a group of them is not a snapshot of one instant. The
// queries accept this and give approximate figures for data that is still being written.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Milliseconds from the monotonic clock, so setting the wall clock cannot move samples into wrong
// seconds. For example, 12 s and 345,678,901 ns give 12,345.
int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Adds one sample for an address, claiming an empty slot at its first sight. Plain loads and
// stores suffice to claim a slot because no other thread writes the table. Address 0 is refused
// because it is the mark of an empty slot.
void hot_count(HotTable& t, uint32_t a) {
  if (!a) return;
  // The shift drops the two low bits, which are zero for word-aligned instructions. The product
  // wraps at 32 bits and the mask keeps its low twelve: 0x80010000 starts at slot 0, and
  // 0x80010004, with a low part of 1, starts at slot 0x9B1.
  const uint32_t h = ((a >> 2) * 0x9E3779B1u) & (kHotSlots - 1);
  // At most sixteen neighbouring slots are tried, which bounds the cost of a sample when the table
  // is crowded. An address that finds neither itself nor a free slot there counts as a drop.
  for (uint32_t i = 0; i < 16; ++i) {
    // Masking again wraps the probe, so a start at slot 4,095 continues at slot 0.
    const uint32_t s = (h + i) & (kHotSlots - 1);
    const uint32_t held = t.addr[s].load(kRelaxed);
    if (held == a) {
      t.count[s].fetch_add(1, kRelaxed);
      return;
    }
    if (held == 0) {
      // A query running between these two stores can see the new address with a count of 0; the
      // next query corrects it.
      t.addr[s].store(a, kRelaxed);
      t.count[s].store(1, kRelaxed);
      return;
    }
  }
  t.drops.fetch_add(1, kRelaxed);
}

// Takes one sample: finds the bucket of the current second, recycles it if it still holds an older
// second, then adds to the total and to the counter of the phase the emulation is in.
void sample_once(PhaseState& p) {
  const int64_t s = mono_ms() / 1000;
  // Second 130 goes to bucket 2, the bucket that seconds 66 and 194 also use.
  const int b = static_cast<int>(s % 64);
  // The tag differs on the first sample of a new second, so the old counts must be cleared before
  // anything is added. Queries read completed seconds, which keeps them away from a bucket being
  // reset here.
  if (p.sec[b].load(kRelaxed) != s) {
    p.sec[b].store(s, kRelaxed);
    // A new per-phase counter array must join this list too, or its counts would carry over from
    // the second that used the bucket before.
    for (Counter* c : {p.total, p.interp, p.native, p.stat, p.gpu, p.exc}) c[b].store(0, kRelaxed);
  }
  // Counted before the phase is looked at, so a phase without a case below still enters the total
  // and appears as "other" in phase_profile.
  p.total[b].fetch_add(1, kRelaxed);
  p.samples_all.fetch_add(1, kRelaxed);
  switch (psx_exec_phase()) {
    case 1:
      p.interp[b].fetch_add(1, kRelaxed);
      p.interp_all.fetch_add(1, kRelaxed);
      break;
    case 2:
      // The native function in progress is not published by the loader:
      // address 0 is not counted.
      p.native[b].fetch_add(1, kRelaxed);
      // The total rises although no address is entered, so phase_hot for the native set reports
      // samples with an empty list.
      p.native_hot.total.fetch_add(1, kRelaxed);
      hot_count(p.native_hot, 0);
      break;
    case 3:
      p.stat[b].fetch_add(1, kRelaxed);
      // Raised before the address is looked up, so the shares in phase_hot refer to all static
      // samples, including dropped ones.
      p.static_hot.total.fetch_add(1, kRelaxed);
      // The last function translated code entered (its entry hook).
      hot_count(p.static_hot, g_psx_last_fn_entry);
      break;
    case 4:
      p.gpu[b].fetch_add(1, kRelaxed);
      break;
    default:
      break;
  }
  // Independent of the phase: one sample can count both as interpreter and as exception time. That
  // is why phase_profile does not subtract exceptions when it works out the remainder.
  if (psx_get_in_exception()) p.exc[b].fetch_add(1, kRelaxed);
}

// Sampler thread: sleeps, samples, and ends after the run flag drops. Stopping therefore takes
// about one sleep at most.
void sampler_main() {
  while (s_sampler_run.load(kRelaxed)) {
    // One millisecond, so fewer than about 1,000 samples a second once wake-up delays are added.
    // Shares are computed from the samples taken and not from elapsed time, so late wake-ups do
    // not distort them.
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
    sample_once(*s_phase);
  }
}

// Gives null when memory is short, so users of the buffers test the pointer. It suits types for
// which all-zero bytes are a valid initial value, since no constructor runs.
template <typename T>
T* alloc_zeroed(size_t n) {
  // calloc of a large block maps fresh zero pages: nothing is resident
  // until a recorder writes.
  return static_cast<T*>(std::calloc(n, sizeof(T)));
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Sends a reply assembled in a heap buffer (freed here).
void send_owned(char* buf) {
  debug_server_send_line(buf);
  std::free(buf);
}

// The order of the names is a contract with the callers of debug_access_record: kind 0 is ramw and
// kind 3 is mmior, the value record_reads_dump filters on. Numbers from 5 up print as a question
// mark.
const char* rec_kind_name(uint8_t k) {
  static const char* const names[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  return k < 5 ? names[k] : "?";
}

}  // namespace

extern "C" {

// ---- Start and stop ------------------------------------------------------

void debug_commands_start(void) {
  // Arming from the environment happens before any client can connect, which makes the earliest
  // frames recordable. Base 0 accepts decimal and 0x forms. A negative number leaves the recorder
  // disarmed, and text without a number parses as 0 and arms frame 0.
  if (const char* v = std::getenv("PSX_RECORD_FRAME"); v && *v) {
    s_rec_frame = std::strtoll(v, nullptr, 0);
    s_rec_count = s_rec_overflow = 0;
  }
  // The null tests keep the existing buffers and their contents if the server is started again
  // after a stop. A failed allocation is left null and switches off just the recorder that needs
  // it.
  if (!s_frame_history) s_frame_history = alloc_zeroed<FrameHistoryEntry>(DEBUG_HISTORY_FRAMES);
  if (!s_fp_ring) s_fp_ring = alloc_zeroed<FrameFingerprintEntry>(kFpRing);
  if (!s_rec_buf) s_rec_buf = alloc_zeroed<FrameAccessRecord>(kRecCap);
  // The braces zero every counter, which the tables need because address 0 means an empty slot.
  // With the nothrow form a failure leaves null, and then the sampler below is not started.
  if (!s_phase) s_phase = new (std::nothrow) PhaseState{};
  // Snapshot slots start empty at each start, unlike the history, which survives a restart.
  std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
  std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
  sio_diag_start();
  write_trace_start();
  debug_gp1_trace_start();
  debug_pc_probe_arm_from_env();
  if (s_phase && !s_sampler) {
    // Set before the thread exists; otherwise the new thread could read 0 and leave its loop at
    // once.
    s_sampler_run = 1;
    // std::thread throws when the system cannot create a thread. Since s_sampler then stays null,
    // debug_commands_stop has nothing to join.
    try {
      s_sampler = new std::thread(sampler_main);
    } catch (...) {
      s_sampler_run = 0;  // the server runs without it
    }
  }
}

void debug_commands_stop(void) {
  write_trace_stop();
  // The order matters: drop the flag, wait for the loop to end, then delete. Joining first would
  // wait forever, and deleting a thread that is still joinable terminates the program.
  s_sampler_run = 0;
  if (s_sampler) {
    s_sampler->join();
    delete s_sampler;
    // The null pointer lets a later start create a new sampler, which continues with the counters
    // in s_phase.
    s_sampler = nullptr;
  }
}

// ---- Per-frame recording ------------------------------------------------

int debug_server_record_frame(void) {
  // Number of the frame now ending. The shared counter is raised only at the end of the function,
  // so until then everything that reads s_frame_count still sees this frame. The result is 1 when
  // the frame was counted and 0 when it was not.
  const uint64_t n = s_frame_count;
  // In quiet mode the frame is numbered but nothing is stored, neither history nor fingerprint.
  // Its slot keeps an older frame number, so a lookup of this frame finds a mismatch and returns
  // null.
  if (s_fmv_quiet) {
    s_frame_count = s_history_count = n + 1;
    return 1;
  }
  const CPUState* cpu = debug_cpu_ptr;
  // Without a buffer or a CPU there is nothing to record, and the frame number deliberately does
  // not advance past a frame that has no record.
  if (!s_frame_history || !cpu) return 0;
  // Frame 36,005 goes to slot 5 and replaces frame 5.
  FrameHistoryEntry& e = s_frame_history[n % DEBUG_HISTORY_FRAMES];
  e.frame = static_cast<uint32_t>(n);
  // Marks the frame as not compared. handle_first_failure searches for 0, so this value is not
  // taken for a failure.
  e.verify = -1;
  e.diff_count = 0;
  std::memcpy(e.gpr, cpu->gpr, sizeof e.gpr);
  e.hi = cpu->hi;
  e.lo = cpu->lo;
  e.sr = cpu->cop0[PSX_COP0_SR];
  e.cause = cpu->cop0[PSX_COP0_CAUSE];
  e.epc = cpu->cop0[PSX_COP0_EPC];
  e.i_stat = psx_i_stat;
  e.i_mask = psx_i_mask;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  e.disp_x = static_cast<uint16_t>(d.display_x);
  e.disp_y = static_cast<uint16_t>(d.display_y);
  e.disp_w = static_cast<uint16_t>(d.width);
  e.disp_h = static_cast<uint16_t>(d.height);
  e.disp_off = static_cast<uint8_t>(d.disabled);
  e.pad = sio_get_pad_buttons();
  e.sio_stat = sio_peek_stat();
  e.sio_ctrl = sio_peek_ctrl();
  // Dispatches are not tracked at this point: the per-frame count is 0, the total simply repeats
  // the frame number, and the function name is a fixed text. The fields keep the shape of the
  // replies but carry no measurement.
  e.dispatch_count = 0;
  e.total_dispatches = n;
  std::snprintf(e.last_func, sizeof e.last_func, "(no tracking)");
  for (int i = 0; i < DEBUG_SNAPSHOT_SLOTS; ++i) {
    // The address is stored with the frame, so bytes captured earlier keep their meaning after a
    // client points the slot elsewhere. handle_read_frame_ram searches these stored addresses and
    // not the current table.
    e.snap_addr[i] = s_snapshot_addrs[i];
    // The slot still holds a frame from 36,000 frames ago. Clearing it first keeps those old bytes
    // out when the snapshot is off.
    std::memset(e.snap[i], 0, DEBUG_SNAPSHOT_BYTES);
    // A side-effect-free copy: a client's address never reads a device.
    if (s_snapshot_active[i] && s_snapshot_addrs[i])
      crash_peek_guest(s_snapshot_addrs[i], e.snap[i], DEBUG_SNAPSHOT_BYTES);
  }
  // Gets the number of the ending frame, so display captures and history records share one
  // numbering.
  debug_display_ring_capture(n);
  if (s_fp_ring) {
    // Numbered n + 1, the count of frames completed once this one ends. Clients that match
    // fingerprints with history records must subtract one.
    s_fp_ring[s_fp_head] = FrameFingerprintEntry{static_cast<uint32_t>(n + 1), g_fp_wr_hash, g_fp_pc_hash,
                                                 g_fp_write_count, g_fp_mmio_hash, g_fp_mmio_count,
                                                 g_fp_sp_hash, g_fp_sp_count, psx_get_cycle_count()};
    ++s_fp_total;
    // Wraps from 32,767 to 0 and so points at the oldest entry once the ring is full.
    s_fp_head = (s_fp_head + 1) % kFpRing;
  }
  // Done last, after the record is complete: debug_history_entry refuses numbers at or above the
  // count, so a half-filled record is not handed out. Both counters move together in the quiet
  // path too.
  s_frame_count = s_history_count = n + 1;
  return 1;
}

uint64_t debug_server_frame_number(void) { return s_frame_count; }

// Looks up a frame by number and returns null when it lies in the future, has been overwritten, or
// was skipped. The stored number decides: with 36,010 frames counted, asking for frame 3 finds
// frame 36,003 in slot 3 and returns null. The pointer refers to the live slot, so its contents
// change when the ring comes round.
const FrameHistoryEntry* debug_history_entry(uint64_t n) {
  if (!s_frame_history || n >= s_history_count) return nullptr;
  const FrameHistoryEntry& e = s_frame_history[n % DEBUG_HISTORY_FRAMES];
  return e.frame == static_cast<uint32_t>(n) ? &e : nullptr;
}

uint64_t debug_history_count(void) { return s_history_count; }

// Appends one access if the current frame is the armed one, and otherwise returns at once. The
// negative test has to come before the cast, since -1 would turn into a huge unsigned number.
void debug_access_record(uint8_t kind, uint32_t addr, uint32_t val, uint32_t pc, uint32_t ra) {
  if (s_rec_frame < 0 || static_cast<uint64_t>(s_rec_frame) != s_frame_count || !s_rec_buf) return;
  // When full, the first 400,000 accesses are kept and later ones are only counted, so the record
  // is always an unbroken run from the start of the recording.
  if (s_rec_count >= kRecCap) {
    ++s_rec_overflow;
    return;
  }
  s_rec_buf[s_rec_count++] = FrameAccessRecord{kind, addr, val, pc, ra, psx_get_cycle_count()};
}

// Turns quiet mode on or off, unless the environment forbids it. The variable is read at the first
// call: a value that begins with 0 forbids quiet mode, while an unset variable or other text
// allows it.
void debug_server_set_fmv_quiet(int on) {
  if (s_fmv_quiet_allowed < 0) {
    const char* v = std::getenv("PSX_DEBUG_FMV_QUIET");
    s_fmv_quiet_allowed = !(v && v[0] == '0');
  }
  // Switching off works in either case; the permission limits only switching on.
  s_fmv_quiet = on && s_fmv_quiet_allowed ? 1 : 0;
}

int debug_server_fmv_quiet(void) { return s_fmv_quiet; }

// ---- Dirty break --------------------------------------------------------

int debug_server_dirty_break_maybe_pause(uint32_t target, const CPUState* cpu) {
  // The cycle watch shares this call: the flag stays up while either is armed.
  const int cyc_armed = debug_cyc_watch_observe(target);
  // A target outside the range still refreshes the shared flag, so it drops once neither user is
  // armed. With lo 0x80010000 and hi 0x80010010, target 0x8001000C is a hit and 0x80010010 is not.
  if (!s_dirty_break_active || target < s_dirty_break_lo || target >= s_dirty_break_hi) {
    g_debug_break_armed = (s_dirty_break_active || cyc_armed) ? 1 : 0;
    return 0;
  }
  // The first hit disarms the break, so the capture below is not overwritten by the next pass
  // through the same code. The flag then depends on the cycle watch alone. The caller learns of
  // the hit from the result 1.
  ++s_dirty_break_hits;
  s_dirty_break_active = 0;
  g_debug_break_armed = cyc_armed ? 1 : 0;
  s_dirty_break_target = target;
  // MIPS register numbers: 31 is the return address, 4 to 7 are the first four arguments, and 29
  // is the stack pointer. Without a CPU the hit still counts and the registers read as zero.
  s_dirty_break_ra = cpu ? cpu->gpr[31] : 0;
  s_dirty_break_a0 = cpu ? cpu->gpr[4] : 0;
  s_dirty_break_a1 = cpu ? cpu->gpr[5] : 0;
  s_dirty_break_a2 = cpu ? cpu->gpr[6] : 0;
  s_dirty_break_a3 = cpu ? cpu->gpr[7] : 0;
  s_dirty_break_sp = cpu ? cpu->gpr[29] : 0;
  s_dirty_break_frame = static_cast<uint32_t>(s_frame_count);
  return 1;
}

// Arms the break for one hit in the half-open range from lo to hi. The parameters are checked in
// full before anything is stored, so a faulty request leaves an earlier break armed as it was.
void handle_dirty_break_range(int id, const char* req) {
  uint32_t lo = 0, hi = 0;
  if (!json_get_hex(req, "lo", &lo)) return send_err(id, "missing lo");
  if (!json_get_hex(req, "hi", &hi)) return send_err(id, "missing hi");
  if (lo >= hi) return send_err(id, "invalid range");
  s_dirty_break_lo = lo;
  s_dirty_break_hi = hi;
  // Removes the previous capture, so that zeros mean no hit since arming. The hit counter is kept,
  // and a client can also see a hit by its rise.
  s_dirty_break_target = s_dirty_break_ra = s_dirty_break_a0 = s_dirty_break_a1 = 0;
  s_dirty_break_a2 = s_dirty_break_a3 = s_dirty_break_sp = s_dirty_break_frame = 0;
  s_dirty_break_active = 1;
  // Can be set without asking the cycle watch, because one armed user is enough to keep the flag
  // up.
  g_debug_break_armed = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

// Disarms but leaves the range and the last capture in place for dirty_break_state. The flag may
// fall only if the cycle watch does not need it.
void handle_dirty_break_clear(int id, const char*) {
  s_dirty_break_active = 0;
  g_debug_break_armed = debug_cyc_watch_armed() ? 1 : 0;
  send_ok(id);
}

// Poll this after arming: active changes from true to false at the hit, and the register fields
// then describe the moment of the hit.
void handle_dirty_break_state(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,\"target\":\"0x%08X\","
      "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\","
      "\"frame\":%u,\"paused\":%s}",
      id, s_dirty_break_active ? "true" : "false", s_dirty_break_lo, s_dirty_break_hi,
      static_cast<unsigned long long>(s_dirty_break_hits), s_dirty_break_target, s_dirty_break_ra, s_dirty_break_a0,
      s_dirty_break_a1, s_dirty_break_a2, s_dirty_break_a3, s_dirty_break_sp, s_dirty_break_frame,
      s_paused ? "true" : "false");
}

// ---- Simple state commands ------------------------------------------------

void handle_ping(int id, const char*) {
  // Reports unknown dispatches next to the frame number, so a client that polls for life also
  // notices new ones, both in total and by distinct target.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%d}",
                        id, static_cast<unsigned long long>(s_frame_count),
                        static_cast<unsigned long long>(crash_trace_unknown_seq_get()),
                        static_cast<int>(g_unknown_dispatch_distinct_count));
}

void handle_frame(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, static_cast<unsigned long long>(s_frame_count));
}

// Stays in the command table like continue, step and run_to_frame, so a client gets an explanation
// and the names of commands to use in its place.
void handle_pause(int id, const char*) {
  send_err(id,
           "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
           "synthesizing a snapshot");
}

void handle_continue(int id, const char*) { send_err(id, "continue is removed (pause is removed; nothing to resume)"); }

void handle_step(int id, const char*) {
  send_err(id,
           "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
           "synchronously");
}

void handle_run_to_frame(int id, const char*) {
  send_err(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead");
}

// ---- Access recorder ------------------------------------------------------

void handle_record_frame(int id, const char* req) {
  // A missing or negative frame disarms the recorder. Arming starts from an empty buffer, so dump
  // the old records first. The frame number only grows, so a frame already past records nothing,
  // and the current frame is caught from now on, not from its start.
  const int f = json_get_int(req, "frame", -1);
  s_rec_frame = f < 0 ? -1 : f;
  s_rec_count = s_rec_overflow = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
                        static_cast<long long>(s_rec_frame), static_cast<unsigned long long>(s_frame_count));
}

void handle_record_frame_dump(int id, const char* req) {
  // The offset counts raw records before the kind filter. To page through a filtered dump,
  // continue from the last returned i plus one, not from the number of entries received.
  const int offset = std::max(0, json_get_int(req, "offset", 0));
  const int count = clampi(json_get_int(req, "count", 1500), 1, 4000);
  const int kind = json_get_int(req, "kind", -1);
  // snprintf returns the length it wanted, so pos stays valid only while the buffer is large
  // enough. The longest entry is about 130 characters against the 160 reserved, and 512 covers the
  // header and the end. For the limit of 4,000 entries this makes 640,512 bytes.
  const size_t cap = static_cast<size_t>(count) * 160 + 512;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "oom");
  size_t pos = static_cast<size_t>(std::snprintf(
      buf, cap, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
      static_cast<long long>(s_rec_frame), s_rec_count, s_rec_overflow, offset));
  int emitted = 0;
  for (uint32_t i = static_cast<uint32_t>(offset); s_rec_buf && i < s_rec_count && emitted < count; ++i) {
    const FrameAccessRecord& r = s_rec_buf[i];
    // Filtered records do not count toward the limit, so the loop runs on until enough matches are
    // found or the records end.
    if (kind >= 0 && r.kind != kind) continue;
    pos += static_cast<size_t>(std::snprintf(
        buf + pos, cap - pos,
        "%s{\"i\":%u,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
        "\"cyc\":%llu}",
        emitted ? "," : "", i, rec_kind_name(r.kind), r.addr, r.val, r.pc, r.ra, static_cast<unsigned long long>(r.cyc)));
    ++emitted;
  }
  // Closes the array and the object here, because the reply is sent as it stands in the buffer.
  std::snprintf(buf + pos, cap - pos, "]}\n");
  send_owned(buf);
}

// Dumps device reads only. Here the offset counts matching reads, unlike in record_frame_dump:
// with reads at records 1, 4 and 9, offset 2 starts at record 9. The i field still gives the raw
// record number.
void handle_record_reads_dump(int id, const char* req) {
  const int offset = std::max(0, json_get_int(req, "offset", 0));
  const int count = clampi(json_get_int(req, "count", 1500), 1, 4000);
  // An entry here lacks the kind, the return address and the cycle, so 112 bytes are enough where
  // the full dump reserves 160.
  const size_t cap = static_cast<size_t>(count) * 112 + 512;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "oom");
  size_t pos = static_cast<size_t>(
      std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id,
                    static_cast<long long>(s_rec_frame), s_rec_count, offset));
  int skipped = 0, emitted = 0;
  for (uint32_t i = 0; s_rec_buf && i < s_rec_count && emitted < count; ++i) {
    const FrameAccessRecord& r = s_rec_buf[i];
    // Kind 3 is mmior in rec_kind_name.
    if (r.kind != 3) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    pos += static_cast<size_t>(std::snprintf(buf + pos, cap - pos,
                                             "%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                                             emitted ? "," : "", i, r.addr, r.val, r.pc));
    ++emitted;
  }
  std::snprintf(buf + pos, cap - pos, "]}\n");
  send_owned(buf);
}

// ---- Fingerprints --------------------------------------------------------

void handle_frame_fingerprint(int id, const char* req) {
  const int count = clampi(json_get_int(req, "count", 1024), 1, 32768);
  // Both bounds are inclusive and refer to the fingerprint numbering, which is one above the
  // history. A missing or negative bound leaves that side open.
  const int lo = json_get_int(req, "frame_lo", -1);
  const int hi = json_get_int(req, "frame_hi", -1);
  // Entries that can still be read: all of them until the ring has filled, then 32,768.
  const uint32_t available = static_cast<uint32_t>(std::min<uint64_t>(s_fp_total, kFpRing));
  const size_t cap = static_cast<size_t>(count) * 224 + 512;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "oom");
  size_t pos = static_cast<size_t>(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[",
                                                 id, static_cast<unsigned long long>(s_fp_total), available));
  // Finds the oldest entry. Until the ring is full that is slot 0; later it is the slot to be
  // overwritten next. After 32,770 entries the head is 2, and so the walk begins at slot 2.
  const uint32_t start = s_fp_total < kFpRing ? 0 : s_fp_head;
  int kept = 0;
  // Walks from oldest to newest and stops at count, so a request without frame_lo returns the
  // oldest entries, not the latest. A client after recent frames has to give a lower bound.
  for (uint32_t k = 0; s_fp_ring && k < available && kept < count; ++k) {
    const FrameFingerprintEntry& e = s_fp_ring[(start + k) % kFpRing];
    // The sign test comes first so that an open bound of -1 is not cast to a huge frame number.
    if ((lo >= 0 && e.frame < static_cast<uint32_t>(lo)) || (hi >= 0 && e.frame > static_cast<uint32_t>(hi))) continue;
    pos += static_cast<size_t>(std::snprintf(
        buf + pos, cap - pos,
        "%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"mmio\":\"0x%016llx\",\"mc\":%llu,"
        "\"sp\":\"0x%016llx\",\"sc\":%llu,\"cyc\":%llu}",
        kept ? "," : "", e.frame, static_cast<unsigned long long>(e.wr_hash),
        static_cast<unsigned long long>(e.pc_hash), static_cast<unsigned long long>(e.write_count),
        static_cast<unsigned long long>(e.mmio_hash), static_cast<unsigned long long>(e.mmio_count),
        static_cast<unsigned long long>(e.sp_hash), static_cast<unsigned long long>(e.sp_count),
        static_cast<unsigned long long>(e.cycles)));
    ++kept;
  }
  std::snprintf(buf + pos, cap - pos, "]}\n");
  send_owned(buf);
}

// ---- Phase sampler queries -------------------------------------------------

void handle_phase_profile(int id, const char* req) {
  // At most 62 seconds. The 64 buckets hold the running second and the 63 before it; leaving out
  // the running one and the oldest keeps the query clear of a bucket the sampler may recycle while
  // it is being read.
  const int window = clampi(json_get_int(req, "window", 10), 1, 62);
  uint32_t total = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
  uint64_t all = 0, interp_all = 0;
  if (s_phase) {
    PhaseState& p = *s_phase;
    const int64_t s = mono_ms() / 1000;
    // Begins with the last completed second, because the running one has only part of its samples.
    for (int64_t sec = s - 1; sec >= s - window; --sec) {
      for (int b = 0; b < 64; ++b) {
        // Buckets are matched by their tag. A second in which no sample was taken has no matching
        // bucket and adds nothing, and old counts are not mistaken for recent ones.
        if (p.sec[b].load(kRelaxed) != sec) continue;
        total += p.total[b].load(kRelaxed);
        interp += p.interp[b].load(kRelaxed);
        native += p.native[b].load(kRelaxed);
        stat += p.stat[b].load(kRelaxed);
        gpu += p.gpu[b].load(kRelaxed);
        exc += p.exc[b].load(kRelaxed);
      }
    }
    // Totals since the sampler first started, independent of the window.
    all = p.samples_all.load(kRelaxed);
    interp_all = p.interp_all.load(kRelaxed);
  }
  // The phases exclude each other, so the rest belongs to none of them. For example, 1,000 samples
  // with 600 interp, 0 native, 300 static and 50 gpu leave 50. Exception samples overlap the
  // phases and are left out of the sum.
  const uint32_t other = total - interp - native - stat - gpu;
  // An empty window gives shares of 0 and avoids a division by zero.
  auto share = [total](uint32_t v) { return total ? static_cast<double>(v) / total : 0.0; };
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
      "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,\"gpu_samples\":%u,"
      "\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,\"exc_share\":%.4f,"
      "\"samples_total\":%llu,\"interp_total\":%llu}",
      id, window, total, interp, share(interp), native, share(native), stat, share(stat), gpu, share(gpu), other,
      share(other), exc, share(exc), static_cast<unsigned long long>(all),
      static_cast<unsigned long long>(interp_all));
}

// Lists the most sampled addresses of one hot table, highest first, by a single pass over the
// table that keeps a short sorted list. Counts are since the sampler started, not for a window.
void handle_phase_hot(int id, const char* req) {
  // The limit of 64 is the size of the two local arrays.
  const int top = clampi(json_get_int(req, "top", 20), 1, 64);
  char set[16] = "native";
  json_get_str(req, "set", set, sizeof set);
  // Only the first letter is examined: a name that starts with s selects the static table,
  // anything else the native one.
  const bool is_static = set[0] == 's';
  uint32_t addr[64];
  uint64_t cnt[64];
  int kept = 0;
  uint64_t phase_total = 0, drops = 0;
  if (s_phase) {
    HotTable& t = is_static ? s_phase->static_hot : s_phase->native_hot;
    phase_total = t.total.load(kRelaxed);
    drops = t.drops.load(kRelaxed);
    for (int s = 0; s < kHotSlots; ++s) {
      const uint32_t a = t.addr[s].load(kRelaxed);
      // Address and count are read separately while the sampler may be adding, so a count can be
      // slightly behind.
      const uint64_t c = t.count[s].load(kRelaxed);
      if (!a) continue;
      // With a full list, a candidate has to beat its last entry. On a tie the address found first
      // stays.
      if (kept == top && c <= cnt[kept - 1]) continue;
      // Insertion into a descending list; when it is full, the last entry falls out. With top 3
      // and counts 9, 5, 2, a new 7 starts at index 2, moves 5 down, and lands at index 1, giving
      // 9, 7, 5.
      int at = kept < top ? kept : top - 1;
      while (at > 0 && cnt[at - 1] < c) {
        addr[at] = addr[at - 1];
        cnt[at] = cnt[at - 1];
        --at;
      }
      addr[at] = a;
      cnt[at] = c;
      if (kept < top) ++kept;
    }
  }
  char buf[4096];
  int pos = std::snprintf(buf, sizeof buf,
                          "{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[",
                          id, is_static ? "static" : "native", static_cast<unsigned long long>(phase_total),
                          static_cast<unsigned long long>(drops));
  // Stopping at 4,000 leaves 96 bytes, enough for one entry of under 70 characters and the closing
  // brackets.
  for (int i = 0; i < kept && pos < 4000; ++i) {
    const double share = phase_total ? static_cast<double>(cnt[i]) / static_cast<double>(phase_total) : 0.0;
    pos += std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos), "%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}",
                         i ? "," : "", addr[i], static_cast<unsigned long long>(cnt[i]), share);
  }
  if (pos < static_cast<int>(sizeof buf)) std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos), "]}");
  debug_server_send_line(buf);
}

// Writes a profile document of constant values with an empty frame list, so clients get the
// expected fields although nothing is measured. The result is the sum of the lengths snprintf
// asked for, which can exceed size when the text was cut.
int ce_profile_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const int a = std::snprintf(buf, static_cast<size_t>(size),
                              "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                              "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[",
                              4294967295u, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
  // snprintf reports the length it needed, not what it wrote, and a negative value on error.
  // Clamping keeps the second write inside the buffer: with size 10 and a text of 200, it starts
  // at index 9 and has room for the terminator alone.
  const int at = std::min(std::max(a, 0), size - 1);
  const int b = std::snprintf(buf + at, static_cast<size_t>(size - at), "]}");
  return a + b;
}

// Builds the profile in a heap buffer and embeds it unquoted as a JSON value, so ce_profile_json
// has to deliver a complete object.
void handle_ce_profile(int id, const char*) {
  char* buf = static_cast<char*>(std::malloc(49152));
  if (!buf) return send_err(id, "oom");
  ce_profile_json(buf, 49152);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ce\":%s}", id, buf);
  std::free(buf);
}

void handle_stack_profile(int id, const char*) {
  char* buf = static_cast<char*>(std::malloc(24576));
  if (!buf) return send_err(id, "oom");
  // An empty string stands for "nothing written": if the profile call leaves the buffer alone, the
  // reply carries an empty object and remains valid JSON.
  buf[0] = '\0';
  stack_profile_json(buf, 24576);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, buf[0] ? buf : "{}");
  std::free(buf);
}

// ---- freeze_check -----------------------------------------------------

void handle_freeze_check(int id, const char* req) {
  // Number of recent function entries to examine for the histogram; it does not affect the other
  // fields.
  const int window = clampi(json_get_int(req, "window", 256), 1, 65536);
  uint64_t total_checks = 0, entries = 0, reentry = 0;
  int32_t dispatch_count = 0;
  uint32_t in_exc = 0, cooldown = 0;
  psx_get_freeze_diag(&total_checks, &dispatch_count, &in_exc, &cooldown, &entries, &reentry);
  int32_t irq_pending = 0, countdown = 0, card_active = 0;
  uint16_t sio_stat = 0, sio_ctrl = 0;
  sio_get_freeze_diag(&irq_pending, &countdown, &sio_stat, &sio_ctrl, &card_active);
  const SioIrqEntry* irq_ring = nullptr;
  int32_t irq_idx = 0;
  // Only the total is reported. The ring pointer and index are fetched because the call delivers
  // them along with it.
  const uint32_t sio_irq_total = sio_get_irq_ring(&irq_ring, &irq_idx);
  char buf[8192];
  // First half of one JSON object. It ends in a comma, and the second snprintf below continues at
  // pos, so the two must stay in this order. The arguments are matched to the format by position
  // alone: a new field needs its value at the same place in the list.
  int pos = std::snprintf(
      buf, sizeof buf,
      "{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
      "\"dispatch_count\":%u,\"in_exception\":%u,\"post_exception_cooldown\":%u,\"exception_entries\":%llu,"
      "\"exception_reentry_blocks\":%llu,\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\","
      "\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
      "\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":%llu,"
      "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\","
      "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,\"dirty_ram_guard_yields\":%llu,"
      "\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
      "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
      "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,",
      id, g_debug_current_func_addr, g_debug_last_store_pc, static_cast<unsigned long long>(total_checks),
      static_cast<uint32_t>(dispatch_count), in_exc, cooldown, static_cast<unsigned long long>(entries),
      static_cast<unsigned long long>(reentry), irq_pending, countdown, sio_stat, sio_ctrl, card_active ? 1 : 0,
      psx_i_stat, psx_i_mask, g_async_rfe_resume_pc, g_dirty_safe_resume_pc,
      0ull,  // asynchronous returns are not counted when armed, only when fired
      static_cast<unsigned long long>(g_async_rfe_fire_count), static_cast<unsigned long long>(g_sentinel_reach_dirty),
      static_cast<unsigned long long>(g_sentinel_reach_traps), g_sentinel_reach_async,
      static_cast<unsigned long long>(g_dirty_ram_blocks_run), static_cast<unsigned long long>(g_dirty_ram_insns_run),
      static_cast<unsigned long long>(g_dirty_ram_aborts), static_cast<unsigned long long>(g_dirty_ram_guard_yields),
      static_cast<unsigned long long>(g_slice_fired), static_cast<unsigned long long>(g_slice_irq_taken),
      g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn, g_slice_last_committed, g_slice_last_istat,
      g_slice_last_imask, g_slice_last_sr, static_cast<uint32_t>(g_slice_entry_deliverable));
  // The recent function entries: their address range and the sixteen
  // most entered.
  const uint64_t fn_total = fn_trace_entry_total();
  // Limited to the entries that exist, so the subtraction in the loop cannot go below zero. With
  // 100 entries and a window of 256 the loop covers 0 to 99.
  const uint64_t look = std::min<uint64_t>(static_cast<uint64_t>(window), fn_total);
  uint32_t fn_min = 0, fn_max = 0, examined = 0;
  uint32_t hist_func[16], hist_count[16];
  int used = 0;
  for (uint64_t q = fn_total - look; q < fn_total; ++q) {
    const FnEntryRecord* r = fn_trace_entry_at(q);
    // An entry that cannot be delivered is passed over and not counted in recent_total.
    if (!r) continue;
    const uint32_t f = r->func;
    // The first entry sets both bounds; starting the minimum from its initial 0 would leave it at
    // 0 for good.
    fn_min = examined == 0 ? f : std::min(fn_min, f);
    fn_max = examined == 0 ? f : std::max(fn_max, f);
    ++examined;
    int at = 0;
    while (at < used && hist_func[at] != f) ++at;
    if (at < used) {
      ++hist_count[at];
    } else if (used < 16) {
      hist_func[used] = f;
      hist_count[used++] = 1;
    } else {
      // With the table full, a new function replaces the least counted one only if that was seen
      // once. Functions seen at least twice keep their place, so a long tail of single calls
      // cannot push them out. The counts are therefore approximate: a function that was replaced
      // and returns starts again at 1.
      int low = 0;
      for (int i = 1; i < 16; ++i)
        if (hist_count[i] < hist_count[low]) low = i;
      if (hist_count[low] <= 1) {
        hist_func[low] = f;
        hist_count[low] = 1;
      }
    }
  }
  // Highest count first, table order among equals.
  for (int i = 1; i < used; ++i) {
    const uint32_t f = hist_func[i], c = hist_count[i];
    int j = i;
    for (; j > 0 && hist_count[j - 1] < c; --j) {
      hist_func[j] = hist_func[j - 1];
      hist_count[j] = hist_count[j - 1];
    }
    hist_func[j] = f;
    hist_count[j] = c;
  }
  // Second half of the object, left open at the histogram array. step_count and run_to are fixed
  // zeros and paused is constant, in line with the removed pause and step commands.
  pos += std::snprintf(
      buf + pos, sizeof buf - static_cast<size_t>(pos),
      "\"fn_entry_total\":%llu,\"sio_irq_total\":%u,\"sio_byte_seq\":%d,\"mc_max_state\":%u,\"mc_aborts\":%u,"
      "\"mc_read_done\":%u,\"tx_writes\":%u,\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":%d,"
      "\"step_count\":0,\"run_to\":0,\"client_connected\":%d,\"window\":%d,\"recent_func_min\":\"0x%08X\","
      "\"recent_func_max\":\"0x%08X\",\"recent_total\":%u,\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\","
      "\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\","
      "\"nestgate_depth\":%llu,\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,"
      "\"hist\":[",
      static_cast<unsigned long long>(fn_total), sio_irq_total, sio_get_seq(), sio_get_mc_max_state(), sio_get_mc_abort_count(), sio_get_mc_read_done(),
      sio_get_tx_writes(), static_cast<unsigned long long>(psx_get_cycle_count()),
      static_cast<unsigned long long>(s_frame_count), s_paused, debug_server_is_connected(), window, fn_min, fn_max,
      examined,
      static_cast<unsigned long long>(g_pczero_count), g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe,
      g_pczero_dirty_safe, static_cast<unsigned long long>(g_nestgate_depth),
      static_cast<unsigned long long>(g_nestgate_rfepend), static_cast<unsigned long long>(g_nestgate_escreason),
      static_cast<unsigned long long>(g_nestgate_iec));
  // At position 8,127 there are 65 bytes left, enough for the longest entry of 41 characters and
  // the closing brackets. Past that the remaining functions are left out and the JSON still
  // closes.
  for (int i = 0; i < used && pos >= 0 && pos <= 8127; ++i)
    pos += std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos), "%s{\"func\":\"0x%08X\",\"count\":%u}",
                         i ? "," : "", hist_func[i], hist_count[i]);
  // The sign test must precede the cast, which would turn a negative position into a huge one.
  if (pos >= 0 && static_cast<size_t>(pos) < sizeof buf)
    std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos), "]}");
  debug_server_send_line(buf);
}

// ---- Freeze-dump piece ---------------------------------------------------

int debug_server_freeze_dump_frame_history_json(int fd, uint32_t limit) {
  // Writes the newest frames, at most limit of them, as a JSON array straight to a file
  // descriptor. One stack line is reused for each record, so memory use does not depend on limit.
  // Returns 0 on success and -1 at the first failed write, in which case the array is left
  // unclosed.
  char line[1024];
  DiagText t;
  // A short write counts as a failure; the rest of the line is not retried.
  auto flush = [&]() { return write(fd, line, t.len) == static_cast<ssize_t>(t.len) ? 0 : -1; };
  diag_text_init(&t, line, sizeof line);
  // No history or a limit of zero still yields a valid empty array, so the surrounding document
  // stays readable.
  if (!s_frame_history || s_history_count == 0 || limit == 0) {
    diag_text_put(&t, "[]");
    return flush();
  }
  diag_text_put(&t, "[");
  if (flush()) return -1;
  // Read once, so the range stays the same for the whole dump.
  const uint64_t count = s_history_count;
  const uint64_t oldest = count > DEBUG_HISTORY_FRAMES ? count - DEBUG_HISTORY_FRAMES : 0;
  // The later of the two starts wins. With 36,100 frames and limit 200, the oldest is 100 and the
  // dump starts at 35,900; with 50 frames it starts at 0. The comparison also keeps the
  // subtraction from wrapping.
  const uint64_t from = std::max<uint64_t>(oldest, count > limit ? count - limit : 0);
  bool first = true;
  for (uint64_t n = from; n < count; ++n) {
    const FrameHistoryEntry* e = debug_history_entry(n);
    // Frames skipped in quiet mode have no record and are left out. Hence the separate first flag:
    // the comma depends on what has been written, not on the loop index.
    if (!e) continue;
    // Restarts the line for each record, so a whole record has to fit into its 1,024 bytes.
    diag_text_init(&t, line, sizeof line);
    diag_text_put(&t, first ? "{\"frame\":" : ",{\"frame\":");
    diag_text_u64(&t, e->frame);
    diag_text_put(&t, ",\"verify\":");
    diag_text_i64(&t, e->verify);
    // These go out as hexadecimal strings in table order; a further 32-bit field needs just
    // another row.
    const struct {
      const char* key;
      uint32_t v;
    } words[] = {{"sr", e->sr}, {"cause", e->cause}, {"epc", e->epc}, {"i_stat", e->i_stat}, {"i_mask", e->i_mask}};
    for (const auto& w : words) {
      diag_text_put(&t, ",\"");
      diag_text_put(&t, w.key);
      diag_text_put(&t, "\":\"");
      diag_text_hex32(&t, w.v);
      diag_text_put(&t, "\"");
    }
    const struct {
      const char* key;
      uint16_t v;
    } halves[] = {{"pad", e->pad}, {"sio_stat", e->sio_stat}, {"sio_ctrl", e->sio_ctrl}};
    for (const auto& h : halves) {
      diag_text_put(&t, ",\"");
      diag_text_put(&t, h.key);
      diag_text_put(&t, "\":\"");
      diag_text_hex16(&t, h.v);
      diag_text_put(&t, "\"");
    }
    diag_text_put(&t, ",\"dispatch_count\":");
    diag_text_u64(&t, e->dispatch_count);
    diag_text_put(&t, ",\"total_dispatches\":");
    diag_text_u64(&t, e->total_dispatches);
    diag_text_put(&t, ",\"disp\":{\"x\":");
    diag_text_u64(&t, e->disp_x);
    diag_text_put(&t, ",\"y\":");
    diag_text_u64(&t, e->disp_y);
    diag_text_put(&t, ",\"w\":");
    diag_text_u64(&t, e->disp_w);
    diag_text_put(&t, ",\"h\":");
    diag_text_u64(&t, e->disp_h);
    diag_text_put(&t, ",\"off\":");
    diag_text_u64(&t, e->disp_off);
    diag_text_put(&t, "},\"last_func\":\"");
    // Escaped so that quotes or control characters in the name cannot break the JSON, and bounded
    // by the size of the field.
    diag_text_escaped(&t, e->last_func, sizeof e->last_func, 0);
    diag_text_put(&t, "\"}");
    if (flush()) return -1;
    first = false;
  }
  diag_text_init(&t, line, sizeof line);
  diag_text_put(&t, "]");
  return flush();
}

// ---- The command table ----------------------------------------------------

namespace {
// Binds the name a client sends to the function that answers it. Handlers share one signature: the
// request id to echo and the request text to take parameters from.
struct Command {
  const char* name;
  DebugHandler handler;
};
// Searched from the top, so the first of two equal names would win. Several names can share a
// handler: dump_ram runs the same code as read_ram, and wtrace_arm the same as wtrace_add. The
// null row at the end stops the search, so new commands belong above it.
const Command s_commands[] = {
    {"phase_profile", handle_phase_profile},
    {"phase_hot", handle_phase_hot},
    {"ping", handle_ping},
    {"stack_profile", handle_stack_profile},
    {"ce_profile", handle_ce_profile},
    {"frame", handle_frame},
    {"frame_fingerprint", handle_frame_fingerprint},
    {"record_frame", handle_record_frame},
    {"record_frame_dump", handle_record_frame_dump},
    {"record_reads_dump", handle_record_reads_dump},
    {"turbo", handle_turbo},
    {"turbo_state", handle_turbo_state},
    {"pause", handle_pause},
    {"continue", handle_continue},
    {"step", handle_step},
    {"run_to_frame", handle_run_to_frame},
    {"dirty_break_range", handle_dirty_break_range},
    {"dirty_break_clear", handle_dirty_break_clear},
    {"dirty_break_state", handle_dirty_break_state},
    {"quit", handle_quit},
    {"quit_graceful", handle_quit_graceful},
    {"freeze_check", handle_freeze_check},
    {"game_speed", handle_game_speed},
    {"frame_pacing", handle_frame_pacing},
    {"audio_buffer", handle_audio_buffer},
    {"frame_gate", handle_frame_gate},
    {"game_options", handle_game_options},
    {"history", handle_history},
    {"get_frame", handle_get_frame},
    {"frame_range", handle_frame_range},
    {"first_failure", handle_first_failure},
    {"read_frame_ram", handle_read_frame_ram},
    {"set_snapshot", handle_set_snapshot},
    {"get_snapshots", handle_get_snapshots},
    {"set_input", handle_set_input},
    {"press", handle_press},
    {"clear_input", handle_clear_input},
    {"input_route_clear", handle_input_route_clear},
    {"input_route_append", handle_input_route_append},
    {"input_route_start", handle_input_route_start},
    {"input_route_stop", handle_input_route_stop},
    {"input_route_status", handle_input_route_status},
    {"pad_status", handle_pad_status},
    {"get_registers", handle_get_registers},
    {"savestate", handle_savestate},
    {"savestate_status", handle_savestate_status},
    {"cpu_clock", handle_cpu_clock},
    {"vblank_scale", handle_vblank_scale},
    {"read_ram", handle_read_ram},
    {"dump_ram", handle_read_ram},
    {"write_ram", handle_write_ram},
    {"fill_ram", handle_fill_ram},
    {"write_mem", handle_write_mem},
    {"mem_words", handle_mem_words},
    {"ram_dump_file", handle_ram_dump_file},
    {"synth_recurse", handle_synth_recurse},
    {"frame_timeseries", handle_frame_timeseries},
    {"screenshot", handle_screenshot},
    {"screenshot_file", handle_screenshot_file},
    {"screenshot_hires", handle_screenshot_hires},
    {"wide_shot", handle_wide_shot},
    {"wide_full", handle_wide_full},
    {"dump_buffer", handle_dump_buffer},
    {"present_shot", handle_present_shot},
    {"present_shot_seq", handle_present_shot_seq},
    {"screenshot_present", handle_screenshot_present},
    {"screenshot_present_status", handle_screenshot_present_status},
    {"display_ring_stats", handle_display_ring_stats},
    {"display_ring_get", handle_display_ring_get},
    {"display_ring_aux", handle_display_ring_aux},
    {"vram_peek", handle_vram_peek},
    {"gl_fbo_peek", handle_gl_fbo_peek},
    {"gl_vram_diff", handle_gl_vram_diff},
    {"present_ring", handle_present_ring},
    {"gl_present_ring", handle_gl_present_ring},
    {"gl_coh_ring", handle_gl_coh_ring},
    // GPU and GTE
    {"gpu_state", handle_gpu_state},
    {"gpu_opcodes", handle_gpu_opcodes},
    {"gpu_ring_stats", handle_gpu_ring_stats},
    {"gpu_frame_dump", handle_gpu_frame_dump},
    {"gp1_dump", handle_gp1_dump},
    {"capture_quads", handle_capture_quads},
    {"get_quads", handle_get_quads},
    {"gte_state", handle_gte_state},
    {"gte_ring_dump", handle_gte_ring_dump},
    {"gte_intpl_dump", handle_gte_intpl_dump},
    {"gte_frame_stats", handle_gte_frame_stats},
    {"gte_latch_dump", handle_gte_latch_dump},
    {"geom_correction", handle_geom_correction},
    {"pgxp", handle_pgxp},
    {"scanline", handle_scanline},
    {"interp_dump", handle_interp_dump},
    {"guest_overlays", handle_guest_overlays},
    // CD-ROM and DMA
    {"cdrom_state", handle_cdrom_state},
    {"cdrom_sector_dump", handle_cdrom_sector_dump},
    {"cdrom_sector_history", handle_cdrom_sector_history},
    {"cdrom_sector_history_clear", handle_cdrom_sector_history_clear},
    {"cdrom_command_history", handle_cdrom_command_history},
    {"cdrom_command_history_clear", handle_cdrom_command_history_clear},
    {"cdrom_trace_dump", handle_cdrom_trace_dump},
    {"cdrom_trace_clear", handle_cdrom_trace_clear},
    {"cdrom_timing", handle_cdrom_timing},
    {"cdrom_timing_dump", handle_cdrom_timing_dump},
    {"cdrom_bursts", handle_cdrom_bursts},
    {"cdrom_instant_rate", handle_cdrom_instant_rate},
    {"cd_overwrite", handle_cd_overwrite},
    {"cd_read_log", handle_cd_read_log},
    {"warm_cd_route", handle_warm_cd_route},
    {"fast_loads", handle_fast_loads},
    {"dma_state", handle_dma_state},
    {"dma_trace_dump", handle_dma_trace_dump},
    {"dma_trace_clear", handle_dma_trace_clear},
    {"dma_cdrom_history", handle_dma_cdrom_history},
    // MDEC, SPU and audio
    {"mdec_state", handle_mdec_state},
    {"mdec_trace", handle_mdec_trace},
    {"mdec_trace_clear", handle_mdec_trace_clear},
    {"fmv_state", handle_fmv_state},
    {"spu_status", handle_spu_status},
    {"spu_voices", handle_spu_voices},
    {"spu_ram", handle_spu_ram},
    {"spu_events", handle_spu_events},
    {"spu_events_reset", handle_spu_events_reset},
    {"audio_events", handle_audio_events},
    {"audio_wav", handle_audio_wav},
    {"audio_stats", handle_audio_stats},
    // Widescreen
    {"ws_aspect", handle_ws_aspect},
    {"ws_margin", handle_ws_margin},
    {"ws_hud_mode", handle_ws_hud_mode},
    {"ws_nw", handle_ws_nw},
    {"ws_aspect_cone_site", handle_ws_aspect_cone_site},
    {"ws_dome", handle_ws_dome},
    {"ws_dome_probe", handle_ws_dome_probe},
    {"ws_far_threshold", handle_ws_far_threshold},
    {"ws_dbg_stretch", handle_ws_dbg_stretch},
    {"ws_backdrop_stretch", handle_ws_backdrop_stretch},
    {"ws_backdrop_margin", handle_ws_backdrop_margin},
    {"ws_census", handle_ws_census},
    {"ws_ui_groups", handle_ws_ui_groups},
    {"ws_backdrop_ring", handle_ws_backdrop_ring},
    {"qor6_freshfix", handle_qor6_freshfix},
    {"pad_probe", handle_pad_probe},
    {"menu_state", handle_menu_state},
    {"menu_click", handle_menu_click},
    {"menu_move", handle_menu_move},
    {"menu_key", handle_menu_key},
    {"menu_settings_save", handle_menu_settings_save},
    {"osd_toast", handle_osd_toast},
    {"savestate_menu_state", handle_savestate_menu_state},
    {"rewind_state", handle_rewind_state},
    {"gl_wide_fast", handle_gl_wide_fast},
    {"gl_ws_ablate", handle_gl_ws_ablate},
    {"gl_interp", handle_gl_interp},
    {"turbo_loads", handle_turbo_loads},
    {"turbo_audio_sink", handle_turbo_audio_sink},
    {"poke_code", handle_poke_code},
    {"timers_state", handle_timers_state},
    {"bios_info", handle_bios_info},
    {"xlate", handle_xlate},
    {"irq_state", handle_irq_state},
    // Event, latency, parity, device, card, serial-port and write-trace diagnostics
    {"event_ring_clear", handle_event_ring_clear},
    {"event_ring_tail", handle_event_ring_tail},
    {"event_ring_dump", handle_event_ring_dump},
    {"latency", handle_latency},
    {"frame_perf", handle_frame_perf},
    {"vk_perf", handle_vk_perf},
    {"starv_ring", handle_starv_ring},
    {"parity_ctl", handle_parity_ctl},
    {"parity_dump", handle_parity_dump},
    {"devtrace_ctl", handle_devtrace_ctl},
    {"devtrace_dump", handle_devtrace_dump},
    {"mc_status", handle_mc_status},
    {"card_buffer_dump", handle_card_buffer_dump},
    {"card_read_summary", handle_card_read_summary},
    {"card_read_summary_reset", handle_card_read_summary_reset},
    {"card_data_writes", handle_card_data_writes},
    {"card_data_writes_reset", handle_card_data_writes_reset},
    {"card_txn_dump", handle_card_txn_dump},
    {"card_handoff", handle_card_handoff},
    {"card_trace_dump", handle_card_trace_dump},
    {"card_mgr_trace", handle_card_mgr_trace},
    {"card_mgr_clear", handle_card_mgr_clear},
    {"sio_state", handle_sio_state},
    {"sio_trace", handle_sio_trace},
    {"sio_trace_window", handle_sio_trace_window},
    {"sio_irq_dump", handle_sio_irq_dump},
    {"sio_irq_window", handle_sio_irq_window},
    {"sio_ctrl_reg_trace", handle_sio_ctrl_reg_trace},
    {"sio_ctrl_reg_window", handle_sio_ctrl_reg_window},
    {"sio_ctrl_reg_clear", handle_sio_ctrl_reg_clear},
    {"sio_pc_trace", handle_sio_pc_trace},
    {"sio_pc_window", handle_sio_pc_window},
    {"chain_trace", handle_chain_trace},
    {"pace_state", handle_pace_state},
    {"sio_burst_stats", handle_sio_burst_stats},
    {"sio_arm_audit", handle_sio_arm_audit},
    {"imask_trace", handle_imask_trace},
    {"evcb_walk_stats", handle_evcb_walk_stats},
    {"evcb_walk_dump", handle_evcb_walk_dump},
    {"evcb_snapshot", handle_evcb_snapshot},
    {"wtrace_arm", handle_wtrace_add},
    {"wtrace_add", handle_wtrace_add},
    {"wtrace_disarm", handle_wtrace_del},
    {"wtrace_del", handle_wtrace_del},
    {"wtrace_disarm_all", handle_wtrace_disarm_all},
    {"wtrace_range", handle_wtrace_range},
    {"wtrace_ranges", handle_wtrace_ranges},
    {"wtrace_reset", handle_wtrace_clear},
    {"wtrace_clear", handle_wtrace_clear},
    {"wtrace_stats", handle_wtrace_stats},
    {"wtrace_dump", handle_wtrace_dump},
    {"wtrace_boot_dump", handle_wtrace_boot_dump},
    {"wtrace_boot_summary", handle_wtrace_boot_summary},
    {"wtrace_boot_stats", handle_wtrace_boot_stats},
    {"wtrace_boot_reset", handle_wtrace_boot_clear},
    {"wtrace_all_dump", handle_wtrace_all_dump},
    {"wtrace_all_stats", handle_wtrace_all_stats},
    {"wtrace_all_reset", handle_wtrace_all_reset},
    {"wtrace_trans_dump", handle_wtrace_trans_dump},
    {"wtrace_trans_stats", handle_wtrace_trans_stats},
    {"wtrace_trans_reset", handle_wtrace_trans_reset},
    {"rtrace_arm", handle_rtrace_arm},
    {"rtrace_ranges", handle_rtrace_ranges},
    {"rtrace_stats", handle_rtrace_stats},
    {"rtrace_dump", handle_rtrace_dump},
    {"rtrace_clear", handle_rtrace_clear},
    {"mmio_dump", handle_mmio_dump},
    {"mmio_clear", handle_mmio_clear},
    {"watch", handle_watch},
    {"unwatch", handle_unwatch},
    {"capture_freeze", handle_capture_freeze},
    {"fntrace_arm", handle_fntrace_arm},
    {"fntrace_arm_clear", handle_fntrace_arm_clear},
    {"fntrace_armed", handle_fntrace_armed},
    {"fntrace_clear", handle_fntrace_clear},
    {"fntrace_dump", handle_fntrace_dump},
    {"fn_filter", handle_fn_filter},
    {"fn_disable", handle_fn_disable},
    {"fn_clear", handle_fn_clear},
    {"fn_stats", handle_fn_stats},
    {"fn_entry_dump", handle_fn_entry_dump},
    {"fn_exit_dump", handle_fn_exit_dump},
    {"fn_entry_tail", handle_fn_entry_tail},
    {"dispatch_tail", handle_dispatch_tail},
    {"dispatch_check", handle_dispatch_check},
    {"dispatch_stats", handle_dispatch_stats},
    {"call_focus_dump", handle_call_focus_dump},
    {"call_focus_stats", handle_call_focus_stats},
    {"call_focus_reset", handle_call_focus_reset},
    {"sreg_trace_stats", handle_sreg_trace_stats},
    {"sreg_trace_clear", handle_sreg_trace_clear},
    {"sreg_trace_dump", handle_sreg_trace_dump},
    {"sreg_trace_find", handle_sreg_trace_find},
    {"thread_trace", handle_thread_trace},
    {"thread_trace_clear", handle_thread_trace_clear},
    {"thread_ctx_ring", handle_thread_ctx_ring},
    {"restore_trace", handle_restore_trace},
    {"restore_trace_window", handle_restore_trace_window},
    {"restore_trace_clear", handle_restore_trace_clear},
    // End of the diagnostics block
    {"dirty_ram_stats", handle_dirty_ram_stats},
    {"dirty_ram_unsupported", handle_dirty_ram_unsupported},
    {"dirty_insn_gate", handle_dirty_insn_gate},
    {"insn_freeze", handle_insn_freeze},
    {"insn_freeze_status", handle_insn_freeze_status},
    {"insn_freeze_target", handle_insn_freeze_target},
    {"insn_freeze_snapshot", handle_insn_freeze_snapshot},
    {"ra_load_watch", handle_ra_load_watch},
    {"s3_smear_watch", handle_s3_smear_watch},
    {"hle_dump", handle_hle_dump},
    {"bioscall_dump", handle_bioscall_dump},
    {"unknown_dispatch_log", handle_unknown_dispatch_log},
    {"pc_probe_arm", handle_pc_probe_arm},
    {"pc_probe_dump", handle_pc_probe_dump},
    {"pc_probe_clear", handle_pc_probe_clear},
    {"cyc_watch", handle_cyc_watch},
    {"cyc_watch_dump", handle_cyc_watch_dump},
    {"cyc_watch_clear", handle_cyc_watch_clear},
    {"probe_trace", handle_probe_trace},
    {"probe_clear", handle_probe_clear},
    {"d44_ring", handle_d44_ring},
    {"irqctx_ring", handle_irqctx_ring},
    {"sp_ring", handle_sp_ring},
    {"disp_ring", handle_disp_ring},
    {"callret_watch", handle_callret_watch},
    {"overlay_dump", handle_overlay_dump},
    {"load_transitions", handle_load_transitions},
    {"overlay_rescan", handle_overlay_rescan},
    {"overlay_native_on", handle_overlay_native_on},
    {"overlay_native_off", handle_overlay_native_off},
    {"overlay_native_event_granularity", handle_overlay_native_event_granularity},
    {"overlay_irq_suppress_on", handle_overlay_irq_suppress_on},
    {"overlay_irq_suppress_off", handle_overlay_irq_suppress_off},
    {"overlay_irq_ratelimit", handle_overlay_irq_ratelimit},
    // Accelerator, counter and history reports
    {"pad_devices", handle_pad_devices},
    {"input_lag", handle_input_lag},
    {"savestate_input_trace", handle_savestate_input_trace},
    {"unaligned_stats", handle_unaligned_stats},
    {"cycles_to_next_event", handle_cycles_to_next_event},
    {"vblank_rate", handle_vblank_rate},
    {"a0_history", handle_a0_history},
    {"c0_history", handle_c0_history},
    {"kernel_bless", handle_kernel_bless},
    {"idle_skip", handle_idle_skip},
    {"vsync_query_hle", handle_vsync_query_hle},
    {"data_shards", handle_data_shards},
    {"overlay_loader_status", handle_overlay_loader_status},
    {"overlay_candidates", handle_overlay_candidates},
    {"overlay_native_block", handle_overlay_native_block},
    {"overlay_native_ring", handle_overlay_native_ring},
    {"overlay_diff_on", handle_overlay_diff_on},
    {"overlay_diff_off", handle_overlay_diff_off},
    {"overlay_shadow_dump", handle_overlay_shadow_dump},
    {"overlay_shadow_detail", handle_overlay_shadow_detail},
    {"overlay_fp_dump", handle_overlay_fp_dump},
    {"overlay_capture_dump", handle_overlay_capture_dump},
    {"overlay_cps_probe", handle_overlay_cps_probe},
    {"autocompile_run", handle_autocompile_run},
    {"autocompile_status", handle_autocompile_status},
    {"dirty_block_log", handle_dirty_block_log},
    {"dirty_flow_log", handle_dirty_flow_log},
    {"dirty_insn_log", handle_dirty_insn_log},
    {"dirty_block_dump_file", handle_dirty_block_dump_file},
    {"dirty_insn_dump_file", handle_dirty_insn_dump_file},
    {"xprobe_watch", handle_xprobe_watch},
    {"xprobe_arm", handle_xprobe_arm},
    {"xprobe", handle_xprobe},
    {"lockstep", handle_lockstep},
    {"lockstep_func", handle_lockstep_func},
    {nullptr, nullptr},
};
}  // namespace

// Finds the handler by an exact, case-sensitive comparison and returns null for an unknown name.
// The linear scan runs once per lookup, which is cheap next to handling a request.
DebugHandler debug_commands_find(const char* name) {
  for (const Command* c = s_commands; c->name; ++c)
    if (std::strcmp(c->name, name) == 0) return c->handler;
  return nullptr;
}

}  // extern "C"

// ---- Frame-history queries ------------------------------------------------

extern "C" {

namespace {
// Smallest frame number the ring can still hold: 0 until it has filled, then count minus 36,000,
// so 36,010 frames give 10. A frame at or above it can still be missing if it was skipped in quiet
// mode.
uint64_t history_oldest() { return s_history_count > DEBUG_HISTORY_FRAMES ? s_history_count - DEBUG_HISTORY_FRAMES : 0; }
}  // namespace

// Newest is 0 both for an empty history and for one that holds just frame 0; the count tells them
// apart.
void handle_history(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                        static_cast<unsigned long long>(s_history_count),
                        static_cast<unsigned long long>(history_oldest()),
                        static_cast<unsigned long long>(s_history_count ? s_history_count - 1 : 0));
}

void handle_get_frame(int id, const char* req) {
  // Read as an int, with -1 standing for a missing parameter, so negative numbers are refused with
  // the same message.
  const int f = json_get_int(req, "frame", -1);
  if (f < 0) return send_err(id, "missing frame");
  const uint64_t n = static_cast<uint64_t>(f);
  // The two errors differ in meaning: this one is for a number outside the range of the ring, the
  // next for one inside the range whose slot holds another frame, as after quiet mode.
  if (!s_frame_history || n < history_oldest() || n >= s_history_count) return send_err(id, "frame not in buffer");
  const FrameHistoryEntry* e = debug_history_entry(n);
  if (!e) return send_err(id, "frame record mismatch");
  char buf[8192];
  int pos = std::snprintf(
      buf, sizeof buf,
      "{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
      "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"display\":{\"x\":%d,"
      "\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
      "\"dispatch_count\":%u,\"total_dispatches\":%llu,\"last_func\":\"%s\",\"gpr\":[",
      id, e->frame, e->verify, e->diff_count, e->sr, e->cause, e->epc, e->i_stat, e->i_mask, e->disp_x, e->disp_y,
      e->disp_w, e->disp_h, e->disp_off, e->pad, e->sio_stat, e->sio_ctrl, e->dispatch_count,
      static_cast<unsigned long long>(e->total_dispatches), e->last_func);
  // The 32 general registers in numeric order, so the array index is the register number. They
  // take about 13 characters each, 416 in all, which the 8 KB buffer holds after the header.
  for (int i = 0; i < 32; ++i)
    pos += std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos), "%s\"0x%08X\"", i ? "," : "", e->gpr[i]);
  std::snprintf(buf + pos, sizeof buf - static_cast<size_t>(pos), "]}");
  debug_server_send_line(buf);
}

// Returns a short form of consecutive frames, both ends included. A frame without a record becomes
// an entry with available false, so the array has one element for each requested frame.
void handle_frame_range(int id, const char* req) {
  const int start = json_get_int(req, "start", -1), end = json_get_int(req, "end", -1);
  if (start < 0 || end < 0) return send_err(id, "missing start/end");
  // Start 10 to end 209 is refused.
  if (end - start >= 199) return send_err(id, "max 200 frames per request");
  // Gives each of the at most 199 entries more than 250 bytes, while the longest is below 100
  // characters, so pos cannot run past the end.
  const size_t cap = 51456;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "alloc failed");
  size_t pos = static_cast<size_t>(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"frames\":[", id));
  // An end below the start passes the checks above and gives an empty array.
  for (int f = start; f <= end; ++f) {
    const FrameHistoryEntry* e = debug_history_entry(static_cast<uint64_t>(f));
    if (e)
      pos += static_cast<size_t>(std::snprintf(buf + pos, cap - pos,
                                               "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}",
                                               f > start ? "," : "", e->frame, e->verify, e->sr, e->i_stat, e->pad));
    else
      pos += static_cast<size_t>(
          std::snprintf(buf + pos, cap - pos, "%s{\"frame\":%d,\"available\":false}", f > start ? "," : "", f));
  }
  std::snprintf(buf + pos, cap - pos, "]}");
  send_owned(buf);
}

// Like frame_range but with shorter keys and more fields, meant for plotting. A frame without a
// record is null, so element i always belongs to frame start + i.
void handle_frame_timeseries(int id, const char* req) {
  const int start = json_get_int(req, "start", -1), end = json_get_int(req, "end", -1);
  if (start < 0 || end < 0) return send_err(id, "missing start/end");
  if (end - start >= 199) return send_err(id, "max 200 frames per request");
  // About 320 bytes for each of at most 199 entries, well above the longest one.
  const size_t cap = 64256;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "alloc failed");
  size_t pos = static_cast<size_t>(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"ts\":[", id));
  for (int f = start; f <= end; ++f) {
    const FrameHistoryEntry* e = debug_history_entry(static_cast<uint64_t>(f));
    const char* sep = f > start ? "," : "";
    if (e)
      pos += static_cast<size_t>(std::snprintf(
          buf + pos, cap - pos,
          "%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
          sep, e->frame, e->verify, e->sr, e->i_stat, e->i_mask, e->pad, e->dispatch_count));
    else
      pos += static_cast<size_t>(std::snprintf(buf + pos, cap - pos, "%snull", sep));
  }
  std::snprintf(buf + pos, cap - pos, "]}");
  send_owned(buf);
}

// Searches from the oldest kept frame to the newest for the first one whose verify field is 0.
// Frames stored with -1 were not compared and do not match. A frame of -1 in the reply means that
// no failure was found, and is not an error.
void handle_first_failure(int id, const char*) {
  for (uint64_t n = history_oldest(); n < s_history_count; ++n) {
    const FrameHistoryEntry* e = debug_history_entry(n);
    if (e && e->verify == 0)
      return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, e->frame, e->diff_count);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

// Reads bytes of guest memory as they were at the end of a past frame. Only memory that a snapshot
// slot covered at that time is available, so set_snapshot has to come before the frame of
// interest.
void handle_read_frame_ram(int id, const char* req) {
  const int f = json_get_int(req, "frame", -1);
  if (f < 0) return send_err(id, "missing frame");
  if (!s_frame_history) return send_err(id, "ring buffer not allocated");
  uint32_t addr = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  // A length that is too large is shortened to the size of one snapshot and not refused; the reply
  // gives the length used.
  const int len = clampi(json_get_int(req, "len", 1), 1, DEBUG_SNAPSHOT_BYTES);
  const uint64_t n = static_cast<uint64_t>(f);
  if (n < history_oldest() || n >= s_history_count) return send_err(id, "frame not in buffer");
  const FrameHistoryEntry* e = debug_history_entry(n);
  int slot = -1;
  // The whole range must lie within one slot; a range across two adjacent snapshots is refused.
  // The sums are 64 bits wide, so an address near 0xFFFFFFFF cannot wrap round and match.
  // Addresses are compared as plain numbers: 0x00010000 does not match a snapshot at 0x80010000. A
  // missing record leaves slot at -1 and ends in the same error.
  for (int s = 0; e && s < DEBUG_SNAPSHOT_SLOTS && slot < 0; ++s) {
    const uint64_t a = e->snap_addr[s];
    if (a && a <= addr && static_cast<uint64_t>(addr) + static_cast<uint64_t>(len) <= a + DEBUG_SNAPSHOT_BYTES) slot = s;
  }
  if (slot < 0) return send_err(id, "address not in any snapshot region for this frame");
  // Two hex digits per byte and the terminator, sized for the largest length the clamp allows.
  char hex[2 * DEBUG_SNAPSHOT_BYTES + 1];
  // Distance from the start of the snapshot: with a base of 0x80010000, address 0x80010010 is byte
  // 16.
  const uint8_t* p = e->snap[slot] + (addr - e->snap_addr[slot]);
  for (int i = 0; i < len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", p[i]);
  hex[2 * len] = '\0';
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id, f, addr,
                        len, hex);
}

// Points a slot at a guest address. It takes effect with the next recorded frame; frames already
// stored keep their own address and bytes. Address 0 switches the slot off.
void handle_set_snapshot(int id, const char* req) {
  const int slot = json_get_int(req, "slot", -1);
  if (slot < 0 || slot >= DEBUG_SNAPSHOT_SLOTS) return send_err(id, "invalid slot (0-3)");
  uint32_t addr = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  s_snapshot_addrs[slot] = addr;
  s_snapshot_active[slot] = addr != 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

// The format spells out four slots by hand, as does the text of the slot error in set_snapshot, so
// both have to be edited if DEBUG_SNAPSHOT_SLOTS changes.
void handle_get_snapshots(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":1,\"addr\":\"0x%08X\","
      "\"active\":%d},{\"slot\":2,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":3,\"addr\":\"0x%08X\",\"active\":%d}]}",
      id, s_snapshot_addrs[0], s_snapshot_active[0], s_snapshot_addrs[1], s_snapshot_active[1], s_snapshot_addrs[2],
      s_snapshot_active[2], s_snapshot_addrs[3], s_snapshot_active[3]);
}

}  // extern "C"
