// An observer linked into a test build of the product (the same entry,
// generated sources and stand-in as the product, linked with
// --wrap=sdl_vblank_present, --wrap=spu_render, --wrap=psx_scheduler_run,
// --wrap=psx_check_interrupts, --wrap=psx_dispatch, --wrap=savestate_poll,
// --wrap=psx_frontend_on_savestate_loaded, --wrap=sio_set_pad_state_slot,
// --wrap=psx_netplay_stage_local and --wrap=psx_netplay_load_stall_timeout_ms).
// Without any TW_PROBE_* switch the product runs as it would. Switches (read
// once):
//   TW_PROBE_FRAMES=N, TW_PROBE_REPORT=PATH  after N frames write the report
//     (key=value lines: frames, the VRAM CRC-32, the SPU output CRC-32, frame
//     count and energy, the demo's status words, the overlay loader's counters and
//     the background-compile command; with PSX_OVERLAY_FP_LOG the fingerprint
//     records go to overlay_fp.json in the working folder), the boot ROM's character
//     output beside it (".tty") and the shown picture as a PPM (".ppm"), then
//     end the guest run the way a finished game does (the scheduler returns
//     and the product's normal end runs).
//   TW_PROBE_PADS=1  pad 1 follows a script of guest time (frames of guest
//     cycles since boot, set at each vblank), not the keyboard: right for 40
//     frames, down for 40, left, up, then nothing for 40, over and over. A
//     loaded state meets the same buttons at the same guest frame.
//   TW_PROBE_LOG=PATH  what the switches below did, one line per event.
//   TW_PROBE_TICK_DIGESTS=1  also logs "tick F <digest>" at every vblank (two
//     netplay peers compare their machines frame by frame), and in a netplay
//     match "core T <netplay core digest>" after it, T the simulation tick
//     the frame ends: a rollback replays ticks, so a tick may be recorded
//     more than once and its last record is the machine both peers kept. A
//     frame a live realign abandons (the driver drops it, and runs the tick
//     again from the realign's snapshot) records no core digest.
//   TW_PROBE_NET_PADS=1  in a netplay match the pad each peer stages follows
//     a script of the netplay tick (seat 1's runs 100 ticks behind seat 0's):
//     right, down, left, up for 40 ticks each, then nothing for 40.
//   TW_PROBE_NET_START=T  in a netplay match seat 0 stages Start held for
//     the ten netplay ticks from T (the other seats' pads are left alone).
//   TW_PROBE_SAVES=F[+C][W],...  save points: a save is requested C cycles (0
//     if not given) after the vblank that ends probe frame F, at the first
//     interrupt check or dispatch (a handler's entry too) that comes then and
//     meets the wish W, if one is given: h inside an exception handler, r
//     while the CD-ROM reads, d during CD-ROM DMA, k in kernel code (low RAM
//     or ROM), m within a frame of an MDEC colour decode; its context goes to the log. Once served, TW_PROBE_LEG (default 8) frames
//     are run recording a digest of the machine at each vblank, the state is
//     loaded and the same number of frames run again, recording again. Then
//     the next save point (at once when its frame has passed).
//   TW_PROBE_PATH=slot|raw  the save and load go through save slot 0 (the
//     player's request and the product's poll), or through the in-memory
//     path: a raw container taken at the poll into a snapshot ring, loaded
//     back as an in-memory state through the product's poll.
//   TW_PROBE_LOAD_AT=F  after frame F, load slot 0 as the player does, then
//     record TW_PROBE_LEG digests (a slot written by an earlier run).
//   TW_PROBE_REWIND_AT=F  at frame F opens the rewind strip (rewind on:
//     PSX_REWIND=1), steps back two captures and loads that one, as the
//     player does; logs "rewind frame=F count=N tick=T demo_frames=D", then
//     "rewound frame=F pc=P demo_frames=D" when the load is in.
//   TW_PROBE_POKE=ADDR:VALUE@F  writes the 32-bit VALUE at guest RAM ADDR at
//     the vblank of frame F.
//   TW_PROBE_NET_POKE=ADDR:BYTE@T  in a netplay match, changes the one byte at
//     guest RAM ADDR to BYTE once, at the vblank that ends simulation tick T
//     before its digest is taken, never while a rollback re-simulates: a
//     fork of this peer that no input explains. Logs "netpoke ADDR=BYTE
//     sim=T".
//   TW_PROBE_NET_REALIGN=T[+C]  in a rollback match, at the vblank that ends
//     simulation tick T (never while re-simulating) this peer alone realigns
//     its live run to its newest snapshot before T, once. Logs "netrealign
//     sim=T to=S". With +C the realign is queued C guest cycles after that
//     vblank instead, at the first interrupt check then (inside a frame
//     whose tick was already admitted, as when a peer's message arrives
//     while a frame runs), and the safe-point polls are asked for at once;
//     the line then ends " frame=M", M the tick that frame runs.
//   TW_PROBE_SC_POKE=ADDR:VALUE@N  writes the 32-bit VALUE at guest RAM ADDR
//     right after the Nth self-check restore of the run (that one only).
//   TW_PROBE_FATAL=F  halts the run as a fatal error at frame F.
//   TW_PROBE_ASPECT=NUM:DEN@F  at the vblank of frame F asks for a fixed
//     display aspect as a widescreen mod does.
//   TW_PROBE_NET_SAVE=F:S, TW_PROBE_NET_LOAD=F:S  in a netplay match, at the
//     vblank of frame F ask for a save (load) of slot S as the save-state
//     menu does during netplay; logs "netsave frame=F sim=T answer=A" (or
//     "netload ..."); every state load that comes in while netplay runs
//     logs "netloaded frame=F sim=T".
//   TW_PROBE_NET_LOAD_STALL_MS=N  a load barrier ends the match after N ms
//     of waiting instead of the product's 90 s (a test of that end need not
//     wait it out).
//   TW_PROBE_DUMP=1  the report also leaves guest RAM (".ram", 2 MiB) and
//     VRAM (".vram", 1 MiB, pixels low byte first) beside it.
// In a rollback match the log also times the episodes (links with --wrap
// of the C++ names of vnet_rb_begin_episode and vnet_session_send_rb_sync):
// "rbtime begin epoch=E from_peer=F us=T" when this peer begins or follows
// one, and "rbtime commit epoch=E us=T" / "rbtime abort epoch=E us=T" at
// the first COMMIT or ABORT it sends for that epoch; T is the monotonic
// clock in microseconds, so two peers on one machine share it.
// Beside the report goes the text translation's "todo" report (".todo":
// the captured records without a table entry, as JSON).
// The report also carries the widescreen engine's state (ws_* lines).
//
// Log lines: "play frame=F" once the demo reaches its frame loop (stage 6,
// where it reads the pads), "request K frame=F cycle=C exc=E depth=D pc=P kernel=K cd=R
// dma=M mdec=X" (the moment the request was made), "saved K frame=F
// pc=P" and "loaded K frame=F pc=P", each followed by "at K <digest>" for the
// machine at that point, and "S K I <digest>" / "L K I <digest>" for the
// I-th vblank after the save and after the load. A digest is 17 hex CRC-32s:
// RAM, scratchpad, VRAM, SPU RAM, CPU record, interrupt controller, root
// counters, cycle count, GPU, SPU, CD-ROM, DMA, SIO, MDEC, pads, instruction
// cache tags, dirty-RAM bitmap.
//
// State: the switches, the frame count, the SPU output CRC and energy, the
// jump buffer of the wrapped scheduler run, the CPU record the scheduler
// runs, the save-point script's position, the snapshot ring and the epoch
// of the last COMMIT or ABORT timed.
#include <cstdarg>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/gte/gte.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/psx_scheduler.h"
#include "core/machine/timers.h"
#include "core/machine/traps.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/dma/dma.h"
#include "devices/cdrom/mdec.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/widescreen/gpu_ws.h"
#include "mods/text_xlate.h"
#include "net/rollback/vnet_rollback.h"
#include "net/session/vnet_session.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb.h"
#include "host/startup/front_calls.h"
#include "host/hooks/netplay_calls.h"
#include "host/frame/present_hooks.h"
#include "host/session/psx_machine.h"
#include "host/frame/video_menu_state.h"
#include "runcode/code_provider.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_autocapture.h"
#include "runcode/overlay_loader.h"
#include "ui/boot_state.h"
#include "ui/psx_rewind.h"
#include "ui/rbe_snap_ring.h"
#include "ui/savestate.h"
#include "ui/savestate_hooks.h"

extern "C" {
void __real_sdl_vblank_present(void);
void __real_spu_render(int16_t* out, int n);
void __real_psx_scheduler_run(CPUState* cpu);
void __real_psx_check_interrupts(CPUState* cpu);
void __real_psx_dispatch(CPUState* cpu, uint32_t pc);
void __real_savestate_poll(CPUState* cpu, uint32_t resume_pc);
void __real_psx_frontend_on_savestate_loaded(void);
void __real_sio_set_pad_state_slot(int32_t pad, uint16_t buttons);
void __real_psx_netplay_stage_local(const PsxNetPad* pad);
int __real_psx_netplay_load_stall_timeout_ms(void);
void __real__Z21vnet_rb_begin_episodeP12VNetRollbackPK19VNetRollbackEpisode(VNetRollback* rb, const VNetRollbackEpisode* episode);
int __real__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(VNetSession* s, uint32_t epoch, uint32_t v1, uint32_t v2, uint32_t v3,
                                     uint8_t seat, uint8_t op, uint8_t flags);
}

namespace {

constexpr uint32_t kDemoStatus = 0x801FF000u;  // the demo's status block
constexpr int kDemoStatusWords = 17;
constexpr uint32_t kTtyMagic = 0x8000F000u;    // the boot ROM's character ring
constexpr uint32_t kTtySize = 0xFF0u;

bool s_read = false;
long s_target = 0;
std::string s_report;
long s_frames = 0;
uint32_t s_spu_crc = 0xFFFFFFFFu;
uint64_t s_spu_frames = 0;
uint64_t s_spu_energy = 0;
std::jmp_buf s_end;
bool s_in_run = false;
CPUState* s_cpu = nullptr;

bool s_pads = false;
bool s_tick_digests = false;
bool s_net_pads = false;
long s_net_start = -1;
std::FILE* s_log = nullptr;
struct SavePoint {
  long frame;
  uint64_t cycles;
  char wish;  // 0 for none
};
std::vector<SavePoint> s_points;
int s_leg_frames = 8;
bool s_raw = false;
long s_load_at = -1;
long s_poke_frame = -1;
uint32_t s_poke_addr = 0, s_poke_value = 0;
long s_net_poke_tick = -1;  // TW_PROBE_NET_POKE (-1 none or done)
long s_net_realign_tick = -1;  // TW_PROBE_NET_REALIGN (-1 none or done)
uint64_t s_net_realign_cycles = 0;  // its +C (0: at the vblank)
uint64_t s_net_realign_at = 0;      // armed: the cycle from which it is queued (0 none)
long s_net_realign_from = -1;       // armed: its T
uint32_t s_net_poke_addr = 0, s_net_poke_byte = 0;
long s_sc_poke_at = -1, s_sc_restores = 0;
uint32_t s_sc_poke_addr = 0, s_sc_poke_value = 0;
long s_fatal_frame = -1;
long s_rewind_at = -1;
bool s_play_logged = false;
long s_aspect_frame = -1;  // TW_PROBE_ASPECT
unsigned s_aspect_num = 4, s_aspect_den = 3;
bool s_rewind_asked = false;

// The save-point script.
enum class Phase { kIdle, kArmed, kRequested, kSaved, kLoadRequested, kLoaded, kDone };
Phase s_phase = Phase::kIdle;
size_t s_point = 0;           // the save point being run
uint64_t s_request_cycle = 0;  // armed: the request is made from this cycle on
int s_leg = 0;                 // digests recorded in the current leg
bool s_raw_save_wanted = false;
RbeSnapRing* s_ring = nullptr;
bool s_slot_load_armed = false;  // TW_PROBE_LOAD_AT: a load without a save of this run
bool s_dump = false;             // TW_PROBE_DUMP
long s_net_save_at = -1, s_net_load_at = -1;  // TW_PROBE_NET_SAVE / _LOAD
long s_net_load_stall_ms = -1;                // TW_PROBE_NET_LOAD_STALL_MS
int s_net_save_slot = 0, s_net_load_slot = 0;

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtol(v, nullptr, 0);
}

void read_settings() {
  if (s_read) return;
  s_read = true;
  const char* frames = std::getenv("TW_PROBE_FRAMES");
  const char* report = std::getenv("TW_PROBE_REPORT");
  if (frames && report && *report) {
    s_target = std::strtol(frames, nullptr, 10);
    s_report = report;
  }
  s_pads = env_long("TW_PROBE_PADS", 0) != 0;
  s_tick_digests = env_long("TW_PROBE_TICK_DIGESTS", 0) != 0;
  s_net_pads = env_long("TW_PROBE_NET_PADS", 0) != 0;
  s_net_start = env_long("TW_PROBE_NET_START", -1);
  if (const char* log = std::getenv("TW_PROBE_LOG"); log && *log) s_log = std::fopen(log, "w");
  if (const char* saves = std::getenv("TW_PROBE_SAVES")) {
    const char* p = saves;
    while (*p) {
      char* end = nullptr;
      SavePoint sp{std::strtol(p, &end, 10), 0, 0};
      if (end == p) break;
      p = end;
      if (*p == '+') sp.cycles = std::strtoull(p + 1, &end, 10), p = end;
      if (*p && *p != ',') sp.wish = *p++;
      s_points.push_back(sp);
      if (*p == ',') ++p;
    }
  }
  s_leg_frames = int(env_long("TW_PROBE_LEG", 8));
  if (const char* path = std::getenv("TW_PROBE_PATH")) s_raw = std::strcmp(path, "raw") == 0;
  s_load_at = env_long("TW_PROBE_LOAD_AT", -1);
  if (const char* poke = std::getenv("TW_PROBE_SC_POKE")) {
    unsigned addr = 0, value = 0;
    long n = -1;
    if (std::sscanf(poke, "%x:%x@%ld", &addr, &value, &n) == 3) {
      s_sc_poke_addr = addr;
      s_sc_poke_value = value;
      s_sc_poke_at = n;
    }
  }
  if (const char* poke = std::getenv("TW_PROBE_POKE")) {
    unsigned addr = 0, value = 0;
    long frame = -1;
    if (std::sscanf(poke, "%x:%x@%ld", &addr, &value, &frame) == 3) {
      s_poke_addr = addr;
      s_poke_value = value;
      s_poke_frame = frame;
    }
  }
  if (const char* poke = std::getenv("TW_PROBE_NET_POKE")) {
    unsigned addr = 0, byte = 0;
    long tick = -1;
    if (std::sscanf(poke, "%x:%x@%ld", &addr, &byte, &tick) == 3) {
      s_net_poke_addr = addr;
      s_net_poke_byte = byte & 0xFFu;
      s_net_poke_tick = tick;
    }
  }
  if (const char* v = std::getenv("TW_PROBE_NET_REALIGN"); v && *v) {
    char* end = nullptr;
    s_net_realign_tick = std::strtol(v, &end, 10);
    if (end == v) s_net_realign_tick = -1;
    else if (*end == '+') s_net_realign_cycles = std::strtoull(end + 1, nullptr, 10);
  }
  s_fatal_frame = env_long("TW_PROBE_FATAL", -1);
  s_dump = env_long("TW_PROBE_DUMP", 0) != 0;
  if (const char* v = std::getenv("TW_PROBE_NET_SAVE"))
    if (std::sscanf(v, "%ld:%d", &s_net_save_at, &s_net_save_slot) != 2) s_net_save_at = -1;
  if (const char* v = std::getenv("TW_PROBE_NET_LOAD"))
    if (std::sscanf(v, "%ld:%d", &s_net_load_at, &s_net_load_slot) != 2) s_net_load_at = -1;
  s_net_load_stall_ms = env_long("TW_PROBE_NET_LOAD_STALL_MS", -1);
  s_rewind_at = env_long("TW_PROBE_REWIND_AT", -1);
  if (const char* aspect = std::getenv("TW_PROBE_ASPECT"))
    if (std::sscanf(aspect, "%u:%u@%ld", &s_aspect_num, &s_aspect_den, &s_aspect_frame) != 3) s_aspect_frame = -1;
  if (s_raw) s_ring = rbe_snap_ring_create(4);
}

uint32_t ram32(uint32_t address) {
  const uint8_t* p = memory_get_ram_ptr() + (address & 0x1FFFFCu);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string tty() {
  if (ram32(kTtyMagic) != 0x30595454u) return {};
  const uint32_t count = ram32(kTtyMagic + 4);
  const uint8_t* buf = memory_get_ram_ptr() + 0xF010u;
  std::string out;
  for (uint32_t i = count > kTtySize ? count - kTtySize : 0; i < count; ++i) out.push_back(char(buf[i % kTtySize]));
  return out;
}

void write_screen(const std::string& path) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const int w = 320, h = 240;
  std::vector<uint32_t> row(w);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  for (int y = 0; y < h; ++y) {
    gpu_display_row_argb(&info, uint32_t(y), row.data(), w);
    for (uint32_t px : row) {
      const unsigned char rgb[3] = {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)};
      std::fwrite(rgb, 1, 3, f);
    }
  }
  std::fclose(f);
}

// The frame each native overlay library was loaded at (the loader opens
// them as the code they hold appears in RAM).
std::string s_library_frames;
int32_t s_libraries_seen = 0;

void note_library_loads() {
  int32_t loaded = 0;
  overlay_loader_get_counters(&loaded, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  for (; s_libraries_seen < loaded; ++s_libraries_seen) {
    if (!s_library_frames.empty()) s_library_frames += ',';
    s_library_frames += std::to_string(s_frames);
  }
}

void write_report() {
  std::FILE* f = std::fopen(s_report.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "frames=%ld\n", s_frames);
  std::fprintf(f, "vram_crc=%08x\n", crc32_compute(gpu_get_vram_ptr(), gpu_get_vram_bytes()));
  std::fprintf(f, "spu_crc=%08x\n", ~s_spu_crc);
  std::fprintf(f, "spu_frames=%llu\n", static_cast<unsigned long long>(s_spu_frames));
  std::fprintf(f, "spu_energy=%llu\n", static_cast<unsigned long long>(s_spu_energy));
  std::fprintf(f, "cycles=%llu\n", static_cast<unsigned long long>(psx_get_cycle_count()));
  for (int i = 0; i < kDemoStatusWords; ++i) std::fprintf(f, "status%d=%08x\n", i, ram32(kDemoStatus + 4u * i));
  GpuWsDebug ws{};
  gpu_ws_get_debug(&ws);
  std::fprintf(f, "ws_active=%d\nws_mode=%d\nws_margin=%d\nws_nw_extra=%d\n", ws.active, ws.mode, ws.x_margin,
               ws.nw_extra);
  std::fprintf(f, "game_started=%d\n", fntrace_is_game_started());
  // The frame body ticks autocapture every frame; the code provider is the
  // one the frame body polls.
  const PsxCodeProvider* provider = code_provider_active();
  std::fprintf(f, "autocapture_gate=%s\ncode_provider=%s\ncapture_windows=%u\n", overlay_autocapture_gate_name(),
               provider ? provider->name : "", overlay_capture_count());
  // The overlay loader's counters and the background-compile command the
  // overlay-cache worker configured.
  int32_t loaded = 0, invalidations = 0, retired = 0, reloaded = 0, revalidations = 0;
  uint64_t native = 0, interpreted = 0, stale = 0;
  overlay_loader_get_counters(&loaded, &invalidations, &retired, &native, &interpreted, &stale, nullptr, nullptr,
                              nullptr, &reloaded, &revalidations);
  std::fprintf(f, "ovl_loaded=%d\novl_native=%llu\novl_interpreted=%llu\novl_stale=%llu\novl_revalidations=%d\n",
               loaded, static_cast<unsigned long long>(native), static_cast<unsigned long long>(interpreted),
               static_cast<unsigned long long>(stale), revalidations);
  std::fprintf(f, "ovl_loaded_at=%s\n", s_library_frames.c_str());
  std::fprintf(f, "autocompile_cmd=%s\nautocompile_cwd=%s\n", autocompile_command(), autocompile_working_folder());
  // The shadow comparison (PSX_OVERLAY_DIFF): the calls compared, the
  // divergences and the kind and entry of each record kept.
  uint64_t shadow_calls = 0, divergences = 0;
  overlay_loader_get_shadow_summary(&shadow_calls, &divergences, nullptr);
  std::vector<PsxOverlayShadowRecord> records(512);
  records.resize(size_t(overlay_loader_shadow_records(records.data(), int(records.size()))));
  std::string kinds;
  for (const PsxOverlayShadowRecord& r : records) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%d@%08x", kinds.empty() ? "" : ",", r.kind, r.addr);
    kinds += one;
  }
  std::fprintf(f, "shadow_calls=%llu\nshadow_divergences=%llu\nshadow_records=%s\n",
               static_cast<unsigned long long>(shadow_calls), static_cast<unsigned long long>(divergences),
               kinds.c_str());
  // With the fingerprint log on, its records go to overlay_fp.json in the
  // working folder.
  if (overlay_fp_enabled()) std::fprintf(f, "fp_records=%d\n", overlay_loader_write_fp_file("overlay_fp.json"));
  std::fclose(f);
  if (std::FILE* t = std::fopen((s_report + ".tty").c_str(), "wb")) {
    const std::string text = tty();
    std::fwrite(text.data(), 1, text.size(), t);
    std::fclose(t);
  }
  write_screen(s_report + ".ppm");
  auto write_bytes = [](const std::string& path, const void* data, size_t n) {
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data, 1, n, out);
      std::fclose(out);
    }
  };
  std::vector<char> todo(64 * 1024);
  write_bytes(s_report + ".todo", todo.data(), text_xlate_debug_json("todo", todo.data(), todo.size()));
  if (s_dump) {
    write_bytes(s_report + ".ram", memory_get_ram_ptr(), 2u << 20);
    write_bytes(s_report + ".vram", gpu_get_vram_ptr(), gpu_get_vram_bytes());
  }
}

// ---- The machine digest

uint32_t section_crc(const PsxMachineSection& s) {
  if (!s.id || !s.bytes || !s.write) return 0;
  std::vector<uint8_t> b(s.bytes());
  s.write(b.data());
  return crc32_compute(b.data(), b.size());
}

std::string digest(const CPUState* cpu) {
  std::vector<uint32_t> part;
  part.push_back(crc32_compute(memory_get_ram_ptr(), 0x200000));
  part.push_back(crc32_compute(memory_get_scratchpad_ptr(), 1024));
  part.push_back(crc32_compute(gpu_get_vram_ptr(), gpu_get_vram_bytes()));
  part.push_back(crc32_compute(spu_get_ram_ptr(), spu_get_ram_bytes()));
  part.push_back(crc32_compute(cpu->gpr, 131 * 4));
  const uint32_t irq[3] = {psx_i_stat, psx_i_mask, interrupts_get_cycles_since_vblank()};
  part.push_back(crc32_compute(irq, sizeof irq));
  PsxTimersSnapshot t{};
  timers_get_snapshot(t.counts, t.modes, t.targets, t.toggles, t.prescaler_rem);
  part.push_back(crc32_compute(&t, sizeof t));
  const uint64_t cycles = psx_get_cycle_count();
  part.push_back(crc32_compute(&cycles, sizeof cycles));
  for (PsxMachineDeviceId id : {PSX_DEVICE_GPU, PSX_DEVICE_SPU, PSX_DEVICE_CDROM, PSX_DEVICE_DMA,
                                PSX_DEVICE_SIO, PSX_DEVICE_MDEC, PSX_DEVICE_PADS})
    part.push_back(section_crc(psx_machine_devices()[id].section));
  part.push_back(crc32_compute(g_psx_icache_tv, sizeof g_psx_icache_tv));
  uint32_t words[16];
  for (uint32_t i = 0; i < 16; ++i) words[i] = dirty_ram_get_bitmap_word(i);
  part.push_back(crc32_compute(words, sizeof words));
  std::string out;
  char hex[10];
  for (uint32_t v : part) {
    std::snprintf(hex, sizeof hex, " %08x", v);
    out += hex;
  }
  return out;
}

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
  if (!s_log) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(s_log, fmt, ap);
  va_end(ap);
  std::fputc('\n', s_log);
  std::fflush(s_log);
}

// TW_PROBE_NET_REALIGN: this peer alone realigns its live run to its newest
// snapshot before `from`, as the rollback core's live realign does.
void realign_alone(long from, bool inside_frame) {
  uint32_t to = uint32_t(from) - 1;
  RbeSnapRing* ring = psx_netplay_rb_ring();
  while (ring && to && !rbe_snap_ring_has(ring, to)) --to;
  if (inside_frame)
    log_line("netrealign sim=%ld to=%u frame=%u", from, to, psx_netplay_sim_tick());
  else
    log_line("netrealign sim=%ld to=%u", from, to);
  if (ring && to) psx_netplay_rb_queue_live_realign(to, "probe");
}

// ---- The save-point script

bool kernel_pc(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return phys < 0x10000u || (phys >= 0x1FC00000u && phys < 0x1FC80000u);
}

// A DMA channel is busy (its start bit up; channel 2's is not read, its
// read is counted by the GPU's statistics) or has timed work pending.
bool dma_busy() {
  if (dma_cycles_to_internal_event() != 0xFFFFFFFFu) return true;
  for (uint32_t ch = 0; ch < 7; ++ch)
    if (ch != 2 && (dma_read(0x1F801088u + 0x10u * ch) & 0x01000000u)) return true;
  return false;
}

bool wish_met(char wish, uint32_t pc) {
  switch (wish) {
    case 'h': return psx_get_in_exception() != 0;
    case 'r': return cdrom_data_read_active() != 0;
    case 'd': return dma_busy();
    case 'k': return kernel_pc(pc);
    case 'm': return mdec_recently_active(0) != 0;
    default: return true;
  }
}

// The request of the current save point, made where the guest is now.
void make_request(CPUState* cpu) {
  log_line("request %zu frame=%ld cycle=%llu exc=%u depth=%d pc=%08x kernel=%d cd=%d dma=%d mdec=%d", s_point,
           s_frames, static_cast<unsigned long long>(psx_get_cycle_count()), psx_get_in_exception(),
           int(g_psx_dispatch_depth), cpu->pc, kernel_pc(cpu->pc) ? 1 : 0, cdrom_data_read_active(),
           dma_busy() ? 1 : 0, mdec_recently_active(0));
  s_phase = Phase::kRequested;
  if (s_raw) {
    s_raw_save_wanted = true;
    psx_want_polls();
  } else if (savestate_request_save(0) != 1) {
    log_line("error %zu save not queued", s_point);
    s_phase = Phase::kDone;
  }
}

void maybe_request(CPUState* cpu) {
  if (s_phase == Phase::kArmed && psx_get_cycle_count() >= s_request_cycle &&
      wish_met(s_points[s_point].wish, cpu->pc))
    make_request(cpu);
}

void arm_next_point() {
  if (s_point >= s_points.size()) {
    s_phase = Phase::kDone;
    return;
  }
  s_phase = Phase::kIdle;
}

void request_load() {
  s_phase = Phase::kLoadRequested;
  if (s_raw) {
    uint64_t size = 0;
    const uint8_t* data = rbe_snap_ring_peek(s_ring, uint32_t(s_point), &size);
    if (!data || savestate_request_load_blob_protocol(data, size_t(size)) != 1) {
      log_line("error %zu load not queued", s_point);
      s_phase = Phase::kDone;
    }
  } else if (savestate_request_load(0) != 1) {
    log_line("error %zu load not queued", s_point);
    s_phase = Phase::kDone;
  }
}

// At each vblank: the script's frame work.
void script_vblank() {
  if (!s_play_logged && ram32(kDemoStatus + 4u * 8) == 6) {
    s_play_logged = true;
    log_line("play frame=%ld", s_frames);
  }
  if (s_poke_frame == s_frames) {
    uint8_t* p = memory_get_ram_ptr() + (s_poke_addr & 0x1FFFFCu);
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(s_poke_value >> (8 * i));
    log_line("poke %08x=%08x frame=%ld", s_poke_addr, s_poke_value, s_frames);
  }
  if (s_fatal_frame == s_frames) trap_crash("probe: fatal error at the requested frame");
  if (s_net_save_at == s_frames && psx_netplay_active())
    log_line("netsave frame=%ld sim=%u answer=%d", s_frames, psx_netplay_sim_tick(),
             psx_netplay_request_save(s_net_save_slot));
  if (s_net_load_at == s_frames && psx_netplay_active())
    log_line("netload frame=%ld sim=%u answer=%d", s_frames, psx_netplay_sim_tick(),
             psx_netplay_request_load(s_net_load_slot));
  if (s_aspect_frame == s_frames) psx_mod_set_fixed_display_aspect(s_aspect_num, s_aspect_den);
  if (s_rewind_at == s_frames) {
    int open = 0, sel = 0, count = 0, hover = 0;
    psx_rewind_toggle();
    psx_rewind_move(-2);
    psx_rewind_debug(&open, &sel, &count, &hover);
    log_line("rewind frame=%ld count=%d tick=%u demo_frames=%u", s_frames, count, psx_rewind_entry_tick(sel),
             ram32(kDemoStatus + 4));
    s_rewind_asked = psx_rewind_accept() != 0;
  }
  if (!s_cpu) return;
  if (s_load_at >= 0 && s_frames == s_load_at) {
    s_slot_load_armed = true;
    s_phase = Phase::kLoadRequested;
    if (savestate_request_load(0) != 1) log_line("error load not queued");
    return;
  }
  switch (s_phase) {
    case Phase::kIdle:
      if (s_point < s_points.size() && s_frames >= s_points[s_point].frame) {
        s_phase = Phase::kArmed;
        s_request_cycle = psx_get_cycle_count() + s_points[s_point].cycles;
        if (s_points[s_point].cycles == 0 && !s_points[s_point].wish) make_request(s_cpu);
      }
      break;
    case Phase::kSaved:
    case Phase::kLoaded: {
      const bool saved = s_phase == Phase::kSaved;
      log_line("%c %zu %d%s", saved ? 'S' : 'L', s_point, s_leg, digest(s_cpu).c_str());
      if (++s_leg < s_leg_frames) break;
      s_leg = 0;
      if (saved) {
        request_load();
      } else {
        if (s_slot_load_armed) {
          s_phase = Phase::kDone;
          break;
        }
        ++s_point;
        arm_next_point();
      }
      break;
    }
    default:
      break;
  }
}

// Pad 1 as the script has it at this guest moment (frames of guest cycles
// since boot). Set at each vblank and right after a load: the buttons are the
// player's, not part of a saved machine.
void scripted_pad() {
  if (!s_pads) return;
  const uint64_t frame = psx_get_cycle_count() / 564480u;
  static const uint16_t kScript[5] = {uint16_t(0xFFFF & ~0x0020), uint16_t(0xFFFF & ~0x0040),
                                      uint16_t(0xFFFF & ~0x0080), uint16_t(0xFFFF & ~0x0010), 0xFFFF};
  __real_sio_set_pad_state_slot(0, kScript[(frame / 40) % 5]);
}

}  // namespace

extern "C" {

void __wrap_sdl_vblank_present(void) {
  read_settings();
  scripted_pad();
  if (s_net_poke_tick >= 0 && psx_netplay_active() && !psx_netplay_rb_is_resimulating() &&
      long(psx_netplay_sim_tick()) == s_net_poke_tick) {
    memory_get_ram_ptr()[s_net_poke_addr & 0x1FFFFFu] = uint8_t(s_net_poke_byte);
    memory_note_ram_written(s_net_poke_addr & 0x1FFFFFu, 1);
    log_line("netpoke %08x=%02x sim=%ld", s_net_poke_addr, s_net_poke_byte, s_net_poke_tick);
    s_net_poke_tick = -1;
  }
  if (s_net_realign_tick >= 0 && psx_netplay_active() && !psx_netplay_rb_is_resimulating() &&
      long(psx_netplay_sim_tick()) == s_net_realign_tick) {
    if (s_net_realign_cycles) {
      s_net_realign_at = psx_get_cycle_count() + s_net_realign_cycles;
      s_net_realign_from = s_net_realign_tick;
    } else {
      realign_alone(s_net_realign_tick, false);
    }
    s_net_realign_tick = -1;
  }
  if (s_tick_digests && s_cpu) {
    log_line("tick %ld%s", s_frames, digest(s_cpu).c_str());
    if (psx_netplay_active() && !psx_netplay_rb_live_realign_pending())
      log_line("core %u %08x", psx_netplay_sim_tick(), netplay_core_digest(s_cpu));
  }
  __real_sdl_vblank_present();
  ++s_frames;
  note_library_loads();
  script_vblank();
  if (s_target <= 0 || s_frames != s_target || !s_in_run) return;
  write_report();
  std::longjmp(s_end, 1);
}

void __wrap_spu_render(int16_t* out, int n) {
  __real_spu_render(out, n);
  if (!out || n <= 0) return;
  s_spu_crc = crc32_update(s_spu_crc, out, size_t(n) * 4);
  s_spu_frames += uint64_t(n);
  for (int i = 0; i < 2 * n; ++i) s_spu_energy += uint64_t(out[i] < 0 ? -out[i] : out[i]);
}

void __wrap_psx_check_interrupts(CPUState* cpu) {
  if (__builtin_expect(s_phase == Phase::kArmed, 0)) maybe_request(cpu);
  if (__builtin_expect(s_net_realign_at != 0, 0) && psx_get_cycle_count() >= s_net_realign_at &&
      psx_netplay_active() && !psx_netplay_rb_is_resimulating()) {
    s_net_realign_at = 0;
    realign_alone(s_net_realign_from, true);
    psx_want_polls();
  }
  __real_psx_check_interrupts(cpu);
}

void __wrap_psx_dispatch(CPUState* cpu, uint32_t pc) {
  if (__builtin_expect(s_phase == Phase::kArmed, 0)) {
    const uint32_t at = cpu->pc;
    cpu->pc = pc;
    maybe_request(cpu);
    cpu->pc = at;
  }
  __real_psx_dispatch(cpu, pc);
}

void __wrap_savestate_poll(CPUState* cpu, uint32_t resume_pc) {
  if (s_phase == Phase::kRequested && s_raw_save_wanted) {
    const uint32_t pc = savestate_pick_resume_pc(cpu, resume_pc);
    if (pc == 0) {
      psx_want_polls();
    } else {
      s_raw_save_wanted = false;
      gte_canonicalize_cpu_state(cpu);  // as the product's savers do
      CPUState copy = *cpu;
      copy.pc = pc;
      uint8_t* data = nullptr;
      size_t len = 0;
      uint32_t bios = 0, entry = 0;
      savestate_get_integrity(&bios, &entry);
      if (boot_state_save_buffer_raw(&copy, bios, entry, &data, &len) != 1 ||
          !rbe_snap_ring_store(s_ring, uint32_t(s_point), data, len)) {
        std::free(data);
        log_line("error %zu raw save failed", s_point);
        s_phase = Phase::kDone;
      } else {
        log_line("saved %zu frame=%ld pc=%08x", s_point, s_frames, pc);
        log_line("at %zu%s", s_point, digest(&copy).c_str());
        s_phase = Phase::kSaved;
        s_leg = 0;
      }
    }
  }
  const bool slot_save = s_phase == Phase::kRequested && !s_raw && savestate_pending();
  __real_savestate_poll(cpu, resume_pc);
  if (slot_save && !savestate_pending()) {
    const uint32_t pc = savestate_last_save_pc();
    if (pc == 0) {
      log_line("error %zu save failed", s_point);
      s_phase = Phase::kDone;
      return;
    }
    CPUState copy = *cpu;
    copy.pc = pc;
    log_line("saved %zu frame=%ld pc=%08x", s_point, s_frames, pc);
    log_line("at %zu%s", s_point, digest(&copy).c_str());
    s_phase = Phase::kSaved;
    s_leg = 0;
  }
}

int __real_psx_frontend_on_rb_snap_loaded(void);
int __wrap_psx_frontend_on_rb_snap_loaded(void) {
  read_settings();
  if (++s_sc_restores == s_sc_poke_at) {
    uint8_t* p = memory_get_ram_ptr() + (s_sc_poke_addr & 0x1FFFFCu);
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(s_sc_poke_value >> (8 * i));
    log_line("sc poke %08x=%08x restore=%ld", s_sc_poke_addr, s_sc_poke_value, s_sc_restores);
  }
  return __real_psx_frontend_on_rb_snap_loaded();
}

void __wrap_psx_frontend_on_savestate_loaded(void) {
  __real_psx_frontend_on_savestate_loaded();
  scripted_pad();
  if (psx_netplay_active()) log_line("netloaded frame=%ld sim=%u", s_frames, psx_netplay_sim_tick());
  if (s_rewind_asked && s_cpu) {
    s_rewind_asked = false;
    log_line("rewound frame=%ld pc=%08x demo_frames=%u", s_frames, s_cpu->pc, ram32(kDemoStatus + 4));
    return;
  }
  if (s_phase != Phase::kLoadRequested || !s_cpu) return;
  log_line("loaded %zu frame=%ld pc=%08x", s_point, s_frames, s_cpu->pc);
  log_line("at %zu%s", s_point, digest(s_cpu).c_str());
  s_phase = Phase::kLoaded;
  s_leg = 0;
}

// The host samples the player's pads when it presents, which need not be at
// the same guest moment in two runs: a scripted pad 1 is set at the vblank
// instead, and the host's own samples of it are dropped.
void __wrap_sio_set_pad_state_slot(int32_t pad, uint16_t buttons) {
  read_settings();
  if (s_pads && pad == 0) return;
  __real_sio_set_pad_state_slot(pad, buttons);
}

// The local player's netplay sample, from the script of the tick it is
// staged for.
void __wrap_psx_netplay_stage_local(const PsxNetPad* pad) {
  read_settings();
  if ((!s_net_pads && s_net_start < 0) || !pad) return __real_psx_netplay_stage_local(pad);
  static const uint16_t kScript[5] = {uint16_t(0xFFFF & ~0x0020), uint16_t(0xFFFF & ~0x0040),
                                      uint16_t(0xFFFF & ~0x0080), uint16_t(0xFFFF & ~0x0010), 0xFFFF};
  PsxNetPad scripted = *pad;
  if (s_net_pads) {
    const uint32_t tick = psx_netplay_sim_tick() + (psx_netplay_local_slot() == 1 ? 100u : 0u);
    scripted.buttons = kScript[(tick / 40) % 5];
  }
  if (s_net_start >= 0 && psx_netplay_local_slot() == 0) {
    const long tick = long(psx_netplay_sim_tick());
    if (tick >= s_net_start && tick < s_net_start + 10) scripted.buttons &= uint16_t(~0x0008);
  }
  __real_psx_netplay_stage_local(&scripted);
}

int __wrap_psx_netplay_load_stall_timeout_ms(void) {
  read_settings();
  return s_net_load_stall_ms > 0 ? int(s_net_load_stall_ms) : __real_psx_netplay_load_stall_timeout_ms();
}

// Episode times, for the BEGIN-to-commit figures of two peers.
static uint64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void __wrap__Z21vnet_rb_begin_episodeP12VNetRollbackPK19VNetRollbackEpisode(VNetRollback* rb, const VNetRollbackEpisode* episode) {
  if (episode)
    log_line("rbtime begin epoch=%d from_peer=%u us=%llu", int(episode->epoch_id), unsigned(episode->from_peer),
             static_cast<unsigned long long>(mono_us()));
  __real__Z21vnet_rb_begin_episodeP12VNetRollbackPK19VNetRollbackEpisode(rb, episode);
}

// Op 2 is an ABORT, op 3 a COMMIT; each is sent a few times, the first
// send is the moment.
int __wrap__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(VNetSession* s, uint32_t epoch, uint32_t v1, uint32_t v2, uint32_t v3,
                                     uint8_t seat, uint8_t op, uint8_t flags) {
  static uint32_t last_epoch = 0;
  static uint8_t last_op = 0;
  if ((op == 2 || op == 3) && (epoch != last_epoch || op != last_op)) {
    last_epoch = epoch;
    last_op = op;
    log_line("rbtime %s epoch=%u us=%llu", op == 3 ? "commit" : "abort", epoch,
             static_cast<unsigned long long>(mono_us()));
  }
  return __real__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(s, epoch, v1, v2, v3, seat, op, flags);
}

void __wrap_psx_scheduler_run(CPUState* cpu) {
  s_in_run = true;
  s_cpu = cpu;
  if (setjmp(s_end) == 0) {
    __real_psx_scheduler_run(cpu);
  } else {
    // Left from inside the guest: put back what the scheduler and the
    // executor would have on their way out.
    g_in_scheduler_run = 0;
    g_psx_dispatch_depth = 0;
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
    psx_in_device_service = 0;
    cpu->pc = 0;
  }
  s_in_run = false;
  s_cpu = nullptr;
  if (s_log) std::fclose(s_log);
  s_log = nullptr;
}

}  // extern "C"
