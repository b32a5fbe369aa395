// The overlay capture writers under ThreadSanitizer: the preserve writer
// draining snapshots queued by the emulation thread while on-demand and
// periodic snapshots commit from other threads, and autocapture ticks
// handing jobs to its writer thread and back. The machine's RAM, the
// executed-code maps and the other neighbours are stood in for here.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/machine/dirty_ram.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "runcode/code_provider.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_autocapture.h"
#include "runcode/overlay_capture.h"

namespace {
uint8_t* g_ram = nullptr;
std::atomic<int> g_requests{0};
int request_one(void) { return ++g_requests, 1; }
int not_busy(void) { return 0; }
int configured(void) { return 1; }
void poll(void) {}
// The provider reports itself configured and never busy, and each request is counted and answered
// with 1.
const PsxCodeProvider kProvider = {"gcc", configured, request_one, not_busy, poll};
}  // namespace

extern "C" {
uint32_t g_dirty_ram_exec_page_bitmap[16];
// One bit stands for each 4-byte instruction: 16384 words of 32 bits cover 2 MiB. The page bitmap
// covers the same range with 16 words, one bit for each 4 KiB.
uint32_t g_dirty_ram_exec_pc_bitmap[16384];
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
uint32_t g_overlay_region_floor = 0x98000u;
uint64_t g_dirty_window_dispatches = 0, g_dirty_ram_insns_run = 0;
// The block is allocated zeroed on first use and kept for the whole process, so both tests work on
// the same RAM.
uint8_t* memory_get_ram_ptr(void) {
  if (!g_ram) g_ram = static_cast<uint8_t*>(calloc(PSX_RAM_SIZE, 1));
  return g_ram;
}
void memory_store_page_changed(uint32_t) {}
uint32_t dirty_ram_get_bitmap_word_count(void) { return 16; }
int fntrace_is_game_started(void) { return 1; }
void overlay_loader_check_cache(uint32_t, uint32_t) {}
int overlay_loader_registered_count(void) { return 0; }
int cdrom_load_in_progress(void) { return 0; }
const PsxCodeProvider* code_provider_active(void) { return &kProvider; }
}  // extern "C"
uint64_t s_frame_count = 0;

namespace {

// Sets the instruction bit and its page bit together. For off 0x101000 these are bit 0 of word
// 0x2020 in the instruction map and bit 1 of word 8 in the page map. Offsets must stay below 2
// MiB, where the maps end.
void mark(uint32_t off) {
  g_dirty_ram_exec_pc_bitmap[off >> 7] |= 1u << ((off >> 2) & 31);
  g_dirty_ram_exec_page_bitmap[off >> 17] |= 1u << ((off >> 12) & 31);
}

// mkdtemp writes the chosen name into its argument, hence the local array. Failure gives an empty
// path, which the tests assert against.
std::filesystem::path temp_dir() {
  char tmpl[] = "/tmp/tw-tsan-capture-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? std::filesystem::path(d) : std::filesystem::path();
}

TEST(OverlayCaptureThreads, PreserveWriterAndCommitsFromSeveralThreads) {
  const auto dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(overlay_capture_set_path((dir / "overlay_captures.json").c_str()), 1);
  overlay_capture_configure_history(1, nullptr, "TSAN");
  overlay_capture_set_enabled(1);
  uint8_t w[4] = {1, 2, 3, 4};
  overlay_capture_on_dma(0x140000, 4, w);
  // Other threads commit private snapshots while the emulation thread
  // queues preserve snapshots before "loads".
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([t] {
      // RAM and bitmaps belong to the thread, so what the threads contend for is the sequence
      // counter and the commit itself.
      std::vector<uint8_t> ram(PSX_RAM_SIZE, uint8_t(t));
      std::vector<uint32_t> exec(16384), disp(16384), pages(16);
      // Marks the first instruction of one page per thread; thread 1 marks 0x121000, bit 0 of word
      // 0x2420. The page bitmap is then derived from this map.
      exec[(0x120000 + 0x1000 * t) >> 7] = 1;
      capture_executed_pages(pages.data(), 16, exec.data(), 0, PSX_RAM_SIZE, 0);
      for (int i = 0; i < 5; ++i)
        write_and_commit_snapshot(16, pages.data(), disp.data(), exec.data(), ram.data(), "autocap",
                                  capture_next_seq());
    });
  }
  // Twenty rounds over eight pages come back to each page with new contents: page 0 holds 0, then
  // 8, then 16 in its first byte.
  for (int i = 0; i < 20; ++i) {
    mark(0x100000 + 0x1000 * uint32_t(i % 8));
    memory_get_ram_ptr()[0x100000 + 0x1000 * (i % 8)] = uint8_t(i);
    overlay_capture_before_dma(0x100000 + 0x1000 * uint32_t(i % 8), 2048);
  }
  // The threads are joined and the pending writes waited for before the folder is checked and
  // removed, so no writer is left using it.
  for (auto& t : others) t.join();
  overlay_capture_write_json();
  overlay_capture_wait_pending();
  EXPECT_TRUE(std::filesystem::exists(dir / "overlay_captures.json"));
  std::filesystem::remove_all(dir);
}

TEST(OverlayCaptureThreads, AutocaptureHandsJobsToItsWriterAndBack) {
  const auto dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(overlay_capture_set_path((dir / "overlay_captures.json").c_str()), 1);
  overlay_capture_configure_history(0, nullptr, nullptr);
  overlay_capture_set_enabled(1);
  uint8_t w[4] = {1, 2, 3, 4};
  overlay_capture_on_dma(0x140000, 4, w);
  overlay_autocapture_set_enabled(1);
  // Each round moves the frame count and the dispatch count forward and changes one of sixteen
  // pages, so the tick sees both time and activity.
  for (int i = 0; i < 400; ++i) {
    s_frame_count += 150;
    g_dirty_window_dispatches += 1000;
    mark(0x120000 + 0x1000 * uint32_t(i % 16));
    memory_get_ram_ptr()[0x120000 + 0x1000 * (i % 16)] = uint8_t(i);  // the guest keeps running
    overlay_autocapture_tick();
    int state = 0;
    overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
    // A nonzero state gets 2 ms of real time for the writer thread to progress; otherwise the loop
    // goes straight to the next tick.
    if (state != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Shutdown comes before the wait, and both before the folder is removed, because either could
  // still involve files in it.
  overlay_autocapture_shutdown();
  overlay_capture_wait_pending();
  // At least one tick must have led all the way to a provider request, or the hand-off was not
  // exercised.
  EXPECT_GT(g_requests.load(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
