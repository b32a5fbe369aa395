// A guest program built with the MIPS cross compiler and run by the
// interpreter under a test BIOS backend, with the devices live: every guest
// vblank runs the frame body exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/psx_bios_backend.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "tests/host/host_test_env.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/guest_flat.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kLoad = 0x80010000u;
constexpr uint32_t kReturn = 0x80170000u;

// Backend dispatch that uses the interpreter alone. It follows cpu->pc from one dispatch to the
// next until the pc is zero or a dispatch reports something other than 1. The limit of 100 rounds
// keeps a guest loop from holding the callback for ever.
void interp_only_dispatch(CPUState* cpu, uint32_t pc) {
  for (int i = 0; i < 100 && pc != 0; ++i) {
    if (dirty_ram_dispatch(cpu, pc, 0) != 1) return;
    pc = cpu->pc;
  }
}
const PsxBiosImage kImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "interp-only", 0};
const PsxBiosBackend kBackend = {&kImage, interp_only_dispatch, nullptr, nullptr, 0, nullptr, 0};

class GuestFrames : public host_test::SessionTest {};

TEST_F(GuestFrames, FrameCounterMovesOncePerGuestVblank) {
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  TempDir dir;
  CPUState cpu{};
  write_file(dir / "bios.bin", make_bios(9));
  interp_machine_reset(cpu, dir / "bios.bin");

  std::string out;
  Bytes image;
  ASSERT_TRUE(build_guest_flat(dir.path(), "interp_longloop.c", &image, &out)) << out;
  // The mask strips the segment bits and leaves an offset into the 2 MB of RAM: 0x80010000 becomes
  // 0x10000.
  std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image.data(), image.size());
  // The marked range uses the same masked offset and runs 4096 bytes past the end of the image.
  dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image.size()) + 0x1000);
  // In the MIPS calling convention register 29 is the stack pointer and 31 the return address. The
  // stack starts 256 bytes below the end of RAM, and returning from the guest program jumps to
  // kReturn, which ends the run loop.
  cpu.gpr[29] = 0x801FFF00u;
  cpu.gpr[31] = kReturn;

  // The machine with its devices, the frame body as the vblank callback.
  g_headless = true;
  gpu_init();
  dma_init();
  timers_init();
  interrupts_init();
  sio_init();
  spu_init();
  cdrom_init(nullptr);
  interrupt_check_reload_switches();
  ASSERT_TRUE(psx_bios_activate(&kBackend));
  // This callback is the sole route to the frame body here, since the test does not call it
  // directly.
  gpu_set_vblank_callback(sdl_vblank_present);
  psx_next_service_cycle = 0;
  session_fakes::S().record = true;

  // The vblank and cycle counters are global and may already have moved, so the checks use
  // differences from these two readings.
  const uint64_t vblanks = g_vblank_raise_count;
  const uint64_t cycles = psx_get_cycle_count();
  uint32_t pc = kLoad;
  for (int n = 0; pc != kReturn && n < 1000; ++n) {
    ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, kReturn), 1);
    // A pc of zero, or one in the lowest 64 KB, means the guest left its program. The loop stops
    // and the kReturn check below then fails. kReturn itself passes this test and ends the loop
    // through its condition.
    if (cpu.pc == 0 || (cpu.pc & 0x1FFF0000u) == 0) break;
    pc = cpu.pc;
  }
  // The callback, the active backend and the status register pointer are global, so they are
  // detached before the local cpu goes away and before another test can inherit them.
  gpu_set_vblank_callback(nullptr);
  psx_bios_active = nullptr;
  memory_set_sr_ptr(nullptr);
  EXPECT_EQ(cpu.pc, kReturn);

  const uint64_t frames = g_vblank_raise_count - vblanks;
  EXPECT_GE(frames, 3u);
  // Compared without a starting value, so the frame counter must be zero when the test begins.
  EXPECT_EQ(s_frame_count, frames);
  // Integer division drops the unfinished period at the end, so this counts whole vblank periods
  // independently of the raise counter.
  EXPECT_EQ((psx_get_cycle_count() - cycles) / interrupts_get_vblank_cycles(), frames);
  // Headless: the game's hooks and audio ran every frame, nothing was shown.
  EXPECT_EQ(session_fakes::calls_of({"psx_game_run_vblank_hooks"}).size(), frames);
  EXPECT_EQ(session_fakes::calls_of({"sdl_audio_update"}).size(), frames);
  EXPECT_TRUE(session_fakes::calls_of({"presentation_step", "frame_pacer_wait"}).empty());
}

}  // namespace
