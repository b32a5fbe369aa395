// The normal end of a session pass: the exit trace file, the end lines,
// shutdown_runtime, then renderer, window and SDL teardown. A pending return
// to the lobby goes to the rematch flow instead; when no rematch follows,
// the runtime is shut down all the same.
//
// Holds psx_write_exit_trace, shutdown_runtime and finish_session_pass. No
// state of its own. Invariants: the way back to the lobby lies beneath this
// file (it calls session_return_to_lobby and release_player_gamepads there,
// and nothing there calls back); netplay's barrier calls shutdown_runtime
// from above. A return to the lobby that leads to no rematch still ends
// with shutdown_runtime.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "core/hooks/diag_hooks.h"
#include "core/util/env_switch.h"
#include "core/machine/psx_scheduler.h"
#include "devices/sio/memcard.h"
#include "host/frame/frame_calls.h"
#include "runcode/interp_stats.h"
#include "host/frame/session.h"
#include "runcode/dirty_ram_interp.h"

namespace {

constexpr uint64_t kTailEntries = 128;
constexpr int kStackWords = 40;

}  // namespace

extern "C" {

bool psx_write_exit_trace(const CPUState* cpu, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const uint32_t sp = cpu->gpr[29];
  std::fprintf(f, "{\n");
  std::fprintf(f, "  \"final_pc\": \"0x%08X\",\n", cpu->pc);
  std::fprintf(f, "  \"final_ra\": \"0x%08X\",\n", cpu->gpr[31]);
  std::fprintf(f, "  \"final_sp\": \"0x%08X\",\n", sp);
  const uint64_t seq = g_fntrace_seq;
  std::fprintf(f, "  \"fntrace_seq\": %llu,\n", static_cast<unsigned long long>(seq));
  std::fprintf(f, "  \"tail\": [\n");
  const uint64_t count = seq < kTailEntries ? seq : kTailEntries;
  for (uint64_t s = seq - count; s < seq; ++s) {
    FnTraceRecord e{};
    if (g_fntrace_ring) e = g_fntrace_ring[s & (PSX_FNTRACE_RING_SIZE - 1)];
    std::fprintf(f,
                 "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\","
                 "\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                 static_cast<unsigned long long>(s), e.frame, e.target, e.ra, e.sp, e.a0, e.a1,
                 s + 1 < seq ? "," : "");
  }
  std::fprintf(f, "  ],\n");
  std::fprintf(f, "  \"stack\": [\n");
  const uint32_t base = (sp - 64u) & ~3u;
  for (int i = 0; i < kStackWords; ++i) {
    const uint32_t addr = base + 4u * static_cast<uint32_t>(i);
    const uint32_t val = cpu->read_word ? cpu->read_word(addr) : 0;
    std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val,
                 i + 1 < kStackWords ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  return std::fclose(f) == 0;
}

void shutdown_runtime(void) {
  psx_game_run_stop_hooks();
  psx_netplay_shutdown();
  psx_rewind_shutdown();
  memcard_flush_all();
  autocompile_shutdown();
  overlay_autocapture_shutdown();
  overlay_capture_wait_pending();
  overlay_capture_write_json();
  psx_host_audio_close();
  release_player_gamepads();
  debug_server_shutdown();
}

}  // extern "C"

int finish_session_pass(CPUState* cpu, PsxBootConfig& config) {
  if (psx_return_to_lobby_requested()) {
    const int next = session_return_to_lobby(cpu, config);
    // Unless a rematch follows in this process, the program ends here: the
    // cards, the captures and the debug server go as at any other end.
    if (next != 1) shutdown_runtime();
    return next;
  }
  psx_write_exit_trace(cpu, "psx_cps_exit_trace.json");
  if (env_switch_on("PSX_EXIT_HALT"))
    psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
  std::printf("tarnwheel runtime: execution completed, PC=0x%08X\n", cpu->pc);
  std::printf(
      "tarnwheel runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu "
      "exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
      static_cast<unsigned long long>(g_slice_fired), static_cast<unsigned long long>(g_slice_irq_taken),
      static_cast<unsigned long long>(g_dirty_ram_insns_run), g_slice_exit_pc, g_slice_exit_reason,
      g_slice_exit_iter, g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text,
      g_slice_exit_want);
  std::fflush(stdout);
  shutdown_runtime();
  close_game_window();
  SDL_Quit();
  return 0;
}
