// The whole machine saved and restored: the demo disc boots through the boot
// ROM on every device (GPU drawing through DMA lists, the MDEC, SPU voices
// with reverb, the CD-ROM reading a file through DMA, the pad, the memory
// card), runs under the core's scheduler as the product does, is saved at a
// safe point (file and raw buffer), runs on recording a digest of every part
// of the machine at each vblank, and is then loaded and run again, twice
// (from the file, then from the raw buffer): every digest must repeat.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/interrupt_check.h"
#include "core/interp_hooks.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_scheduler.h"
#include "core/timers.h"
#include "core/traps.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "host/psx_machine.h"
#include "standin/standin_machine.h"
#include "tests/support/testsupport.h"
#include "ui/boot_state.h"

// The test binary links these wrapped (cmake/tests.cmake): the outermost
// dispatch runs under the scheduler when asked, the savestate poll and the
// vblank callback reach the test.
extern "C" {
void __real_psx_dispatch(CPUState* cpu, uint32_t pc);
void __real_savestate_poll(CPUState* cpu, uint32_t resume_pc);
void __real_gpu_set_vblank_callback(GpuVblankCallback callback);
}

namespace {

using namespace tw_test;

bool s_under_scheduler = false;
void (*s_poll_hook)(CPUState*, uint32_t) = nullptr;
void (*s_vblank_hook)() = nullptr;
GpuVblankCallback s_machine_vblank = nullptr;

void vblank_then_machine() {
  if (s_vblank_hook) s_vblank_hook();
  if (s_machine_vblank) s_machine_vblank();
}

}  // namespace

extern "C" {

void __wrap_psx_dispatch(CPUState* cpu, uint32_t pc) {
  if (s_under_scheduler && !g_in_scheduler_run) {
    cpu->pc = pc;
    psx_scheduler_run(cpu);
    return;
  }
  __real_psx_dispatch(cpu, pc);
}

void __wrap_savestate_poll(CPUState* cpu, uint32_t resume_pc) {
  if (s_poll_hook) s_poll_hook(cpu, resume_pc);
  __real_savestate_poll(cpu, resume_pc);
}

void __wrap_gpu_set_vblank_callback(GpuVblankCallback callback) {
  s_machine_vblank = callback;
  __real_gpu_set_vblank_callback(callback ? vblank_then_machine : nullptr);
}

}  // extern "C"

namespace {

#ifdef TW_BOOTROM

constexpr uint32_t kBios = 0x0B007B05u;
constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kStatus = 0x801FF000u;  // the demo's status block

const char* const kPartNames[] = {"ram",   "scratchpad", "vram",  "spu_ram", "registers", "interrupts",
                                  "timers", "cycles",    "gpu",   "spu",     "cdrom",     "dma",
                                  "sio",    "mdec",      "icache", "dirty_ram"};
constexpr size_t kParts = sizeof kPartNames / sizeof kPartNames[0];

struct Digest {
  uint32_t part[kParts];
  uint32_t frame_of_demo;
};

uint32_t device_crc(uint32_t id) {
  for (int i = 0; i < PSX_DEVICE_COUNT; ++i) {
    const PsxMachineSection& s = psx_machine_devices()[i].section;
    if (s.id != id) continue;
    std::vector<uint8_t> b(s.bytes());
    s.write(b.data());
    return crc32_compute(b.data(), b.size());
  }
  return 0;
}

Digest digest(const CPUState* cpu) {
  Digest d{};
  size_t k = 0;
  d.part[k++] = crc32_compute(memory_get_ram_ptr(), 0x200000);
  d.part[k++] = crc32_compute(memory_get_scratchpad_ptr(), 1024);
  d.part[k++] = crc32_compute(gpu_get_vram_ptr(), gpu_get_vram_bytes());
  d.part[k++] = crc32_compute(spu_get_ram_ptr(), spu_get_ram_bytes());
  d.part[k++] = crc32_compute(cpu->gpr, 131 * 4);
  const uint32_t irq[3] = {psx_i_stat, psx_i_mask, interrupts_get_cycles_since_vblank()};
  d.part[k++] = crc32_compute(irq, sizeof irq);
  PsxTimersSnapshot t{};
  timers_get_snapshot(t.counts, t.modes, t.targets, t.toggles, t.prescaler_rem);
  d.part[k++] = crc32_compute(&t, sizeof t);
  const uint64_t cycles = psx_cycle_count + g_psx_cyc_batch;
  d.part[k++] = crc32_compute(&cycles, sizeof cycles);
  for (uint32_t id : {7u, 9u, 11u, 12u, 13u, 15u}) d.part[k++] = device_crc(id);
  d.part[k++] = crc32_compute(g_psx_icache_tv, sizeof g_psx_icache_tv);
  uint32_t words[16];
  for (uint32_t i = 0; i < 16; ++i) words[i] = dirty_ram_get_bitmap_word(i);
  d.part[k++] = crc32_compute(words, sizeof words);
  d.frame_of_demo = load_le32(memory_get_ram_ptr() + (kStatus & 0x1FFFFC) + 4);
  return d;
}

// The run's script.
struct Proof {
  int save_after_frame = 0;  // the first safe poll after this many vblanks saves
  int frames_per_leg = 0;
  std::string file;
  StandinMachineRun* run = nullptr;
  CPUState* cpu = nullptr;

  int leg = -1;  // -1 waiting to save, 0 recording, 1 replay from the file, 2 from the raw buffer
  int pending_load = 0;  // the leg the next poll loads for
  std::vector<uint8_t> raw;
  uint32_t save_pc = 0;
  uint32_t demo_stage_at_save = 0;
  std::vector<Digest> digests[3];
  bool raw_save_after_load_equal[2] = {false, false};
  std::string error;
};
Proof* s_proof = nullptr;

std::vector<uint8_t> raw_state(const CPUState& c) {
  uint8_t* p = nullptr;
  size_t n = 0;
  if (!boot_state_save_buffer_raw(&c, kBios, kEntry, &p, &n)) return {};
  std::vector<uint8_t> out(p, p + n);
  std::free(p);
  return out;
}

// As a slot load ends: the core's own bookkeeping follows the restored
// machine, then the guest resumes at the restored pc.
[[noreturn]] void load_and_resume(Proof& p, int leg) {
  CPUState* cpu = p.cpu;
  int ok = 0;
  if (leg == 1) {
    ok = boot_state_load(p.file.c_str(), kBios, kEntry, cpu);
  } else {
    ok = boot_state_load_buffer(p.raw.data(), p.raw.size(), kBios, kEntry, cpu);
  }
  if (!ok) {
    p.error = "load refused";
    p.run->frames = 0;  // the next vblank ends the run
  }
  p.raw_save_after_load_equal[leg - 1] = raw_state(*cpu) == p.raw;
  psx_cycles_resync_after_restore(cpu);
  interrupts_resync_after_restore();
  p.leg = leg;
  p.digests[leg].push_back(digest(cpu));
  psx_scheduler_resume_at(cpu->pc);
}

void poll_hook(CPUState* cpu, uint32_t resume_pc) {
  Proof& p = *s_proof;
  if (p.pending_load) {
    const int leg = p.pending_load;
    p.pending_load = 0;
    load_and_resume(p, leg);
  }
  if (p.leg != -1 || p.run->frames_seen < p.save_after_frame) return;
  // The interpreter's polls come without a compiled resume pc: it resumes
  // where it stopped, which the CPU record holds (as the slot save's
  // candidates have it).
  if (!resume_pc) resume_pc = g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : cpu->pc;
  if (psx_get_in_exception() || !resume_pc || !psx_is_dispatchable(resume_pc)) return;
  CPUState c = *cpu;
  c.pc = resume_pc;
  p.save_pc = resume_pc;
  p.demo_stage_at_save = load_le32(memory_get_ram_ptr() + (kStatus & 0x1FFFFC) + 32);
  if (!boot_state_save(&c, kBios, kEntry, p.file.c_str())) p.error = "file save failed";
  p.raw = raw_state(c);
  if (p.raw.empty()) p.error = "raw save failed";
  p.leg = 0;
  p.digests[0].push_back(digest(&c));
}

void vblank_hook() {
  Proof& p = *s_proof;
  if (p.leg < 0 || p.pending_load) return;
  p.digests[p.leg].push_back(digest(p.cpu));
  if (int(p.digests[p.leg].size()) <= p.frames_per_leg) return;
  // Loads happen where the product serves them: at the next safe poll.
  if (p.leg < 2 && p.error.empty()) {
    p.pending_load = p.leg + 1;
  } else {
    p.run->frames = 0;  // done: the machine's own callback ends the run
  }
}

TEST(WholeMachine, SavedAndLoadedRunsRepeatEveryDigest) {
  TempDir dir;
  Proof p;
  p.save_after_frame = 75;  // the demo is booted, its file read and its voices playing
  p.frames_per_leg = 12;
  p.file = (dir / "slot.state").string();
  StandinMachineRun run{};
  run.frames = 1000;  // ended by the script
  run.buttons = uint16_t(0xFFFF & ~0x0020);  // right held: the pad moves the ball
  run.buttons_from_frame = 60;
  run.card_dir = nullptr;
  p.run = &run;
  CPUState cpu{};
  p.cpu = &cpu;
  s_proof = &p;
  s_under_scheduler = true;
  s_poll_hook = poll_hook;
  s_vblank_hook = vblank_hook;
  const int rc = standin_machine_run(&cpu, TW_BOOTROM, TW_DEMO_CUE, &run);
  s_under_scheduler = false;
  s_poll_hook = nullptr;
  s_vblank_hook = nullptr;
  g_in_scheduler_run = 0;
  s_proof = nullptr;
  standin_machine_release();
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.leg, 2) << "saved at frame " << p.save_after_frame << "; legs run: " << p.leg;
  EXPECT_GE(p.demo_stage_at_save, 6u) << "saved while the demo's frame loop runs";
  EXPECT_TRUE(p.raw_save_after_load_equal[0]) << "the file's state saves back as the raw state";
  EXPECT_TRUE(p.raw_save_after_load_equal[1]);
  ASSERT_EQ(p.digests[0].size(), size_t(p.frames_per_leg + 1));
  EXPECT_NE(p.digests[0].front().frame_of_demo, p.digests[0].back().frame_of_demo) << "the demo ran on";
  for (int leg = 1; leg <= 2; ++leg) {
    SCOPED_TRACE(leg == 1 ? "loaded from the file" : "loaded from the raw buffer");
    ASSERT_EQ(p.digests[leg].size(), p.digests[0].size());
    for (size_t f = 0; f < p.digests[0].size(); ++f) {
      for (size_t k = 0; k < kParts; ++k) {
        EXPECT_EQ(p.digests[leg][f].part[k], p.digests[0][f].part[k])
            << kPartNames[k] << " differs " << f << " vblanks after the save point (demo frame "
            << p.digests[0][f].frame_of_demo << ")";
      }
    }
  }
}

#endif

}  // namespace
