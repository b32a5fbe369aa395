// Save slots on the assembled machine: slot names and folders, the one-time
// migration of legacy files, requests and their refusals, the choice of the
// resume PC with the deferral on an injected clock, saves and loads served
// by the poll (a load leaves through the scheduler's resume, caught here),
// bad slot files that leave the game as it was, writes that fail without
// costing the slot already on disk, thumbnails from 15- and 24-bit displays,
// and the status record.
#include "ui/savestate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/memory.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/session/psx_machine.h"
#include "tests/support/testsupport.h"
#include "tests/ui/ui_fakes.h"
#include "ui/boot_state.h"

namespace {

using namespace tw_test;

using namespace ui_fakes;

// Time stands still unless a test moves it: SetUp points g_savestate_now_ms at test_now and sets
// 1000.0, and the tests add milliseconds by hand. That lets the deferral be checked at 1999 and
// 2000 ms exactly, without sleeping.
double g_now_ms = 0.0;
double test_now() { return g_now_ms; }

// Takes the place of g_savestate_write_file, so its signature has to match that hook. It touches
// no file; whatever is on disk afterwards was left there by the code that called it. The error
// pointer may be null, hence the check.
bool failing_write(const char*, const void*, size_t, std::string* error) {
  if (error) *error = "No space left on device";
  return false;
}

}  // namespace

namespace {

// The identity a state is stamped with. kEntry also shows up in the file names, as the 80010000 in
// state_80010000_slot03.pst, and a state saved under a different value of either is refused on
// load.
constexpr uint32_t kBios = 0x0B007B05u, kEntry = 0x80010000u;

// Fixture for the slot tests. The savestate module, the fakes and the machine keep their state in
// globals, so SetUp puts each setting the tests change back to a known value. Tests queue a
// request and then call poll(), because a request does no work until a poll serves it.
class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_machine_assemble(nullptr);
    g_netplay = g_netplay_host = 0;
    g_hle = 1;
    g_now_ms = 1000.0;
    g_savestate_now_ms = test_now;
    saved_write_ = g_savestate_write_file;
    // Set before savestate_configure because the scope shapes the slot names and the per-disc
    // notice that configure prints. A scope left over from another test would otherwise change the
    // paths.
    savestate_set_disc_scope(0);
    savestate_configure((dir_ / "saves").c_str(), kBios, kEntry, "scph1001", 0);
    drain();
    cpu_ = CPUState{};
    cpu_.pc = 0x80010200u;
    cpu_.gpr[29] = 0x801FFF00u;
    // Fills 4 KiB of RAM at offset 0x10000 with a varying pattern; the byte wraps, so i = 20 gives
    // 260, stored as 4. Tests later overwrite this range with a constant, which makes a restored
    // or untouched RAM visible in ram_crc().
    for (uint32_t i = 0; i < 0x1000; ++i) memory_get_ram_ptr()[0x10000 + i] = uint8_t(i * 13);
  }
  void TearDown() override {
    // Restored here as well as in the test that swaps it, since a failed ASSERT leaves that test
    // early and failing_write would stay installed for the tests that follow.
    g_savestate_write_file = saved_write_;
    g_resume_jump = nullptr;
    drain();
  }
  // Takes whatever an earlier request left behind.
  void drain() {
    // Reading one of these flags also clears it, so calling each once and ignoring the result is
    // enough to reset them.
    savestate_take_load_completed();
    savestate_take_load_failed();
    savestate_take_save_failed();
  }
  // An empty string stands for a refused path: a slot outside 0 to 11, or a configuration that was
  // not accepted. Tests compare against "" for both.
  std::string path(int slot) {
    char buf[512];
    return savestate_slot_path(slot, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  // One poll; what it wrote to stderr. *resumed tells whether it left
  // through the scheduler's resume.
  std::string poll(uint32_t hint, bool* resumed = nullptr) {
    std::jmp_buf jump;
    // The jump buffer lives in this stack frame, so it is armed just for this call and disarmed
    // below before returning. A resume that jumped to it later would land in a frame that no
    // longer exists.
    g_resume_jump = &jump;
    volatile bool left = false;
    // Started before setjmp because setjmp returns twice when a load resumes. Behind it, the
    // second return would start a second capture while the first is still open.
    testing::internal::CaptureStderr();
    // The direct return gives 0 and runs the poll. If the poll reaches the wrapped resume, longjmp
    // brings control back here with 1 and the else branch notes it; the rest of savestate_poll is
    // abandoned.
    if (setjmp(jump) == 0) savestate_poll(&cpu_, hint);
    else left = true;
    g_resume_jump = nullptr;
    if (resumed) *resumed = left;
    return testing::internal::GetCapturedStderr();
  }
  uint32_t ram_crc() { return crc32_compute(memory_get_ram_ptr(), 0x200000); }
  std::string status() {
    char buf[256];
    return savestate_status_json(buf, sizeof buf) ? std::string(buf) : std::string("(none)");
  }
  TempDir dir_;
  CPUState cpu_{};
  bool (*saved_write_)(const char*, const void*, size_t, std::string*) = nullptr;
};

// Builds the start of a legacy slot file: three little-endian words at bytes 0, 4 and 8, then
// zeros up to 36 bytes. A checksum of 0x1111 becomes 11 11 00 00 at bytes 8 to 11, which is what
// the migration reads to pick a folder.
Bytes header(uint32_t magic, uint32_t version, uint32_t checksum) {
  Bytes b(36, 0);
  const uint32_t words[3] = {magic, version, checksum};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) b[size_t(4 * w + i)] = uint8_t(words[w] >> (8 * i));
  return b;
}

}  // namespace

TEST_F(Slots, NamesFoldersAndThePerDiscNotice) {
  const std::string folder = (dir_ / "saves" / "scph1001").string();
  EXPECT_EQ(std::string(savestate_dir()), folder);
  EXPECT_EQ(path(3), folder + "/state_80010000_slot03.pst");
  EXPECT_EQ(path(11), folder + "/state_80010000_slot11.pst");
  EXPECT_EQ(path(12), "") << "twelve slots";
  // An out-of-range slot is refused at the request, so nothing is queued for a later poll.
  EXPECT_EQ(savestate_request_save(12), 0);

  // A root with trailing slashes names the same folder; disc scope 2 names
  // the slot files per disc and tells about the older files it hides.
  write_file(fs::path(folder) / "state_80010000_slot00.pst", Bytes(40, 1));
  savestate_set_disc_scope(2);
  testing::internal::CaptureStdout();
  savestate_configure(((dir_ / "saves").string() + "//").c_str(), kBios, kEntry, "scph1001", 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: 1 savestate(s) in " + folder +
                " predate per-disc naming and are not listed; nothing in them says which disc they were taken "
                "on, so rename with the disc token to use one.\n");
  EXPECT_EQ(path(3), folder + "/state_80010000_disc2_slot03.pst");
  EXPECT_EQ(std::string(savestate_root_dir()), (dir_ / "saves").string());

  // Without a token (netplay) the root is the slot folder.
  savestate_set_disc_scope(0);
  // Passing a null token drops the per-BIOS folder from the path, and configure creates the root
  // itself, as the directory check below confirms.
  savestate_configure((dir_ / "net").c_str(), kBios, kEntry, nullptr, 0);
  EXPECT_EQ(path(0), (dir_ / "net" / "state_80010000_slot00.pst").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "net"));

  // A root too long for its buffer is refused, never cut short.
  testing::internal::CaptureStderr();
  // The refusal also drops the configuration made just before: path(0) becomes empty instead of
  // still pointing into "net", and requests report that nothing is configured. A save therefore
  // cannot land in the previous folder by accident.
  savestate_configure(std::string(600, 'x').c_str(), kBios, kEntry, "scph1001", 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("too long"), std::string::npos);
  EXPECT_EQ(path(0), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_request_save(0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestate: not configured\n");
}

TEST_F(Slots, LegacyFilesMoveOnceIntoTheirBiosFolder) {
  const fs::path root = dir_ / "legacy";
  constexpr uint32_t kOpenBios = 0x0B5E0B5Eu;
  fs::create_directories(root / "scph1001");
  write_file(root / "state_80010000_slot00.pst", header(0x50535842u, 7, kOpenBios));  // OpenBIOS stamp
  write_file(root / "state_80010000_slot01.pst", header(0x50535842u, 7, 0x1111u));    // another BIOS
  write_file(root / "state_ABC_slot02.pst", Bytes(3, 0));                              // unreadable header
  write_file(root / "state_80010000_slot04.pst", header(0x50535842u, 7, 0x2222u));
  // The five bytes of 9 act as a marker. Finding them unchanged after the migration proves that an
  // existing target is kept and the legacy file stays where it was.
  write_file(root / "scph1001" / "state_80010000_slot04.pst", Bytes(5, 9));            // target exists
  write_file(root / "state_80010000_disc2_slot05.pst", Bytes(40, 0));                  // per-disc: stays
  write_file(root / "state_800100000_slot06.pst", Bytes(40, 0));                       // nine digits: stays
  testing::internal::CaptureStdout();
  // A header whose checksum equals the last argument goes to "openbios"; other stamps, and a
  // header too short to read, go to the folder of the current token. Here slots 00, 01 and 02 move
  // and slot 04 is skipped, giving the 3 and 1 in the message and in the marker file.
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", kOpenBios);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: savestate BIOS isolate — migrated 3 legacy .pst (skipped 1) under " + root.string() + "\n");
  EXPECT_TRUE(fs::exists(root / "openbios" / "state_80010000_slot00.pst"));
  EXPECT_TRUE(fs::exists(root / "scph1001" / "state_80010000_slot01.pst"));
  EXPECT_TRUE(fs::exists(root / "scph1001" / "state_ABC_slot02.pst"));
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot04.pst")) << "skipped: its target exists";
  EXPECT_EQ(read_file(root / "scph1001" / "state_80010000_slot04.pst"), Bytes(5, 9));
  EXPECT_TRUE(fs::exists(root / "state_80010000_disc2_slot05.pst"));
  EXPECT_TRUE(fs::exists(root / "state_800100000_slot06.pst"));
  EXPECT_EQ(read_text(root / ".pst_bios_isolated"), "tarnwheel-pst-bios-isolated-v1\nmoved=3\nskipped=1\n");

  // This file carries the OpenBIOS stamp and would have moved in the first run, so its staying put
  // shows that the marker, not the file's name or header, stopped the second one.
  write_file(root / "state_80010000_slot07.pst", header(0x50535842u, 7, kOpenBios));
  testing::internal::CaptureStdout();
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", kOpenBios);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the marker stops a second run";
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot07.pst"));
}

TEST_F(Slots, RequestsAndTheirRefusals) {
  struct Case {
    const char* what;
    int netplay, host, hle;
    // The request under test, so one table covers plain saves, loads and the protocol save. The
    // protocol variant is accepted for a netplay guest where the plain load is refused, and a
    // save, unlike a load, does not need the HLE scheduler.
    int (*request)(int);
    int queued;
    const char* line;
  } cases[] = {
      {"netplay host save", 1, 1, 1, savestate_request_save, 0,
       "savestate: during netplay the host saves and loads from the save-state menu (synced path)\n"},
      {"netplay guest load", 1, 0, 1, savestate_request_load, 0,
       "savestate: netplay guest cannot save/load (host-only)\n"},
      {"protocol save in netplay", 1, 0, 1, savestate_request_save_protocol, 1, ""},
      {"load without the deterministic scheduler", 0, 0, 0, savestate_request_load, 0,
       "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n"},
      {"save without it", 0, 0, 0, savestate_request_save, 1, ""},
      {"load", 0, 0, 1, savestate_request_load, 1, ""},
  };
  for (const Case& c : cases) {
    g_netplay = c.netplay;
    g_netplay_host = c.host;
    g_hle = c.hle;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.request(2), c.queued) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.what;
    EXPECT_EQ(savestate_pending(), c.queued) << c.what;
    if (c.queued) {
      EXPECT_NE(status().find("\"pending\":1,"), std::string::npos) << c.what;
    }
    // Whatever was queued is served (the load finds no file).
    g_netplay = 0;
    // The switches go back to normal before the poll, since a load cannot be served without the
    // scheduler. The poll gets a usable hint so that a queued save completes at once, and a load
    // that gets as far as resuming is caught by the armed jump. Either way the next row starts
    // with an empty queue.
    g_hle = 1;
    savestate_configure((dir_ / "saves").c_str(), kBios, kEntry, "scph1001", 0);
    cpu_.pc = 0x80010200u;
    g_now_ms += 5000;
    poll(0x80010200u);
    drain();
  }
  g_hle = 0;
  testing::internal::CaptureStderr();
  const uint8_t blob[4] = {1, 2, 3, 4};
  EXPECT_EQ(savestate_request_load_blob_protocol(blob, 4), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestate: load_blob requires the HLE scheduler\n");
  g_hle = 1;
  EXPECT_EQ(savestate_request_load_blob_protocol(nullptr, 4), 0);
  EXPECT_EQ(savestate_request_load_blob_protocol(blob, 0), 0);
}

TEST_F(Slots, ResumePcCandidatesAndTheDeferral) {
  struct Case {
    const char* what;
    uint32_t hint, pc, ra;
    // Rows follow the order hint, CPU pc, return address. In the fourth row both the hint
    // 0xBFC00180 and the pc 0x80000080 are vectors, so 0x80010300 from register 31 is used. In the
    // last row the same return address is present but hint and pc are both 0, and the save waits
    // instead.
    uint32_t saved_at;  // 0: deferred
  } cases[] = {
      {"the hint first", 0x80010100u, 0x80010200u, 0x80010300u, 0x80010100u},
      {"no hint: the CPU's pc, where it stands", 0, 0x80010200u, 0x80010300u, 0x80010200u},
      {"an unaligned hint is passed over", 0x80010101u, 0x80010200u, 0, 0x80010200u},
      {"exception vectors are never resume points", 0xBFC00180u, 0x80000080u, 0x80010300u, 0x80010300u},
      {"no hint and the pc is elsewhere: wait", 0, 0, 0x80010300u, 0},
  };
  for (const Case& c : cases) {
    cpu_.pc = c.pc;
    cpu_.gpr[31] = c.ra;
    ASSERT_EQ(savestate_request_save(1), 1);
    const std::string err = poll(c.hint);
    if (c.saved_at) {
      EXPECT_EQ(savestate_last_save_pc(), c.saved_at) << c.what;
      EXPECT_NE(err.find("savestate: SAVED slot 1 @ pc=0x"), std::string::npos) << c.what << err;
      EXPECT_EQ(savestate_pending(), 0) << c.what;
    } else {
      EXPECT_NE(err.find("savestate: deferring slot 1 — no safe resume PC (hint=0x00000000 cpu=0x00000000 "),
                std::string::npos)
          << c.what << err;
      EXPECT_EQ(savestate_pending(), 1) << c.what;
      // Runs the waiting save out of its 2000 ms so that it fails and leaves the queue. Otherwise
      // it would still be pending when the quiet poll below is checked.
      g_now_ms += 2000;
      poll(c.hint);
    }
  }
  EXPECT_EQ(poll(0x80010200u), "") << "nothing queued: the poll is quiet";
  const std::string no_hint = [&] {
    cpu_.pc = 0x80010200u;
    savestate_request_save(1);
    return poll(0);
  }();
  EXPECT_NE(no_hint.find("savestate: slot 1 resume_pc was 0 — using fallback pc=0x80010200\n"), std::string::npos);

  // No candidate at all: the deferral is logged once, then after 2000 ms
  // the save fails, and a load queued meanwhile runs in that same poll.
  cpu_ = CPUState{};
  ASSERT_EQ(savestate_request_save(5), 1);
  const std::string first = poll(0);
  EXPECT_NE(first.find("savestate: deferring slot 5"), std::string::npos) << first;
  g_now_ms += 1999;
  EXPECT_EQ(poll(0), "") << "logged once";
  ASSERT_EQ(savestate_request_load(6), 1);
  EXPECT_EQ(poll(0), "") << "the load waits behind the save";
  g_now_ms += 1;
  const std::string failed = poll(0);
  EXPECT_NE(failed.find("savestate: SAVE FAILED slot 5 — no safe resume PC (hint=0x00000000"), std::string::npos)
      << failed;
  EXPECT_NE(failed.find("savestate: LOAD FAILED slot 6 " + path(6)), std::string::npos) << failed;
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_take_save_failed(), 0) << "one-shot";
  EXPECT_EQ(savestate_take_load_failed(), 1);
  // A failed save resets the recorded pc to 0, so a value from an earlier successful save cannot
  // be mistaken for this one's.
  EXPECT_EQ(savestate_last_save_pc(), 0u);
  EXPECT_EQ(savestate_pending(), 0);
}

// A queued save asks the interrupt check for the polls: the first check that
// is a snapshot point serves it at once, however rarely the polls run
// otherwise; checks that are not (a call that ran nested, a nested dispatch)
// leave it queued without a deferral line.
TEST_F(Slots, AQueuedSaveIsServedAtTheNextSnapshotPointOfTheCheck) {
  const int32_t depth = g_psx_dispatch_depth;
  cpu_.pc = 0x80010200u;
  ASSERT_EQ(savestate_request_save(2), 1);
  // The request itself raises this flag and serving the save lowers it again; the rows below check
  // that it stays raised for as long as the save is pending.
  EXPECT_EQ(g_psx_polls_wanted, 1);
  // One save request is shared by all rows, so the row that serves it has to come last. The resume
  // pc is valid in each of them, which leaves the site and the dispatch depth to decide: site 5 or
  // depth 2 is passed over, site 1 at depth 1 is taken.
  struct Case {
    const char* what;
    int32_t site, depth;
    bool served;
  } cases[] = {
      {"after a call that ran natively", 5, 1, false},
      {"inside a nested dispatch", 1, 2, false},
      {"at a transfer of the outermost loop", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_cosim_dirty_pump_site = c.site;
    g_dirty_safe_resume_pc = cpu_.pc;
    g_psx_dispatch_depth = c.depth;
    testing::internal::CaptureStderr();
    // Goes through the real interrupt check instead of the poll() helper, because the link between
    // the two is what is tested. No jump is armed, as a save returns normally.
    psx_check_interrupts(&cpu_);
    const std::string err = testing::internal::GetCapturedStderr();
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
    g_psx_dispatch_depth = depth;
    EXPECT_EQ(savestate_pending(), c.served ? 0 : 1) << err;
    EXPECT_EQ(g_psx_polls_wanted, c.served ? 0 : 1);
    EXPECT_EQ(err.find("deferring"), std::string::npos) << err;
    if (c.served) {
      EXPECT_NE(err.find("savestate: SAVED slot 2 @ pc=0x80010200 -> " + path(2)), std::string::npos) << err;
      EXPECT_TRUE(savestate_slot_exists(2));
    }
  }
}

TEST_F(Slots, SaveThenLoadResumesTheSavedMachine) {
  cpu_.gpr[4] = 0x1234u;
  ASSERT_EQ(savestate_request_save(0), 1);
  // The hint differs from cpu_.pc (0x80010200), so seeing 0x80010400 after the load proves that
  // the chosen resume pc was written into the state, not the register as it stood.
  poll(0x80010400u);
  ASSERT_EQ(savestate_last_save_pc(), 0x80010400u);
  ASSERT_TRUE(savestate_slot_exists(0));
  int64_t mtime = 0;
  EXPECT_EQ(savestate_slot_mtime(0, &mtime), 1);
  EXPECT_GT(mtime, 0);
  char reason[128];
  EXPECT_EQ(savestate_slot_compatible(0, reason, sizeof reason), 1) << reason;
  EXPECT_EQ(savestate_slot_compatible(7, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing");
  const std::string saved_status = status();
  const uint32_t saved_ram = ram_crc();

  // The game runs on, then the player loads.
  std::memset(memory_get_ram_ptr() + 0x10000, 0xEE, 0x1000);
  cpu_.gpr[4] = 0;
  cpu_.pc = 0x80012000u;
  ASSERT_EQ(savestate_request_load(0), 1);
  bool resumed = false;
  const std::string err = poll(0x80012000u, &resumed);
  ASSERT_TRUE(resumed) << err;
  EXPECT_EQ(g_resumed_pc, 0x80010400u);
  EXPECT_EQ(cpu_.pc, 0x80010400u);
  EXPECT_EQ(cpu_.gpr[4], 0x1234u);
  EXPECT_EQ(ram_crc(), saved_ram);
  EXPECT_NE(err.find("savestate: LOADED slot 0 -> resuming pc=0x80010400 (boot="), std::string::npos) << err;
  EXPECT_EQ(savestate_take_load_completed(), 1);
  EXPECT_EQ(savestate_take_load_completed(), 0);
  const std::string st = status();
  EXPECT_NE(st, saved_status);
  EXPECT_NE(st.find("\"pending\":0,\"last_ok\":1,\"last_op\":\"load\",\"last_slot\":0"), std::string::npos) << st;

  // A queued in-memory state is loaded before the slot.
  uint8_t* raw = nullptr;
  size_t raw_len = 0;
  CPUState other = cpu_;
  other.pc = 0x80010800u;
  ASSERT_EQ(boot_state_save_buffer_raw(&other, kBios, kEntry, &raw, &raw_len), 1);
  ASSERT_EQ(savestate_request_load_blob_protocol(raw, raw_len), 1);
  // Freed before the poll that loads it, so the request must have taken its own copy. A change
  // that kept the caller's pointer would read freed memory here.
  std::free(raw);
  const std::string blob = poll(0, &resumed);
  ASSERT_TRUE(resumed) << blob;
  EXPECT_EQ(g_resumed_pc, 0x80010800u);
  EXPECT_NE(blob.find(" [blob]\n"), std::string::npos) << blob;
}

TEST_F(Slots, BadSlotFilesLeaveTheGameWhereItWas) {
  // A state whose pc is the exception vector: it loads, but cannot resume.
  CPUState vector_pc = cpu_;
  vector_pc.pc = 0xBFC00180u;
  // Written with boot_state_save directly, because a queued save would pass over a vector when
  // choosing its pc. The file is otherwise valid, so the refusal comes from the check on the
  // resume pc.
  ASSERT_EQ(boot_state_save(&vector_pc, kBios, kEntry, path(9).c_str()), 1);
  // Copied before the first load, which may already replace the registers in cpu_ before it is
  // refused. Each case below starts again from this copy.
  CPUState c = cpu_;
  ASSERT_EQ(savestate_request_load(9), 1);
  bool resumed = false;
  std::string err = poll(0, &resumed);
  EXPECT_FALSE(resumed);
  EXPECT_NE(err.find("savestate: LOAD FAILED slot 9 — resume pc=0xBFC00180 (null/undispatchable)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(savestate_take_load_failed(), 1);

  // Files that are not a state of this BIOS and game.
  uint8_t* good = nullptr;
  size_t good_len = 0;
  ASSERT_EQ(boot_state_save_buffer(&c, kBios, kEntry, &good, &good_len), 1);
  const Bytes whole(good, good + good_len);
  std::free(good);
  uint8_t* other = nullptr;
  size_t other_len = 0;
  // Flipping one bit of the BIOS value, and below adding 4 to the entry, gives states that are
  // complete and well formed but belong elsewhere. They can be refused on identity alone, unlike
  // the empty, halved and oversized files.
  ASSERT_EQ(boot_state_save_buffer(&c, kBios ^ 1, kEntry, &other, &other_len), 1);
  const Bytes other_bios(other, other + other_len);
  std::free(other);
  ASSERT_EQ(boot_state_save_buffer(&c, kBios, kEntry + 4, &other, &other_len), 1);
  const Bytes other_game(other, other + other_len);
  std::free(other);
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"empty", {}},
      {"truncated", Bytes(whole.begin(), whole.begin() + whole.size() / 2)},
      {"over the size limit", Bytes(70u << 20, 0x42)},
      {"another BIOS", other_bios},
      {"another game", other_game},
  };
  for (const Case& k : cases) {
    write_file(path(8), k.file);
    // Makes RAM differ from what the state files hold, so that even a partial load before the
    // refusal would change the checksum compared below.
    std::memset(memory_get_ram_ptr() + 0x10000, 0x5A, 0x100);
    const uint32_t before = ram_crc();
    cpu_ = c;
    ASSERT_EQ(savestate_request_load(8), 1);
    err = poll(0, &resumed);
    EXPECT_FALSE(resumed) << k.what;
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 8 " + path(8)), std::string::npos) << k.what << ": " << err;
    EXPECT_EQ(savestate_take_load_failed(), 1) << k.what;
    EXPECT_EQ(ram_crc(), before) << k.what << ": the game runs on from where it was";
    EXPECT_EQ(cpu_.pc, c.pc) << k.what;
    EXPECT_NE(status().find("\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":8"), std::string::npos) << k.what;
  }
}

TEST_F(Slots, AFailedWriteKeepsTheSlotAlreadyThere) {
  ASSERT_EQ(savestate_request_save(4), 1);
  poll(0x80010400u);
  const Bytes before = read_file(path(4));
  const std::string thumb = path(4).substr(0, path(4).size() - 4) + ".thumb";
  const Bytes thumb_before = read_file(thumb);
  ASSERT_FALSE(before.empty());
  // A 12-byte header followed by 128 x 96 pixels of 4 bytes: 12 + 49152 = 49164 bytes.
  ASSERT_EQ(thumb_before.size(), 12u + 128 * 96 * 4);

  g_savestate_write_file = failing_write;
  // Changes RAM so that a second save would produce different bytes. Without this, an overwritten
  // slot could look the same as one that was kept.
  std::memset(memory_get_ram_ptr() + 0x10000, 0x77, 0x1000);
  ASSERT_EQ(savestate_request_save(4), 1);
  const std::string err = poll(0x80010400u);
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 4 @ pc=0x80010400 -> " + path(4)), std::string::npos) << err;
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_last_save_pc(), 0u);
  const uint8_t blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_write_slot(4, blob, sizeof blob), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(savestate_capture_thumb(4), 0);
  EXPECT_EQ(read_file(path(4)), before) << "the slot on disk is untouched";
  EXPECT_EQ(read_file(thumb), thumb_before);
  for (const auto& e : fs::directory_iterator(fs::path(path(4)).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  // The same write now succeeds, which ties the failures above to the writer alone. Eight
  // arbitrary bytes are enough, since writing and reading a slot does not check that it holds a
  // state.
  g_savestate_write_file = saved_write_;
  EXPECT_EQ(savestate_write_slot(4, blob, sizeof blob), 1);
  EXPECT_EQ(read_file(path(4)), Bytes(blob, blob + 8));
  uint8_t* back = nullptr;
  size_t n = 0;
  ASSERT_EQ(savestate_read_slot(4, &back, &n), 1);
  EXPECT_EQ(Bytes(back, back + n), Bytes(blob, blob + 8));
  // savestate_read_slot hands the buffer over to the caller, who releases it with free.
  std::free(back);
}

TEST_F(Slots, ThumbnailsSampleTheShownPicture) {
  gr_set_backend(0);
  gr_set_scale(1);
  gpu_init();
  // VRAM words made from their position, so every sample shows where it was taken.
  std::vector<uint16_t> vram(1024 * 512);
  // Column x and row y hold 3x + 97y, so (10, 2) gives 224, and neighbours differ by 3 across and
  // 97 down. The largest value, 3069 + 49567 = 52636, fits in 16 bits without wrapping.
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t((i % 1024) * 3 + (i / 1024) * 97);
  gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
  struct Case {
    const char* what;
    uint32_t mode;  // GP1(08h) bits
  } cases[] = {
      {"15-bit 320 x 240", 0x01},
      {"15-bit 640 x 480 interlaced", 0x03 | 0x04 | 0x20},
      {"24-bit 320 x 240", 0x01 | 0x10},
  };
  std::vector<uint32_t> px(128 * 96);
  for (const Case& c : cases) {
    gpu_write_gp1(0x08000000u | c.mode);
    gpu_write_gp1(0x06000000u | 0x260u | 0xC60u << 12);
    gpu_write_gp1(0x07000000u | 16u | 256u << 10);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x03000000u);  // display on
    ASSERT_EQ(savestate_capture_thumb(2), 1) << c.what;
    ASSERT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 1) << c.what;
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // The expected pixel is worked out from the display size the GPU reports: at 320 x 240,
    // thumbnail column 64 maps to 64 * 320 / 128 = 160 and row 48 to 120. Mismatches are counted
    // so that a fault gives one failure instead of thousands.
    const uint32_t W = info.width ? uint32_t(info.width) : 320u, H = info.height ? uint32_t(info.height) : 240u;
    int wrong = 0;
    for (uint32_t r = 0; r < 96; ++r)
      for (uint32_t col = 0; col < 128; ++col)
        wrong += px[r * 128 + col] != (0xFF000000u | gpu_display_pixel_argb(&info, col * W / 128, r * H / 96));
    EXPECT_EQ(wrong, 0) << c.what << " (" << W << " x " << H << ")";
  }
  gpu_write_gp1(0x03000001u);  // display off
  // Capturing with the display off still succeeds and yields black with full alpha, rather than
  // failing or keeping the picture from the last case.
  ASSERT_EQ(savestate_capture_thumb(2), 1);
  ASSERT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 1);
  EXPECT_EQ(std::count(px.begin(), px.end(), 0xFF000000u), 128 * 96) << "opaque black";
  const Bytes file = read_file(path(2).substr(0, path(2).size() - 4) + ".thumb");
  ASSERT_GE(file.size(), 12u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "PSTH");
  // Prefilled with 7 so that any write shows. A size other than the stored 128 x 96 is refused
  // before the caller's buffer is touched.
  std::vector<uint32_t> small(64 * 48, 7u);
  EXPECT_EQ(savestate_read_thumb(2, small.data(), 64, 48), 0);
  EXPECT_EQ(std::count(small.begin(), small.end(), 7u), 64 * 48) << "the buffer is left alone";
}
