// The CD-ROM controller's diagnostic records as the debug server and the
// netplay tools read them, over the mixed-mode disc (an xorriso ISO): DMA
// channel 3 transfer history against the image's bytes, the sector and
// command histories, the trace ring, timing records and their statistics
// parsed by Python's json, and the netplay bisect log.
#include "devices/cdrom/cdrom_debug.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/machine/memory.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/dma/dma.h"
#include "devices/dma/dma_debug.h"
#include "tests/devices/cdrom_guest.h"

// Netplay's side of the bisect log, scripted while `on`.
namespace {
// A default-constructed script is off, so assigning BisectScript{} hands the three functions back
// to their real versions.
struct BisectScript {
  bool on = false;
  uint32_t tick = 0;
  int resim = 0;
};
// The function-local static is built on first use, so the wrappers work whenever the controller
// first calls them.
BisectScript& bisect() {
  static BisectScript s;
  return s;
}
}  // namespace

extern "C" {
// These names follow the linker's --wrap convention: calls to the plain symbol land in __wrap_,
// and __real_ reaches the wrapped function. The C linkage keeps the names unmangled, which the
// linker needs to match them.
int __real_psx_netplay_cd_bisect_active(void);
uint32_t __real_psx_netplay_sim_tick(void);
int __real_psx_netplay_is_resimulating(void);
int __wrap_psx_netplay_cd_bisect_active(void) { return bisect().on ? 1 : __real_psx_netplay_cd_bisect_active(); }
uint32_t __wrap_psx_netplay_sim_tick(void) { return bisect().on ? bisect().tick : __real_psx_netplay_sim_tick(); }
int __wrap_psx_netplay_is_resimulating(void) {
  return bisect().on ? bisect().resim : __real_psx_netplay_is_resimulating();
}
}

namespace {

using cdg::Bytes;
using cdg::Drive;
using cdg::kPort0;
using cdg::kPort3;
using cdg::mixed;
using cdg::setloc;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// must leave the test itself.
#define NEED_DISC()                                   \
  do {                                                \
    if (!mixed().ok()) GTEST_SKIP() << mixed().error; \
  } while (0)

// Channel registers lie 16 bytes apart from 0x1F801080, so channel 3 starts at 0x1F8010B0. The
// control register DPCR is shared by the channels.
constexpr uint32_t kMadr3 = 0x1F8010B0, kBcr3 = 0x1F8010B4, kChcr3 = 0x1F8010B8, kDpcr = 0x1F8010F0;

// The ISO holds 2048 bytes per sector, so LBA 16 is bytes 32768 to 34815. The LBA must lie inside
// the image, as the range is not checked.
Bytes iso_sector(uint32_t lba) {
  const Bytes iso = tw_test::read_file(mixed().dir / "data.iso");
  return Bytes(iso.begin() + lba * 2048, iso.begin() + (lba + 1) * 2048);
}
// The index counts words, not bytes: word 496 starts at byte 1984.
uint32_t word_at(const Bytes& b, size_t i) { return tw_test::load_le32(&b[4 * i]); }

// Reads one data sector at lba and leaves it as the current one, the
// interrupt acknowledged and the host's data request set.
void first_sector(Drive& d, uint32_t lba) {
  // Mode 0x80 selects double speed with 2048-byte sectors. The mode and the target go in before
  // ReadN (0x06), which starts reading with both.
  d.eager(0x0E, {0x80});
  d.eager(0x02, setloc(lba));
  d.eager(0x06);
  const cdg::Irq irq = d.next();
  // Type 1 is the data-ready interrupt. A failed ASSERT returns from this helper only, and the
  // calling test goes on.
  ASSERT_EQ(irq.type, 1);
  // Index 0 must be selected first: it makes port 3 the request register, where bit 7 asks for the
  // sector's data.
  cdrom_write(kPort0, 0);
  cdrom_write(kPort3, 0x80);
}

// Moves `words` words (0: the sector's count) by DMA channel 3 to addr.
void dma_sector(uint32_t addr, uint32_t words) {
  // Sets each channel's enable bit, channel 3's being bit 15. This, the address and the count must
  // be in place before the CHCR write, which starts the transfer.
  dma_write(kDpcr, 0x0FFFFFFF);
  dma_write(kMadr3, addr);
  dma_write(kBcr3, words);
  dma_write(kChcr3, 0x11000000u);
  // Waits for the busy bit, 24, to fall. The bound of 4096 steps of 64 cycles turns a stuck
  // transfer into a failure instead of an endless loop.
  for (int i = 0; i < 4096 && (dma_read(kChcr3) & 0x01000000u); ++i) dma_advance(64);
  ASSERT_EQ(dma_read(kChcr3) & 0x01000000u, 0u) << "the transfer ends";
}

// The history returns a running total, not a fill level, so the newest entry sits at (total - 1)
// modulo the ring size. At least one transfer must have been recorded. The result refers to the
// ring slot itself, not to a copy.
const CdromDmaHistoryEntry& newest_transfer() {
  const CdromDmaHistoryEntry* h = nullptr;
  const uint64_t n = dma_debug_get_cdrom_history(&h);
  return h[(n - 1) % DMA_CDROM_HISTORY_RING];
}

TEST(CdromDiag, DmaTransferHistoryAndSectorHistoryHoldTheImageBytes) {
  NEED_DISC();
  Drive d(mixed().cue.c_str());
  dma_init();
  // The log may already hold entries from earlier tests, so the old total serves both as the
  // baseline and as the index of the new entry.
  const uint32_t log_before = cd_dma_log_get_total();
  first_sector(d, 16);
  const Bytes want = iso_sector(16);
  dma_sector(0x40000, 0);

  EXPECT_EQ(0, std::memcmp(memory_get_ram_ptr() + 0x40000, want.data(), 2048));
  ASSERT_EQ(dma_debug_get_cdrom_history(nullptr), 1u);
  const CdromDmaHistoryEntry& e = newest_transfer();
  EXPECT_EQ(e.requested_words, 512u);
  EXPECT_EQ(e.moved_words, 512u);
  EXPECT_EQ(e.completed, 1);
  EXPECT_EQ(e.start_addr, 0x40000u);
  // 512 words of 4 bytes move the address on by 0x800.
  EXPECT_EQ(e.final_addr, 0x40800u);
  EXPECT_EQ(e.lba, 16);
  EXPECT_EQ(e.sector_size, 2048);
  EXPECT_EQ(e.sector_read_pos_start, 0);
  EXPECT_EQ(e.sector_read_pos_end, 2048);
  EXPECT_EQ(e.sector_available_start, 1);
  // The transfer used up all 2048 bytes, so no sector is left to read.
  EXPECT_EQ(e.sector_available_end, 0);
  EXPECT_EQ(e.mode, 0x80);
  ASSERT_EQ(e.first_count, 16);
  ASSERT_EQ(e.last_count, 16);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(e.first_words[i], word_at(want, i)) << i;
    // The last 16 of 512 words begin at word 496.
    EXPECT_EQ(e.last_words[i], word_at(want, 496 + i)) << i;
  }
  ASSERT_EQ(cd_dma_log_get_total(), log_before + 1);
  int32_t lba = 0;
  uint32_t addr = 0, len = 0;
  cd_dma_log_get_entry(log_before, &lba, &addr, &len);
  EXPECT_EQ(lba, 16);
  EXPECT_EQ(addr, 0x40000u);
  EXPECT_EQ(len, 2048u);

  const CdromSectorRecord* sh = nullptr;
  const uint64_t sectors = cdrom_debug_get_sector_history(&sh);
  ASSERT_GE(sectors, 1u);
  const CdromSectorRecord& s = sh[0];
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.lba, 16);
  EXPECT_EQ(s.bytes, 2048u);
  EXPECT_EQ(s.queued, 1);
  // The flag reads 0 although DMA has already drained this sector.
  EXPECT_EQ(s.consumed, 0);
  EXPECT_EQ(s.have_raw, 1);
  EXPECT_EQ(s.header_mode, 2);
  // The record keeps only the first 128 bytes of the 2048.
  EXPECT_EQ(s.captured, 128);
  EXPECT_EQ(Bytes(s.head, s.head + 128), Bytes(want.begin(), want.begin() + 128));

  // A 20-word transfer keeps words 1-16 first and 5-20 last.
  cdrom_write(kPort0, 0);
  cdrom_write(kPort3, 0x00);  // the request's fall rewinds the sector
  cdrom_write(kPort3, 0x80);
  dma_sector(0x50000, 20);
  const CdromDmaHistoryEntry& t = newest_transfer();
  EXPECT_EQ(t.moved_words, 20u);
  ASSERT_EQ(t.first_count, 16);
  ASSERT_EQ(t.last_count, 16);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(t.first_words[i], word_at(want, i));
    EXPECT_EQ(t.last_words[i], word_at(want, 4 + i));
  }
  // 20 words are 80 bytes, so 1968 bytes remain and the sector stays available.
  EXPECT_EQ(t.sector_read_pos_end, 80);
  EXPECT_EQ(t.sector_available_end, 1);

  // A cancel closes the open entry as not completed.
  dma_write(kMadr3, 0x60000);
  dma_write(kBcr3, 8);
  dma_write(kChcr3, 0x11000000u);
  // Clearing the busy bit with no dma_advance since the start cancels the transfer before a word
  // moves. It still counts as the third history entry.
  dma_write(kChcr3, 0x00000000u);
  EXPECT_EQ(newest_transfer().completed, 0);
  EXPECT_EQ(newest_transfer().moved_words, 0u);
  EXPECT_EQ(dma_debug_get_cdrom_history(nullptr), 3u);
  d.eager(0x09);
}

TEST(CdromDiag, CommandHistoryAndTraceOfAScriptedSequence) {
  NEED_DISC();
  Drive d(mixed().cue.c_str());
  d.call(0x01);
  d.call(0x02, setloc(20));
  d.call(0x0E, {0x80});
  d.command(0x06);     // ReadN: its acknowledge stays pending
  d.command(0x19, {0x20});  // queued behind it
  d.take();                 // runs the queued Test
  d.next();                 // the Test's answer
  d.next();                 // the first sector

  const CdromCommandRecord* h = nullptr;
  // Five commands give six records, because the Test command is recorded twice: as Q when it is
  // queued and as C when it runs.
  ASSERT_EQ(cdrom_debug_get_command_history(&h), 6u);
  struct {
    char kind;
    uint8_t op;
    Bytes params;
  } const want[] = {
      {'C', 0x01, {}}, {'C', 0x02, setloc(20)}, {'C', 0x0E, {0x80}}, {'C', 0x06, {}}, {'Q', 0x19, {0x20}},
      {'C', 0x19, {0x20}},
  };
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h[i].seq, i);
    EXPECT_EQ(h[i].kind, uint8_t(want[i].kind));
    EXPECT_EQ(h[i].opcode, want[i].op);
    ASSERT_EQ(h[i].param_count, want[i].params.size());
    EXPECT_EQ(Bytes(h[i].params, h[i].params + h[i].param_count), want[i].params);
    // Unused parameter slots must be zero, not left over from an earlier command.
    for (size_t k = h[i].param_count; k < 16; ++k) EXPECT_EQ(h[i].params[k], 0);
  }
  // Setloc parameters are BCD but the recorded seek position is binary. LBA 20 lies 150 frames
  // after 00:00:00, which gives 00:02:20.
  EXPECT_EQ(Bytes(h[1].seek, h[1].seek + 3), (Bytes{0, 2, 20})) << "status taken after the command ran";
  EXPECT_EQ(h[2].mode_reg, 0x80);
  EXPECT_EQ(h[3].reading, 1);
  EXPECT_EQ(h[3].stat_reg & 0x20, 0x20);
  // The queue record already shows the occupied slot, while the record of the same command
  // running, h[5], shows it emptied.
  EXPECT_EQ(h[4].queued_valid, 1);
  EXPECT_EQ(h[4].queued_opcode, 0x19);
  EXPECT_EQ(h[5].queued_valid, 0);

  // The trace of the Getstat after the controller's start: the port
  // writes, the command, its interrupt posted and raised 5000 cycles later.
  const CdromTraceRecord* t = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&t);
  std::string kinds;
  // One character per record makes a position in the string also an index into the trace. This
  // holds only while the ring has not wrapped.
  for (uint64_t i = 0; i < n; ++i) kinds += char(t[i].kind);
  EXPECT_EQ(kinds[0], 'N');
  // A command without parameters needs just two writes, the index and the command byte, so this
  // pattern first fits the Getstat.
  const size_t at = kinds.find("WWCIF");
  ASSERT_NE(at, std::string::npos) << kinds.substr(0, 40);
  EXPECT_EQ(t[at].address, kPort0);
  EXPECT_EQ(t[at + 1].address, cdg::kPort1);
  EXPECT_EQ(t[at + 1].value, 0x01u);
  EXPECT_EQ(t[at + 1].aux, 1);
  EXPECT_EQ(t[at + 2].value, 0x01u);
  EXPECT_EQ(t[at + 3].irq_flag, 3);
  EXPECT_EQ(t[at + 4].value, 3u);
  std::set<char> seen;
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(t[i].seq, i);
    seen.insert(char(t[i].kind));
  }
  for (char k : {'R', 'W', 'C', 'Q', 'I', 'F', 'S', 'N'}) EXPECT_TRUE(seen.count(k)) << k;
  d.eager(0x09);
}

// The guest never acknowledges the first data-ready: the next sector is
// deferred, the one after loses it.
TEST(CdromDiag, LostDataReadyIsFlaggedAndTraced) {
  NEED_DISC();
  Drive d(mixed().cue.c_str());
  d.eager(0x0E, {0x80});
  d.eager(0x02, setloc(16));
  d.eager(0x06);
  // Timing records are numbered by a running total, so this test's sectors are base, base + 1 and
  // base + 2.
  const uint64_t base = cdrom_timing_total();
  while (cdrom_timing_total() < base + 3) d.step(cdg::Drive::horizon());
  // Long enough for the 5000-cycle delay before an interrupt is raised, yet far short of the
  // 225,792 cycles to a fourth sector.
  d.run(10000);
  CdromTimingRecord r[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cdrom_timing_record(int64_t(base) + i, &r[i]), 1);
  EXPECT_EQ(r[0].flags, CDROM_TIMING_DATA | CDROM_TIMING_ARMED | CDROM_TIMING_RAISED);
  EXPECT_EQ(r[0].raised - r[0].armed, 5000u);
  EXPECT_EQ(r[0].actual, r[0].due) << "the first sector comes on time";
  EXPECT_EQ(r[0].lba, 16);
  // Sector 17 waits behind the unacknowledged interrupt until sector 18 arrives and takes its
  // place, so 17 carries LOST and 18 only DEFERRED.
  EXPECT_EQ(r[1].flags, CDROM_TIMING_DATA | CDROM_TIMING_DEFERRED | CDROM_TIMING_LOST);
  EXPECT_EQ(r[2].flags, CDROM_TIMING_DATA | CDROM_TIMING_DEFERRED);
  EXPECT_EQ(r[2].lba, 18);
  // One sector at double speed: 33,868,800 CPU cycles per second divided by 150 sectors.
  EXPECT_EQ(r[2].actual - r[1].actual, 225792u);

  const CdromTraceRecord* t = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&t);
  int lost = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (t[i].kind == 'P') {
      ++lost;
      EXPECT_EQ(t[i].value, 18u) << "the newest sector's LBA";
    }
  EXPECT_EQ(lost, 1);
  CdromDebugSnapshot snap;
  cdrom_debug_snapshot(&snap);
  EXPECT_EQ(snap.deferred_lost, 1u);
  // Counts both sectors that had to wait, including the lost one, so only one is still pending.
  EXPECT_EQ(snap.dataready_deferred, 2u);
  EXPECT_EQ(snap.pending_dataready, 1);
  EXPECT_EQ(snap.last_sector_lba, 18);
  // A null snapshot must be accepted; the call only has to return.
  cdrom_debug_snapshot(nullptr);
  d.take();
  d.eager(0x09);
}

TEST(CdromDiag, RingsWrapAtTheirSizes) {
  NEED_DISC();
  Drive d(mixed().cue.c_str());
  // 65,537 port reads: record 0 now holds sequence 65,536.
  cdrom_debug_clear_trace();
  // The inclusive bound makes one read more than the ring holds, so just slot 0 is overwritten and
  // slot 1 keeps sequence 1.
  for (uint32_t i = 0; i <= CDROM_TRACE_RING; ++i) cdrom_read(kPort0);
  const CdromTraceRecord* t = nullptr;
  ASSERT_EQ(cdrom_debug_get_trace(&t), uint64_t(CDROM_TRACE_RING) + 1);
  EXPECT_EQ(t[0].seq, uint64_t(CDROM_TRACE_RING));
  EXPECT_EQ(t[0].kind, 'R');
  EXPECT_EQ(t[1].seq, 1u);
  EXPECT_EQ(t[1].address, kPort0);
  cdrom_debug_clear_trace();
  EXPECT_EQ(cdrom_debug_get_trace(nullptr), 0u);

  // 4,100 sectors never acknowledged: timing records wrap.
  d.eager(0x0E, {0x80});
  d.eager(0x02, setloc(16));
  d.eager(0x06);
  const uint64_t base = cdrom_timing_total();
  while (cdrom_timing_total() < base + CDROM_TIMING_RING + 4) {
    const uint32_t h = cdrom_cycles_to_irq(255);
    // With no interrupt scheduled, or one very far off, a fixed step of 1000 cycles keeps time
    // moving so that the loop ends.
    d.step(h == 0 || h > 1000000 ? 1000 : h);
  }
  const int64_t total = int64_t(cdrom_timing_total());
  CdromTimingRecord r;
  // The ring keeps 4096 records: total - 4096 is the oldest readable one and total - 1 the newest.
  // Numbers outside that range, negative ones and a null target answer 0.
  EXPECT_EQ(cdrom_timing_record(total - 4097, &r), 0);
  EXPECT_EQ(cdrom_timing_record(total - 4096, &r), 1);
  EXPECT_EQ(r.seq, uint64_t(total - 4096));
  EXPECT_EQ(cdrom_timing_record(total - 1, &r), 1);
  EXPECT_EQ(cdrom_timing_record(total, &r), 0);
  EXPECT_EQ(cdrom_timing_record(-1, &r), 0);
  EXPECT_EQ(cdrom_timing_record(total - 1, nullptr), 0);
  const CdromSectorRecord* s = nullptr;
  const uint64_t sectors = cdrom_debug_get_sector_history(&s);
  ASSERT_GT(sectors, uint64_t(CDROM_SECTOR_RING) / 2);
  EXPECT_EQ(s[(sectors - 1) % CDROM_SECTOR_RING].seq, sectors - 1);
  d.take();
  d.eager(0x09);
}

// Runs Python's json over "{" + members + "}" and prints the keys in order
// with their values.
std::string py_json(const std::string& members) {
  std::string out;
  // The formatters write members without the outer braces, so these are added here. The compact
  // separators keep arrays free of blanks, and Python's dict keeps the members' order, so callers
  // can compare the whole line. Text that does not parse makes Python exit with an error.
  const int rc = tw_test::run_program(
      {"python3", "-c",
       "import json, sys\n"
       "d = json.loads(sys.argv[1])\n"
       "print(' '.join('%s=%s' % (k, json.dumps(v, separators=(',', ':'))) for k, v in d.items()))\n",
       "{" + members + "}"},
      &out);
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string timing_json() {
  char buf[2048];
  const int n = cdrom_timing_stats_json(buf, sizeof buf);
  EXPECT_GT(n, 0);
  // A length below the buffer size shows that the text was not cut off.
  EXPECT_LT(n, int(sizeof buf));
  return buf;
}

TEST(CdromDiag, TimingAndWarmRouteStatisticsParseAsJson) {
  NEED_DISC();
  if (!tw_test::have_program("python3")) GTEST_SKIP() << "python3 missing";
  Drive d(mixed().cue.c_str());
  cdrom_timing_reset();
  EXPECT_EQ(py_json(timing_json()),
            "stream_starts=0 records=0 dropped=0 data_sectors=0 schedule_exact=0 schedule_early=0 schedule_late=0 "
            "late_cycles_avg=0 late_cycles_max=0 late_bins=[0,0,0,0,0] irq_armed=0 arm_delay_avg=0 arm_delay_max=0 "
            "intc_exposed=0 exposure_delay_avg=0 exposure_delay_max=0 exposure_over_1x_sector=0 pended=0 lost=0 "
            "dma_refills=0 data_span_cycles=0 window_cycles=0 read_start_count=0 read_start_cycles=0 pause_count=0 "
            "pause_cycles=0 seek_count=0 seek_cycles=0 motor_count=0 motor_cycles=0 stop_count=0 stop_cycles=0 "
            "latency_upper_cycles=0")
      << "averages over nothing are 0";

  // Five sectors taken at once, then a Pause.
  d.eager(0x0E, {0x80});
  d.eager(0x02, setloc(16));
  d.eager(0x06);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(d.next().type, 1);
  const uint64_t pause_at = d.now();
  d.eager(0x09);
  const std::string j = py_json(timing_json());
  // The first sector takes two periods of 225,792 cycles, giving 451,584, and the span from first
  // to fifth is four periods, 903,168. The trailing blank in each pattern stops "records=5 " from
  // matching 50.
  for (const char* want :
       {"stream_starts=1 ", "records=5 ", "dropped=0 ", "data_sectors=5 ", "schedule_exact=5 ", "schedule_early=0 ",
        "late_cycles_avg=0 ", "late_bins=[5,0,0,0,0] ", "irq_armed=5 ", "arm_delay_avg=0 ", "intc_exposed=5 ",
        "exposure_delay_avg=5000 ", "exposure_delay_max=5000 ", "exposure_over_1x_sector=0 ", "pended=0 ", "lost=0 ",
        "data_span_cycles=903168 ", "read_start_count=1 ", "read_start_cycles=451584 ", "pause_count=1 ",
        "seek_count=0 ", "motor_count=0 "})
    EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;
  EXPECT_GE(d.now(), pause_at);

  // The temporary vector lives until the end of this statement, so its pointer is good for this
  // call only.
  cdrom_register_warm_route(100, std::vector<int32_t>{200, 300}.data(), 2, 64);
  char buf[512];
  const int n = cdrom_warm_route_stats_json(buf, sizeof buf);
  ASSERT_GT(n, 0);
  // Registering a route configures and enables it but does not arm it; with no route active the
  // index is -1.
  EXPECT_EQ(py_json(buf),
            "configured=1 enabled=1 armed=0 active=0 routes=1 active_route=-1 arm_lba=100 route_entries=2 "
            "next_entry=0 rate=64 matches=0 mismatches=0 sectors=0 consumer_waits=0 consumer_wait_cycles=0");

  // Bad buffers: the statistics formatter answers 0 or 1 and writes nothing.
  char probe[4] = {'x', 'x', 'x', 'x'};
  // A null buffer answers 0 whatever the size, and a size of zero or less answers 1. The
  // warm-route formatter below answers 0 in both cases.
  EXPECT_EQ(cdrom_timing_stats_json(nullptr, 100), 0);
  EXPECT_EQ(cdrom_timing_stats_json(probe, 0), 1);
  EXPECT_EQ(cdrom_timing_stats_json(probe, -4), 1);
  EXPECT_EQ(cdrom_warm_route_stats_json(probe, 0), 0);
  EXPECT_EQ(cdrom_warm_route_stats_json(nullptr, 10), 0);
  // The length is passed because the probe has no terminating zero.
  EXPECT_EQ(std::string(probe, 4), "xxxx");
  // Drops the registered warm route, so that it cannot affect later tests.
  cdrom_init(nullptr);
}

TEST(CdromDiag, BisectLogLinesForIssueQueueAndDone) {
  NEED_DISC();
  Drive d(mixed().cue.c_str());
  bisect().on = true;
  bisect().tick = 4242;
  bisect().resim = 1;
  // Capture starts after the drive is set up, so the text holds only what the commands below log.
  testing::internal::CaptureStderr();
  d.call(0x01);
  d.call(0x02, {0x00, 0x02, 0x16});
  // Left unacknowledged on purpose: the next command then has to queue, which produces the QUEUE
  // line.
  d.command(0x13);
  d.command(0x14, {0x01});
  d.take();
  d.next();
  // GetID answers twice, an acknowledge and then the result, so it logs both an ISSUE and a DONE
  // line.
  d.call(0x1A);
  d.next();
  const std::string err = testing::internal::GetCapturedStderr();
  // The script is reset before the first ASSERT, since a failure there leaves the test and would
  // keep the wrappers scripted for later ones.
  bisect() = BisectScript{};
  std::vector<std::string> lines;
  // Splits at newlines. A last line without one is kept, because substr limits the oversized count
  // to the end of the text.
  for (size_t at = 0; at < err.size();) {
    const size_t nl = err.find('\n', at);
    lines.push_back(err.substr(at, nl - at));
    at = nl == std::string::npos ? err.size() : nl + 1;
  }
  // Commands 01, 02 and 13 give one line each, 14 gives QUEUE and ISSUE, and 1A gives ISSUE and
  // DONE.
  ASSERT_EQ(lines.size(), 7u) << err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("tarnwheel: rb cd-cmd ISSUE sim=4242 cyc=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" cmd=01 n=0 params=- stat=02 rn=1 resp=02 irq_f=03 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" resim=1"), std::string::npos);
  EXPECT_NE(lines[1].find(" cmd=02 n=3 params=00,02,16 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" seek=00:02:16 lba=16 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" cmd=13 n=0 params=- "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" tracks=3 td_lba=-1 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("cd-cmd QUEUE "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" cmd=14 n=1 params=01 "), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("cd-cmd ISSUE "), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(" cmd=14 n=1 params=01 "), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(" tracks=0 td_lba=0 "), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find(" cmd=1a n=0 params=- "), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("cd-cmd DONE "), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find(" cmd=1a n=0 params=- "), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find(" rn=8 resp=02,00,20,00,"), std::string::npos) << lines[6];
}

TEST(CdromDiag, LastSectorCopyRefusesBadRangesAndStaysInTheBuffer) {
  NEED_DISC();
  Drive d(mixed().cue.c_str());
  first_sector(d, 17);
  const Bytes want = iso_sector(17);
  uint8_t dst[3000];
  CdromLastSectorInfo info;
  std::memset(dst, 0xEE, sizeof dst);
  // The request is cut at the sector's end: 2048 - 100 leaves 1948 bytes, and the byte after them
  // must keep its fill value.
  EXPECT_EQ(cdrom_debug_copy_last_sector(100, 3000, dst, &info), 1948);
  EXPECT_EQ(Bytes(dst, dst + 1948), Bytes(want.begin() + 100, want.end()));
  EXPECT_EQ(dst[1948], 0xEE);
  EXPECT_EQ(info.last_sector_lba, 17);
  EXPECT_EQ(info.last_sector_size, 2048);
  EXPECT_EQ(info.sector_available, 1);
  EXPECT_EQ(info.sector_size, 2048);
  // The pair -2048 and 4096 ends exactly at 2048, so checking only the end would let it through;
  // the start needs its own check. Offset 2048 is the first one past the data.
  struct {
    int offset, size;
    bool dst;
  } const bad[] = {{-1, 10, true}, {-2048, 4096, true}, {2048, 1, true}, {5000, 1, true},
                   {0, 0, true},   {0, -1, true},       {0, 10, false}};
  for (const auto& c : bad) {
    std::memset(dst, 0xEE, sizeof dst);
    // Cleared for each case, so the LBA found afterwards must come from this very call.
    info = CdromLastSectorInfo{};
    EXPECT_EQ(cdrom_debug_copy_last_sector(c.offset, c.size, c.dst ? dst : nullptr, &info), 0)
        << c.offset << " " << c.size;
    EXPECT_EQ(dst[0], 0xEE);
    EXPECT_EQ(info.last_sector_lba, 17) << "the information is filled all the same";
  }
  // Only 8 bytes remain after offset 2040, and the information pointer may be null.
  EXPECT_EQ(cdrom_debug_copy_last_sector(2040, 100, dst, nullptr), 8);
  d.eager(0x09);
}

}  // namespace
