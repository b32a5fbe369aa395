// Rewind on the assembled machine: the settings from the environment and
// their configure line, captures at the safe point every interval of
// presented frames (the FMV interval while 24-bit), loads that give exactly
// the earlier machine (RAM, VRAM, sound RAM, registers and every container
// section saved again) and cut the history there, an allocation failure, a
// refused state that leaves machine and history alone, the strip's toggles
// and toasts, its eased slide on injected ticks, pad repeat, mouse hits at
// several window sizes and its golden image.
#include "ui/psx_rewind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/memory.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "host/session/psx_machine.h"
#include "tests/support/golden_png.h"
#include "tests/support/testsupport.h"
#include "tests/ui/ui_fakes.h"
#include "ui/boot_state.h"
#include "ui/rbe_snap_ring.h"

namespace {

using namespace ui_fakes;

constexpr uint32_t kBios = 0x0B007B05u, kEntry = 0x80010000u;
constexpr uint32_t kPc = 0x80010200u;

const char* const kEnv[] = {"PSX_REWIND", "PSX_REWIND_INTERVAL", "PSX_REWIND_FMV_INTERVAL", "PSX_REWIND_DEPTH"};

class Rewind : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_machine_assemble(nullptr);
    g_netplay = g_netplay_host = 0;
    g_hle = 1;
    for (const char* e : kEnv) unsetenv(e);
    psx_rewind_shutdown();
    psx_rewind_forget_settings();
    cpu_ = CPUState{};
    cpu_.pc = kPc;
    cpu_.gpr[29] = 0x801FFF00u;
    cpu_.gte_data[31] = 32;  // LZCR as the GTE derives it from LZCS 0
    g_toasts.clear();
  }
  void TearDown() override {
    g_resume_jump = nullptr;
    for (const char* e : kEnv) unsetenv(e);
    psx_rewind_shutdown();
    psx_rewind_forget_settings();
  }
  std::string configure(int depth, int interval) {
    psx_rewind_set_enabled(1);
    psx_rewind_set_depth(depth);
    psx_rewind_set_interval(interval);
    testing::internal::CaptureStderr();
    psx_rewind_configure(kBios, kEntry);
    return testing::internal::GetCapturedStderr();
  }
  // Changes RAM, VRAM (through the GPU), sound RAM and registers by step n.
  void mutate(uint32_t n) {
    uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t i = 0; i < 256; ++i) ram[0x20000 + ((n * 977 + i * 31) & 0xFFFF)] = uint8_t(n + i);
    gpu_write_gp0(0x02000000u | (n * 0x010203u & 0xFFFFFFu));
    gpu_write_gp0(((n % 32) * 16u << 16) | ((n % 16) * 64u));
    gpu_write_gp0((16u << 16) | 64u);
    spu_get_ram_ptr()[0x1000 + n % 4096] = uint8_t(n * 7 + 1);
    cpu_.gpr[8] = n * 0x01010101u;
    cpu_.hi = n;
  }
  struct Digest {
    uint32_t ram, vram, spu, regs;
    bool operator==(const Digest& o) const {
      return ram == o.ram && vram == o.vram && spu == o.spu && regs == o.regs;
    }
  };
  Digest digest() {
    Digest d{};
    d.ram = crc32_compute(memory_get_ram_ptr(), 0x200000);
    d.vram = crc32_compute(gpu_get_vram_ptr(), 1024 * 512 * 2);
    d.spu = crc32_compute(spu_get_ram_ptr(), spu_get_ram_bytes());
    d.regs = crc32_compute(cpu_.gpr, sizeof cpu_.gpr) ^ cpu_.hi;
    return d;
  }
  // One presented frame and its safe point.
  void frame() {
    psx_rewind_note_frame();
    psx_rewind_poll(&cpu_, kPc);
  }
  // A safe point that may leave through the scheduler's resume.
  bool poll_resumes() {
    std::jmp_buf jump;
    g_resume_jump = &jump;
    volatile bool left = false;
    if (setjmp(jump) == 0) psx_rewind_poll(&cpu_, kPc);
    else left = true;
    g_resume_jump = nullptr;
    return left;
  }
  int count() {
    int n = 0;
    psx_rewind_debug(nullptr, nullptr, &n, nullptr);
    return n;
  }
  int selection() {
    int s = 0;
    psx_rewind_debug(nullptr, &s, nullptr, nullptr);
    return s;
  }
  void open_fully() {
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_present_tick(1000);
    psx_rewind_present_tick(1200);
    ASSERT_GE(psx_rewind_slide(), 0.999f);
  }
  CPUState cpu_{};
};

TEST_F(Rewind, SettingsFromTheEnvironmentAndTheConfigureLine) {
  struct Case {
    const char* var;
    const char* value;
    int interval, fmv, depth;
  } cases[] = {
      {"PSX_REWIND_INTERVAL", "6", 4, 4, 50},     {"PSX_REWIND_INTERVAL", "10", 8, 4, 50},
      {"PSX_REWIND_INTERVAL", "13", 12, 4, 50},   {"PSX_REWIND_INTERVAL", "14", 15, 4, 50},
      {"PSX_REWIND_INTERVAL", "0", 1, 4, 50},     {"PSX_REWIND_INTERVAL", "fast", 1, 4, 50},
      {"PSX_REWIND_INTERVAL", "61", 15, 4, 50},   {"PSX_REWIND_DEPTH", "125", 15, 4, 100},
      {"PSX_REWIND_DEPTH", "126", 15, 4, 150},    {"PSX_REWIND_DEPTH", "3", 15, 4, 50},
      {"PSX_REWIND_DEPTH", "-1", 15, 4, 200},     {"PSX_REWIND_FMV_INTERVAL", "0", 15, 1, 50},
      {"PSX_REWIND_FMV_INTERVAL", "17", 15, 16, 50}, {"PSX_REWIND_FMV_INTERVAL", "9", 15, 9, 50},
  };
  for (const Case& c : cases) {
    for (const char* e : kEnv) unsetenv(e);
    setenv("PSX_REWIND", "1", 1);
    setenv(c.var, c.value, 1);
    psx_rewind_forget_settings();
    int on = 0, interval = 0, fmv = 0, depth = 0;
    psx_rewind_settings(&on, &interval, &fmv, &depth);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(interval, c.interval) << c.var << "=" << c.value;
    EXPECT_EQ(fmv, c.fmv) << c.var << "=" << c.value;
    EXPECT_EQ(depth, c.depth) << c.var << "=" << c.value;
  }
  // The defaults cover 12.5 seconds; the line says so.
  for (const char* e : kEnv) unsetenv(e);
  psx_rewind_forget_settings();
  psx_rewind_set_enabled(1);
  testing::internal::CaptureStderr();
  psx_rewind_configure(kBios, kEntry);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: rewind on (interval=15 fmv=4 depth=50 ~12.5s) — F8 / GAME menu / pad hotkey\n");
  EXPECT_EQ(psx_rewind_enabled(), 1);
  // PSX_REWIND=0 beats the preference; unset, the preference decides.
  psx_rewind_shutdown();
  setenv("PSX_REWIND", "0", 1);
  psx_rewind_forget_settings();
  psx_rewind_set_enabled(1);
  psx_rewind_configure(kBios, kEntry);
  EXPECT_EQ(psx_rewind_enabled(), 0);
  unsetenv("PSX_REWIND");
  psx_rewind_forget_settings();
  psx_rewind_set_enabled(0);
  psx_rewind_configure(kBios, kEntry);
  EXPECT_EQ(psx_rewind_enabled(), 0);
  EXPECT_EQ(psx_rewind_snap_depth(75), 50) << "ties go to the smaller";
}

TEST_F(Rewind, AnAllocationFailureSwitchesRewindOff) {
  psx_rewind_set_enabled(1);
  g_psx_rewind_calloc = [](size_t, size_t) -> void* { return nullptr; };
  testing::internal::CaptureStderr();
  psx_rewind_configure(kBios, kEntry);
  const std::string err = testing::internal::GetCapturedStderr();
  g_psx_rewind_calloc = std::calloc;
  EXPECT_EQ(err, "tarnwheel: rewind alloc failed — disabled\n");
  EXPECT_EQ(psx_rewind_enabled(), 0);
  EXPECT_EQ(psx_rewind_toggle(), 0);
  const uint32_t f = psx_rewind_frame();
  frame();  // nothing counted, nothing taken
  EXPECT_EQ(psx_rewind_frame(), f);
  EXPECT_EQ(psx_rewind_ring(), nullptr);
}

TEST_F(Rewind, CapturesEveryIntervalAndTheFmvIntervalWhile24Bit) {
  configure(50, 8);
  for (int f = 0; f < 20; ++f) frame();
  // Frames 1, 9 and 17 were captured.
  ASSERT_EQ(count(), 3);
  EXPECT_EQ(psx_rewind_entry_tick(0), 1u);
  EXPECT_EQ(psx_rewind_entry_tick(1), 9u);
  EXPECT_EQ(psx_rewind_entry_tick(2), 17u);
  gpu_write_gp1(0x08000010u);  // 24-bit display
  for (int f = 0; f < 8; ++f) frame();
  EXPECT_EQ(psx_rewind_entry_tick(3), 21u);
  EXPECT_EQ(psx_rewind_entry_tick(4), 25u);
  gpu_write_gp1(0x08000000u);

  // With no usable resume PC the capture stays due and happens later.
  const int before = count();
  for (int f = 0; f < 8; ++f) psx_rewind_note_frame();
  cpu_.pc = 0;
  psx_rewind_poll(&cpu_, 0);
  EXPECT_EQ(count(), before);
  EXPECT_EQ(psx_rewind_capture_due(), 1);
  cpu_.pc = kPc;
  psx_rewind_poll(&cpu_, kPc);
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(psx_rewind_entry_tick(before), 36u) << "keyed by the frame of the safe point that took it";

  // Netplay and an open strip take nothing.
  g_netplay = 1;
  for (int f = 0; f < 16; ++f) frame();
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(psx_rewind_frame(), 36u);
}

TEST_F(Rewind, LoadingGivesExactlyTheEarlierMachineAndCutsTheHistory) {
  configure(50, 1);
  std::vector<Digest> at;  // digest at each capture, by tick
  at.push_back(Digest{});
  for (uint32_t n = 1; n <= 55; ++n) {
    mutate(n);
    frame();
    at.push_back(digest());
  }
  ASSERT_EQ(count(), 50);
  EXPECT_EQ(psx_rewind_entry_tick(0), 6u) << "the oldest ones were dropped";
  const Digest newest = digest();

  // A state the container refuses leaves the machine and the history alone.
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_move(-1);
  ASSERT_EQ(selection(), 48);
  ASSERT_EQ(psx_rewind_accept(), 1);
  uint64_t size = 0;
  const uint8_t* kept = rbe_snap_ring_peek(psx_rewind_ring(), 54, &size);
  ASSERT_NE(kept, nullptr);
  const std::vector<uint8_t> good(kept, kept + size);
  // Tick 54 stored again, its first byte spoilt or not.
  auto store_54 = [&](bool spoilt) {
    auto* b = static_cast<uint8_t*>(std::malloc(good.size()));
    std::memcpy(b, good.data(), good.size());
    if (spoilt) b[0] ^= 0xFF;
    return rbe_snap_ring_store(const_cast<RbeSnapRing*>(psx_rewind_ring()), 54, b, good.size()) == 1;
  };
  ASSERT_TRUE(store_54(true));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(poll_resumes());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store_54(false));
  EXPECT_TRUE(digest() == newest);
  EXPECT_EQ(count(), 50);
  EXPECT_EQ(rbe_snap_ring_count(psx_rewind_ring()), 50u);
  EXPECT_EQ(psx_rewind_is_open(), 0);

  // Toggle, two back, accept: after the safe point the machine is the
  // third-newest capture's, 48 states remain, and captures go on from it.
  ASSERT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(selection(), 49) << "opening selects the newest";
  psx_rewind_move(-2);
  ASSERT_EQ(psx_rewind_accept(), 1);
  EXPECT_EQ(psx_rewind_is_open(), 0);
  g_toasts.clear();
  ASSERT_TRUE(poll_resumes());
  EXPECT_EQ(g_resumed_pc, kPc);
  EXPECT_TRUE(digest() == at[53]) << "the state of tick 53";
  {
    // Every section, devices included: the machine saved again now is the
    // kept state byte for byte.
    uint64_t kept_size = 0;
    const uint8_t* kept = rbe_snap_ring_peek(psx_rewind_ring(), 53, &kept_size);
    uint8_t* again = nullptr;
    size_t again_size = 0;
    ASSERT_EQ(boot_state_save_buffer_raw(&cpu_, kBios, kEntry, &again, &again_size), 1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(again_size, kept_size);
    if (again_size == kept_size) {
      size_t off = 36;
      while (off + 16 <= again_size) {
        uint32_t id = 0;
        uint64_t len = 0;
        std::memcpy(&id, kept + off, 4);
        std::memcpy(&len, kept + off + 8, 8);
        off += 16;
        EXPECT_EQ(std::memcmp(again + off, kept + off, size_t(len)), 0) << "section " << id;
        off += size_t(len);
      }
    }
    std::free(again);
  }
  EXPECT_EQ(g_toasts, std::vector<std::string>{"Rewind loaded@1200"});
  EXPECT_EQ(count(), 48);
  EXPECT_EQ(rbe_snap_ring_count(psx_rewind_ring()), 48u);
  EXPECT_EQ(psx_rewind_entry_tick(47), 53u);
  EXPECT_EQ(psx_rewind_frame(), 53u);
  mutate(99);
  frame();
  EXPECT_EQ(count(), 49);
  EXPECT_EQ(psx_rewind_entry_tick(48), 54u);
  EXPECT_EQ(rbe_snap_ring_newest_tick(psx_rewind_ring()), 54u);
}

TEST_F(Rewind, TenSecondsBackAtTheDefaultInterval) {
  configure(50, 15);
  std::vector<Digest> by_tick(1000);
  for (uint32_t n = 1; n <= 660; ++n) {
    mutate(n);
    frame();
    if (psx_rewind_entry_tick(count() - 1) == n) by_tick[n] = digest();
  }
  ASSERT_EQ(count(), 44);  // ticks 1, 16, ..., 646
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_move(-40);  // 40 captures of 15 frames: 10 seconds
  const uint32_t tick = psx_rewind_entry_tick(selection());
  EXPECT_EQ(tick, 646u - 600u);
  ASSERT_EQ(psx_rewind_accept(), 1);
  ASSERT_TRUE(poll_resumes());
  EXPECT_TRUE(digest() == by_tick[tick]);
  EXPECT_EQ(count(), 4);
}

TEST_F(Rewind, TogglesToastsAndAnEmptyHistory) {
  EXPECT_EQ(psx_rewind_toggle(), 0);
  configure(50, 1);
  g_netplay = 1;
  EXPECT_EQ(psx_rewind_toggle(), 0);
  g_netplay = 0;
  EXPECT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(psx_rewind_accept(), 0) << "nothing to load";
  EXPECT_EQ(psx_rewind_is_open(), 1);
  EXPECT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(psx_rewind_is_open(), 0);
  frame();
  EXPECT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(g_toasts, (std::vector<std::string>{"Rewind is off — enable it in Settings@1800",
                                                "Rewind off during netplay@1500", "Rewind (no snaps yet)@1200",
                                                "Rewind@1200"}));
  // While open nothing is counted or captured.
  const uint32_t f = psx_rewind_frame();
  frame();
  EXPECT_EQ(psx_rewind_frame(), f);
  EXPECT_EQ(psx_rewind_cancel(), 1);
  EXPECT_EQ(psx_rewind_cancel(), 0);
}

TEST_F(Rewind, SlideEasesOverTheInjectedTicks) {
  configure(50, 1);
  ASSERT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(psx_rewind_needs_present(), 1);
  struct Step {
    uint64_t now;
    float slide;
  } opening[] = {{5000, 0.0f}, {5045, 1.0f - 0.75f * 0.75f}, {5090, 0.75f}, {5179, 1.0f}};
  for (const Step& s : opening) {
    psx_rewind_present_tick(s.now);
    EXPECT_NEAR(psx_rewind_slide(), s.slide, 1e-3) << s.now;
  }
  psx_rewind_present_tick(5300);
  EXPECT_FLOAT_EQ(psx_rewind_slide(), 1.0f);
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_present_tick(0);  // a first tick at 0 starts the clock at 1
  psx_rewind_present_tick(91);
  EXPECT_NEAR(psx_rewind_slide(), 0.25f, 1e-3);
  psx_rewind_present_tick(400);
  EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f);
  EXPECT_EQ(psx_rewind_needs_present(), 0);
  const uint32_t* px = nullptr;
  int w = 1, h = 1;
  EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(w, 0);
}

// A key-down acts at once, even when the key is up again before the held
// keys are sampled; a press still held at the next sample is not taken twice
// and repeats like a held pad button.
TEST_F(Rewind, KeyDownActsOnceAndHoldingRepeats) {
  configure(50, 1);
  for (int f = 0; f < 30; ++f) frame();
  ASSERT_EQ(psx_rewind_toggle(), 1);
  ASSERT_EQ(selection(), 29);
  // Quick taps: down and up between two samples.
  psx_rewind_nav_press(1, 0, 0, 0, 100);
  psx_rewind_nav_held(0, 0, 0, 0, 110);
  psx_rewind_nav_press(1, 0, 0, 0, 120);
  psx_rewind_nav_held(0, 0, 0, 0, 130);
  psx_rewind_nav_press(0, 1, 0, 0, 140);
  psx_rewind_nav_held(0, 0, 0, 0, 150);
  EXPECT_EQ(selection(), 28);
  // A press still down at the sample, then held.
  psx_rewind_nav_press(1, 0, 0, 0, 1000);
  struct Step {
    uint64_t now;
    int sel;
  } steps[] = {{1000, 27}, {1279, 27}, {1280, 26}, {1350, 25}};
  for (const Step& st : steps) {
    psx_rewind_nav_held(1, 0, 0, 0, st.now);
    EXPECT_EQ(selection(), st.sel) << st.now;
  }
  psx_rewind_nav_held(0, 0, 0, 0, 1400);
  // A tapped Enter loads the selection; a tapped cancel closes.
  psx_rewind_nav_press(0, 0, 1, 0, 1500);
  EXPECT_EQ(psx_rewind_is_open(), 0);
  ASSERT_TRUE(poll_resumes());
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_nav_press(0, 0, 0, 1, 1600);
  EXPECT_EQ(psx_rewind_is_open(), 0);
  psx_rewind_nav_press(1, 0, 0, 0, 1700);  // a closed strip takes no keys
  EXPECT_EQ(psx_rewind_is_open(), 0);
}

TEST_F(Rewind, PadRepeatAfter280ThenEvery70) {
  configure(50, 1);
  for (int f = 0; f < 30; ++f) frame();
  ASSERT_EQ(psx_rewind_toggle(), 1);
  // Held at opening: nothing until released.
  psx_rewind_nav_held(1, 0, 0, 0, 100);
  EXPECT_EQ(selection(), 29);
  psx_rewind_nav_held(0, 0, 0, 0, 110);
  struct Step {
    uint64_t now;
    int sel;
  } steps[] = {{1000, 28}, {1100, 28}, {1279, 28}, {1280, 27}, {1349, 27}, {1350, 26}, {1420, 25}, {1500, 24}};
  for (const Step& s : steps) {
    psx_rewind_nav_held(1, 0, 0, 0, s.now);
    EXPECT_EQ(selection(), s.sel) << s.now;
  }
  psx_rewind_nav_held(0, 0, 0, 0, 1600);
  psx_rewind_nav_held(0, 1, 0, 0, 1700);
  EXPECT_EQ(selection(), 25);
  psx_rewind_nav_held(0, 1, 0, 0, 1979);
  EXPECT_EQ(selection(), 25);
  psx_rewind_nav_held(0, 1, 0, 0, 1980);
  EXPECT_EQ(selection(), 26);
  // A fresh cancel press closes.
  psx_rewind_nav_held(0, 0, 0, 1, 2000);
  EXPECT_EQ(psx_rewind_is_open(), 0);
}

TEST_F(Rewind, MouseHitsOnlyWhenFullyInAtSeveralWindowSizes) {
  configure(50, 1);
  for (int f = 0; f < 10; ++f) frame();
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_present_tick(10);
  psx_rewind_present_tick(100);
  EXPECT_EQ(psx_rewind_hit_thumb(300, 400, 640, 480), -1) << "still sliding in";
  psx_rewind_present_tick(300);
  psx_rewind_move(-4);  // selection 5: entries 4 and 6 lie either side
  struct Size {
    int w, h;
  } sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}, {320, 240}};
  for (const Size& z : sizes) {
    const int hs = 176 * z.h < 3840 ? 176 : 176 * z.h / 480;
    auto wx = [&](int sx) { return (sx * z.w + 639) / 640; };
    auto wy = [&](int sy) { return z.h - hs + (sy * hs + 175) / 176; };
    EXPECT_EQ(psx_rewind_hit_thumb(wx(300), wy(60), z.w, z.h), 5) << z.w;
    EXPECT_EQ(psx_rewind_hit_thumb(wx(200), wy(60), z.w, z.h), 4) << z.w;  // left: 154..249
    EXPECT_EQ(psx_rewind_hit_thumb(wx(400), wy(60), z.w, z.h), 6) << z.w;  // right: 390..485
    EXPECT_EQ(psx_rewind_hit_thumb(wx(385), wy(60), z.w, z.h), -1) << z.w << " the gap";
    EXPECT_EQ(psx_rewind_hit_thumb(wx(200), wy(24), z.w, z.h), -1) << z.w << " above the small ones";
    EXPECT_EQ(psx_rewind_hit_action(wx(130), wy(160), z.w, z.h), 1) << z.w;
    EXPECT_EQ(psx_rewind_hit_action(wx(250), wy(160), z.w, z.h), 2) << z.w;
    EXPECT_EQ(psx_rewind_hit_action(wx(200), wy(160), z.w, z.h), 0) << z.w;
  }
  psx_rewind_hover(420, 400, 640, 480);
  int hover = -2;
  psx_rewind_debug(nullptr, nullptr, nullptr, &hover);
  EXPECT_EQ(hover, 6);
}

TEST_F(Rewind, StripGolden) {
  configure(50, 1);
  // Thumbnails of plain colour bands, one display picture per capture; the
  // last capture is taken with the display switched off.
  gpu_write_gp1(0x03000000u);
  for (uint32_t n = 0; n < 6; ++n) {
    gpu_write_gp0(0x02000000u | (0x203040u + n * 0x301808u));
    gpu_write_gp0(0);
    gpu_write_gp0((240u << 16) | 320u);
    gpu_write_gp0(0x02000000u | (0xE0E0E0u - n * 0x102030u));
    gpu_write_gp0((uint32_t(n * 30) << 16) | uint32_t(n * 40));
    gpu_write_gp0((60u << 16) | 80u);
    frame();
  }
  gpu_write_gp1(0x03000001u);
  frame();
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_move(-2);
  psx_rewind_present_tick(10);
  psx_rewind_present_tick(300);
  psx_rewind_hover(200 * 2, 960 - 352 + 120, 1280, 960);  // the entry left of the selection
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(psx_rewind_overlay_image(&px, &w, &h), 1);
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 176);
  std::string why;
  EXPECT_TRUE(tw_test::matches_golden("ui/rewind_strip.png", px, w, h, 0, &why)) << why;
}

}  // namespace
