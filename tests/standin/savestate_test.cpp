// The whole machine saved and restored: the demo disc boots through the boot
// ROM on every device (GPU drawing through DMA lists, the MDEC, SPU voices
// with reverb, the CD-ROM reading a file through DMA, the pad, the memory
// card), runs under the core's scheduler as the product does, is saved at a
// safe point (file and raw buffer), runs on recording a digest of every part
// of the machine at each vblank, and is then loaded and run again, twice
// (from the file, then from the raw buffer): every digest must repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/psx_scheduler.h"
#include "core/machine/timers.h"
#include "core/machine/traps.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/session/psx_machine.h"
#include "standin/standin_machine.h"
#include "tests/support/testsupport.h"
#include "ui/boot_state.h"
#include "ui/savestate.h"

// The test binary links these wrapped (cmake/tests.cmake): the outermost
// dispatch runs under the scheduler when asked, the savestate poll and the
// vblank callback reach the test.
extern "C" {
void __real_psx_dispatch(CPUState* cpu, uint32_t pc);
void __real_savestate_poll(CPUState* cpu, uint32_t resume_pc);
void __real_gpu_set_vblank_callback(GpuVblankCallback callback);
void __real_psx_frontend_on_savestate_loaded(void);
}

namespace {

using namespace tw_test;

bool s_under_scheduler = false;
void (*s_poll_hook)(CPUState*, uint32_t) = nullptr;
void (*s_after_poll_hook)(CPUState*) = nullptr;
void (*s_loaded_hook)() = nullptr;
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
  if (s_after_poll_hook) s_after_poll_hook(cpu);
}

void __wrap_psx_frontend_on_savestate_loaded(void) {
  if (s_loaded_hook) s_loaded_hook();
  __real_psx_frontend_on_savestate_loaded();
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
  // The guest's own progress words, read at the save and at the end of the
  // recorded leg.
  std::vector<uint32_t> (*status_hook)() = nullptr;
  std::vector<uint32_t> status_at_save, status_at_end;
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
  if (p.status_hook) p.status_at_save = p.status_hook();
}

void vblank_hook() {
  Proof& p = *s_proof;
  if (p.leg < 0 || p.pending_load) return;
  p.digests[p.leg].push_back(digest(p.cpu));
  if (int(p.digests[p.leg].size()) <= p.frames_per_leg) return;
  if (p.leg == 0 && p.status_hook) p.status_at_end = p.status_hook();
  // Loads happen where the product serves them: at the next safe poll.
  if (p.leg < 2 && p.error.empty()) {
    p.pending_load = p.leg + 1;
  } else {
    p.run->frames = 0;  // done: the machine's own callback ends the run
  }
}

// Boots the disc, saves at the first safe poll after save_after vblanks and
// runs the three legs; the digests and what went wrong end up in p.
void run_proof(const std::string& cue, int save_after, int frames_per_leg, const std::string& file, Proof* p) {
  p->save_after_frame = save_after;
  p->frames_per_leg = frames_per_leg;
  p->file = file;
  StandinMachineRun run{};
  run.frames = 2000;  // ended by the script
  run.buttons = uint16_t(0xFFFF & ~0x0020);  // right held: the pad moves the sprite
  run.buttons_from_frame = 20;
  p->run = &run;
  CPUState cpu{};
  p->cpu = &cpu;
  s_proof = p;
  s_under_scheduler = true;
  s_poll_hook = poll_hook;
  s_vblank_hook = vblank_hook;
  const int rc = standin_machine_run(&cpu, TW_BOOTROM, cue.c_str(), &run);
  s_under_scheduler = false;
  s_poll_hook = nullptr;
  s_vblank_hook = nullptr;
  g_in_scheduler_run = 0;
  s_proof = nullptr;
  standin_machine_release();
  p->run = nullptr;
  p->cpu = nullptr;
  if (rc != 0) p->error = "the machine did not run";
}

void expect_every_digest_repeats(const Proof& p) {
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.leg, 2) << "saved after vblank " << p.save_after_frame << "; legs run: " << p.leg;
  EXPECT_TRUE(p.raw_save_after_load_equal[0]) << "the file's state saves back as the raw state";
  EXPECT_TRUE(p.raw_save_after_load_equal[1]);
  ASSERT_EQ(p.digests[0].size(), size_t(p.frames_per_leg + 1));
  for (int leg = 1; leg <= 2; ++leg) {
    SCOPED_TRACE(leg == 1 ? "loaded from the file" : "loaded from the raw buffer");
    ASSERT_EQ(p.digests[leg].size(), p.digests[0].size());
    for (size_t f = 0; f < p.digests[0].size(); ++f) {
      for (size_t k = 0; k < kParts; ++k) {
        EXPECT_EQ(p.digests[leg][f].part[k], p.digests[0][f].part[k])
            << kPartNames[k] << " differs " << f << " vblanks after the save point";
      }
    }
  }
}

// Parts whose digest changed during the recorded leg.
std::vector<std::string> moving_parts(const Proof& p) {
  std::vector<std::string> out;
  for (size_t k = 0; k < kParts; ++k) {
    for (const Digest& d : p.digests[0]) {
      if (d.part[k] != p.digests[0][0].part[k]) {
        out.push_back(kPartNames[k]);
        break;
      }
    }
  }
  return out;
}

TEST(WholeMachine, DemoDiscRepeatsEveryDigestAfterLoad) {
  TempDir dir;
  Proof p;
  run_proof(TW_DEMO_CUE, 75, 12, (dir / "slot.state").string(), &p);
  expect_every_digest_repeats(p);
  EXPECT_GE(p.demo_stage_at_save, 6u) << "saved while the demo's frame loop runs";
  EXPECT_NE(p.digests[0].front().frame_of_demo, p.digests[0].back().frame_of_demo) << "the demo ran on";
}

// A disc as the world makes one (xorriso, then Mode 2 sectors) holding the
// proof program and enough data to keep the drive reading.
std::string make_proof_disc(const TempDir& dir, std::string* why) {
  const fs::path root = dir / "root";
  fs::create_directories(root / "DATA");
  std::string out;
  if (run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2",
                   "--cflag=-I" + std::string(TW_DEMO_DIR) + "/assets",
                   "--cflag=-I" + (source_dir() / "demo").string(), "--psxexe=--stack=0x801FE000", "-o",
                   (root / "PROOF.EXE").string(), (source_dir() / "tests/guest/machine_proof.c").string(),
                   (source_dir() / "demo/gfx.c").string(), (source_dir() / "demo/sound.c").string(),
                   (source_dir() / "demo/pad.c").string(), (source_dir() / "demo/mdec.c").string(),
                   (source_dir() / "demo/text.c").string(), (source_dir() / "demo/kcall.S").string()},
                  &out) != 0) {
    *why = out;
    return {};
  }
  write_text(root / "SYSTEM.CNF", "BOOT = cdrom:\\PROOF.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FE000\r\n");
  Bytes data(256 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 2048);
  write_file(root / "DATA" / "STREAM.DAT", data);
  if (run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", (dir / "proof.iso").string(),
                   "-volid", "TARNWHEEL_PROOF", "-padding", "0", "-map", root.string(), "/", "-commit"},
                  &out) != 0 ||
      run_program({"python3", (source_dir() / "tools/mkdisc.py").string(), "--iso", (dir / "proof.iso").string(),
                   "-o", (dir / "proof.cue").string()},
                  &out) != 0) {
    *why = out;
    return {};
  }
  return (dir / "proof.cue").string();
}

struct ProofStatus {
  uint32_t magic, frames, sectors, sector_sum, cd_errors, t0, t1, t2, pad;
};
ProofStatus proof_status() {
  ProofStatus s;
  uint32_t* w = &s.magic;
  for (int i = 0; i < 9; ++i) w[i] = load_le32(memory_get_ram_ptr() + 0x1FF100 + 4 * i);
  return s;
}

TEST(WholeMachine, CdDmaRootCountersPadSoundAndDrawingRepeatAfterLoad) {
  if (!have_program("mipsel-linux-gnu-gcc") || !have_program("xorriso")) GTEST_SKIP() << "toolchain or xorriso missing";
  TempDir dir;
  std::string why;
  const std::string cue = make_proof_disc(dir, &why);
  ASSERT_FALSE(cue.empty()) << why;
  Proof p;
  p.status_hook = [] {
    const ProofStatus s = proof_status();
    return std::vector<uint32_t>{s.frames, s.sectors, s.t2};
  };
  run_proof(cue, 25, 12, (dir / "slot.state").string(), &p);
  expect_every_digest_repeats(p);
  const ProofStatus s = proof_status();
  EXPECT_EQ(s.magic, 0x54465250u);
  EXPECT_EQ(s.cd_errors, 0u);
  ASSERT_EQ(p.status_at_save.size(), 3u);
  ASSERT_EQ(p.status_at_end.size(), 3u);
  EXPECT_GT(p.status_at_end[0], p.status_at_save[0]) << "frames drawn during the recorded leg";
  EXPECT_GT(p.status_at_end[1], p.status_at_save[1]) << "sectors read through DMA during the recorded leg";
  EXPECT_NE(p.status_at_end[2], p.status_at_save[2]) << "root counter 2 ran";
  const std::vector<std::string> moved = moving_parts(p);
  for (const char* part : {"ram", "vram", "spu_ram", "registers", "timers", "gpu", "spu", "cdrom", "dma", "sio"}) {
    EXPECT_NE(std::find(moved.begin(), moved.end(), part), moved.end()) << part << " never changed";
  }
}

// The same proof through the save slots, both requested as the player does
// and served by the real poll: the save at the first snapshot point after
// the request (calls run in the stand-in's own loop, so that point comes at
// once), the game runs on, and the load restores, resynchronises and
// resumes through the scheduler at the saved pc.
struct SlotProof {
  int save_after = 0, frames_after = 0;
  int phase = 0;  // 0 play, 1 save asked, 2 saved, 3 load asked, 4 loaded
  CPUState* cpu = nullptr;
  StandinMachineRun* run = nullptr;
  Digest at_save{}, at_load{};
  std::vector<Digest> after_save, after_load;
  uint32_t saved_pc = 0;
  std::string error;
};
SlotProof* s_slots = nullptr;

// After the poll that served the save: the machine as the slot holds it.
void slot_after_poll(CPUState* cpu) {
  SlotProof& p = *s_slots;
  if (p.phase != 1 || savestate_pending()) return;
  p.saved_pc = savestate_last_save_pc();
  if (!p.saved_pc) p.error = "save failed";
  CPUState c = *cpu;
  c.pc = p.saved_pc;
  p.at_save = digest(&c);
  p.phase = 2;
}

void slot_loaded() {
  SlotProof& p = *s_slots;
  if (p.phase != 3) return;
  p.at_load = digest(p.cpu);
  p.phase = 4;
}

void slot_vblank() {
  SlotProof& p = *s_slots;
  if (p.phase == 0 && p.run->frames_seen >= p.save_after) {
    if (savestate_request_save(0) != 1) p.error = "save not queued";
    p.phase = 1;
    return;
  }
  if (p.phase == 1 && p.run->frames_seen > p.save_after + 1) p.error = "save not served within a frame";
  std::vector<Digest>* leg = p.phase == 2 ? &p.after_save : p.phase == 4 ? &p.after_load : nullptr;
  if (!leg) return;
  leg->push_back(digest(p.cpu));
  if (int(leg->size()) < p.frames_after) return;
  if (p.phase == 2) {
    if (savestate_request_load(0) != 1) p.error = "load not queued";
    p.phase = 3;
  } else {
    p.run->frames = 0;
  }
}

TEST(WholeMachine, ASlotLoadServedByThePollResumesTheSavedMachine) {
  TempDir dir;
  savestate_set_disc_scope(0);
  savestate_configure((dir / "saves").c_str(), kBios, kEntry, "scph1001", 0);
  SlotProof p;
  p.save_after = 75;
  p.frames_after = 12;
  StandinMachineRun run{};
  run.frames = 2000;  // ended by the script
  CPUState cpu{};
  p.run = &run;
  p.cpu = &cpu;
  s_slots = &p;
  s_under_scheduler = true;
  s_after_poll_hook = slot_after_poll;
  s_loaded_hook = slot_loaded;
  s_vblank_hook = slot_vblank;
  testing::internal::CaptureStderr();
  const int rc = standin_machine_run(&cpu, TW_BOOTROM, TW_DEMO_CUE, &run);
  const std::string log = testing::internal::GetCapturedStderr();
  s_under_scheduler = false;
  s_after_poll_hook = nullptr;
  s_loaded_hook = nullptr;
  s_vblank_hook = nullptr;
  g_in_scheduler_run = 0;
  s_slots = nullptr;
  standin_machine_release();
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(p.error, "") << log;
  ASSERT_EQ(p.phase, 4) << log;
  char line[64];
  std::snprintf(line, sizeof line, "savestate: SAVED slot 0 @ pc=0x%08X", p.saved_pc);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("deferring"), std::string::npos) << log;
  std::snprintf(line, sizeof line, "savestate: LOADED slot 0 -> resuming pc=0x%08X", p.saved_pc);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(savestate_take_load_completed(), 1);
  EXPECT_TRUE(savestate_slot_exists(0));
  for (size_t k = 0; k < kParts; ++k)
    EXPECT_EQ(p.at_load.part[k], p.at_save.part[k]) << kPartNames[k] << " differs right after the load";
  ASSERT_EQ(p.after_load.size(), p.after_save.size());
  EXPECT_NE(p.after_save.back().frame_of_demo, p.at_save.frame_of_demo) << "the demo ran on after the save";
  EXPECT_EQ(p.after_load.back().frame_of_demo, p.after_save.back().frame_of_demo)
      << "after the load the demo runs the same frames again";
}

#endif

}  // namespace
