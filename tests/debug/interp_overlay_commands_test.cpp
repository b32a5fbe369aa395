// The interpreter log commands and their files, the execution-probe and
// lockstep replies, the overlay loader commands over the real loader, and
// the PC probes armed from the environment at start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "runcode/code_provider.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"

namespace {

namespace fs = std::filesystem;

// The reply is returned as raw text, final newline included, so tests can compare it byte for
// byte.
std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

// Returns the text after the first match of the key, up to the next comma or closing bracket.
// String values keep their quotes, and a list or object is cut at its first comma or bracket.
// There must be no space after the colon.
std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  // The three extra characters are the key's two quotes and the colon.
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}' && reply[e] != ']') ++e;
  return reply.substr(v, e - v);
}

// A file that cannot be opened reads as an empty string, so a missing dump shows up as a mismatch
// in the comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Python's reader accepts every text (one JSON value each).
std::string json_errors(const std::vector<std::string>& texts) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("tw_json_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string files;
  for (size_t i = 0; i < texts.size(); ++i) {
    const fs::path f = dir / (std::to_string(i) + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(f) << texts[i];
    files += " " + f.string();
  }
  // The script prints a line only for a file that fails to parse, and error output is merged into
  // the pipe. An empty result therefore means that every text was accepted.
  FILE* p = popen(("python3 -c 'import json,sys\nfor f in sys.argv[1:]:\n  try: json.loads(open(f).read())\n  except "
                   "Exception as e: print(f, e)' " + files + " 2>&1")
                      .c_str(),
                  "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  fs::remove_all(dir);
  return out;
}

// Gives each test empty logs and an empty working folder, because the log commands read
// process-wide globals and write their files relative to the current folder.
class InterpLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tw_interp_logs_" + std::to_string(getpid()));
    // A folder left by an earlier run that had the same process id would otherwise bring its old
    // files along.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    clear();
  }
  void TearDown() override {
    clear();
    // The process has to leave the folder before it is removed, or later tests would start in one
    // that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Each log is a single record, the newest, beside a counter of the records made so far. The
  // counter must be cleared too, since it is what the replies report as the total.
  static void clear() {
    g_dirty_ram_block_log = {};
    g_dirty_ram_flow_log = {};
    g_dirty_ram_insn_log = {};
    g_dirty_ram_block_log_seq = g_dirty_ram_flow_log_seq = g_dirty_ram_insn_log_seq = 0;
  }
  fs::path old_, dir_;
};

TEST_F(InterpLogs, EmptyLogsAnswerNothingHeld) {
  // The whole reply is compared, which also fixes the member order and the default bounds: without
  // a filter the range runs from 0 to 0xFFFFFFFF.
  EXPECT_EQ(ask("{\"cmd\":\"dirty_insn_log\",\"id\":1}"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x00000000\",\"pc_hi\":\"0xFFFFFFFF\","
            "\"changed_only\":0,\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(ask("{\"cmd\":\"dirty_flow_log\",\"id\":2}"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":\"0x00000000\",\"target_hi\":\"0xFFFFFFFF\","
            "\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(ask("{\"cmd\":\"dirty_block_dump_file\",\"id\":3}"),
            "{\"id\":3,\"ok\":true,\"file\":\"debug/dirty_block_log.json\",\"entries\":0}\n");
  // An empty log still writes a file, and that file must be a valid empty list.
  EXPECT_EQ(read_all("debug/dirty_block_log.json"), "[]\n");
}

TEST_F(InterpLogs, FiltersAreHalfOpenAndTheNewestRecordIsListed) {
  // The counter is one ahead of the newest record's number: seven made, numbered 0 to 6, and only
  // number 6 is still held. This is why available is 1 below.
  g_dirty_ram_block_log_seq = 7;
  g_dirty_ram_block_log.seq = 6;
  g_dirty_ram_block_log.target = 0x80012000;
  g_dirty_ram_block_log.t2 = 0x1234;
  g_dirty_ram_insn_log_seq = 3;
  g_dirty_ram_insn_log.seq = 2;
  g_dirty_ram_insn_log.pc = 0x80011000;
  // The register is 5 before and after, so the changed_only filter drops this record. The
  // transferred value of 9 does not count as a change.
  g_dirty_ram_insn_log.before_s0 = 5;
  g_dirty_ram_insn_log.after_s0 = 5;
  g_dirty_ram_insn_log.transferred = 9;
  // The lower bound is included and the upper one is not. For the target 0x80012000 an upper bound
  // of the same value gives nothing, while 0x80012004 matches. Bounds may be written with or
  // without 0x.
  struct Case {
    const char* request;
    const char* emitted;
  } cases[] = {
      {"{\"cmd\":\"dirty_block_log\",\"id\":1}", "1"},
      {"{\"cmd\":\"dirty_block_log\",\"id\":1,\"target_lo\":\"80012000\",\"target_hi\":\"80012004\"}", "1"},
      {"{\"cmd\":\"dirty_block_log\",\"id\":1,\"target_hi\":\"0x80012000\"}", "0"},
      {"{\"cmd\":\"dirty_block_log\",\"id\":1,\"target_lo\":\"0x80012001\"}", "0"},
      {"{\"cmd\":\"dirty_insn_log\",\"id\":1,\"pc_lo\":\"0x80011000\",\"pc_hi\":\"0x80011001\"}", "1"},
      {"{\"cmd\":\"dirty_insn_log\",\"id\":1,\"changed_only\":1}", "0"},
      {"{\"cmd\":\"dirty_flow_log\",\"id\":1}", "0"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) {
    replies.push_back(ask(c.request));
    EXPECT_EQ(field(replies.back(), "emitted"), c.emitted) << c.request << " " << replies.back();
  }
  EXPECT_NE(replies[0].find("\"entries\":[{\"seq\":6,\"target\":\"0x80012000\","), std::string::npos) << replies[0];
  EXPECT_EQ(field(replies[0], "t2"), "\"0x00001234\"");
  EXPECT_EQ(field(replies[0], "available"), "1");
  // Now s0 goes from 5 to 6, and the same filter lets the record through.
  g_dirty_ram_insn_log.after_s0 = 6;
  replies.push_back(ask("{\"cmd\":\"dirty_insn_log\",\"id\":1,\"changed_only\":1}"));
  EXPECT_EQ(field(replies.back(), "emitted"), "1");
  EXPECT_EQ(field(replies.back(), "transferred"), "9");
  // The status reports the counter, 3, and not the number of the record held, 2.
  EXPECT_EQ(field(ask("{\"cmd\":\"insn_freeze_status\",\"id\":2}"), "insn_log_seq"), "3");

  // The name contains a space, which has to survive both the request and the file system. The file
  // lands in the debug folder like the default one.
  replies.push_back(ask("{\"cmd\":\"dirty_insn_dump_file\",\"id\":3,\"path\":\"sub dir.json\"}"));
  EXPECT_EQ(replies.back(), "{\"id\":3,\"ok\":true,\"file\":\"debug/sub dir.json\",\"entries\":1}\n");
  replies.push_back(read_all("debug/sub dir.json"));
  replies.push_back(ask("{\"cmd\":\"dirty_block_dump_file\",\"id\":4}"));
  replies.push_back(read_all("debug/dirty_block_log.json"));
  EXPECT_NE(replies.back().find("\"t2\":\"0x00001234\",\"sp\":"), std::string::npos) << replies.back();
  // Replies and file contents go through one run of the parser, since starting Python for each
  // would be slow.
  EXPECT_EQ(json_errors(replies), "");
}

TEST_F(InterpLogs, DumpPathsStayInsideAndUnwritableFilesFail) {
  // A file where a folder of the path should be.
  fs::create_directories("debug");
  // With a plain file of this name, debug/plain/taken.json can never be opened. The case with
  // no/such/folder.json shows that missing subfolders are not created either.
  std::ofstream("debug/plain") << "x";
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"{\"cmd\":\"dirty_insn_dump_file\",\"id\":1,\"path\":\"../x.json\"}",
       "{\"id\":1,\"ok\":false,\"error\":\"path outside the working folder\"}\n"},
      {"{\"cmd\":\"dirty_block_dump_file\",\"id\":2,\"path\":\"/tmp/x.json\"}",
       "{\"id\":2,\"ok\":false,\"error\":\"path outside the working folder\"}\n"},
      {"{\"cmd\":\"dirty_block_dump_file\",\"id\":3,\"path\":\"plain/taken.json\"}",
       "{\"id\":3,\"ok\":false,\"error\":\"open failed\"}\n"},
      {"{\"cmd\":\"dirty_insn_dump_file\",\"id\":4,\"path\":\"no/such/folder.json\"}",
       "{\"id\":4,\"ok\":false,\"error\":\"open failed\"}\n"},
      {"{\"cmd\":\"overlay_fp_dump\",\"id\":5,\"path\":\"../fp.json\"}",
       "{\"id\":5,\"ok\":false,\"error\":\"path outside the working folder\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  // Checks the disk as well as the reply: a refused path must not have been written to.
  EXPECT_FALSE(fs::exists("../x.json"));
}

// A value that does not parse must act as if it had not been sent. An empty target_hi therefore
// reads as the open upper bound and not as 0, which would match nothing.
TEST_F(InterpLogs, TextWhereNumbersBelongReadsAsTheDefault) {
  struct Case {
    const char* request;
    const char* key;
    const char* value;
  } cases[] = {
      {"{\"cmd\":\"dirty_insn_log\",\"id\":1,\"changed_only\":\"yes\"}", "changed_only", "0"},
      {"{\"cmd\":\"dirty_insn_log\",\"id\":1,\"pc_lo\":\"zz\"}", "pc_lo", "\"0x00000000\""},
      {"{\"cmd\":\"dirty_block_log\",\"id\":1,\"target_hi\":\"\"}", "target_hi", "\"0xFFFFFFFF\""},
      {"{\"cmd\":\"xprobe_arm\",\"id\":1,\"frame_trip\":\"often\"}", "frame_trip", "0"},
      {"{\"cmd\":\"overlay_native_block\",\"id\":1,\"clear\":\"all\"}", "ok", "true"},
      {"{\"cmd\":\"lockstep\",\"id\":1,\"lo\":\"a\",\"hi\":\"b\"}", "ok", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(field(ask(c.request), c.key), c.value) << c.request;
}

TEST(ProbeReports, WatchListAndReportsAlwaysParse) {
  std::vector<std::string> replies;
  replies.push_back(ask("{\"cmd\":\"xprobe_watch\",\"id\":1}"));
  // The watch list belongs to the process, so the exact text for an empty list is only expected
  // when the module itself reports no targets.
  const int n = dirty_ram_xprobe_watch_count();
  if (n == 0) {
    EXPECT_EQ(replies.back(),
              "{\"id\":1,\"ok\":true,\"count\":0,\"watching\":[],\"note\":\"no targets watched - the xprobe watched dump "
              "will be empty regardless of what the game calls; pass targets=0x... to watch\"}\n");
  }
  // The warmup is sent as hex text, and 0x10 comes back as 16. The stack size was not sent and
  // reads 0.
  EXPECT_EQ(ask("{\"cmd\":\"xprobe_arm\",\"id\":2,\"frame_trip\":3,\"warmup\":\"0x10\"}"),
            "{\"id\":2,\"ok\":true,\"frame_trip\":3,\"stk_kb\":0,\"warmup\":16}\n");
  for (const char* r : {"{\"cmd\":\"xprobe\",\"id\":3}", "{\"cmd\":\"lockstep\",\"id\":4,\"lo\":5}",
                        "{\"cmd\":\"lockstep_func\",\"id\":5,\"lo\":1,\"hi\":2,\"record_only\":1}"}) {
    replies.push_back(ask(r));
    EXPECT_EQ(field(replies.back(), "ok"), "true") << replies.back();
  }
  EXPECT_EQ(json_errors(replies), "");
}

TEST(ProbeReports, ProbeAndShadowRepliesComeFromTheirModules) {
  std::vector<std::string> replies;
  // The three targets are separated by a comma with a space and by a semicolon, and both forms
  // must split. 0x8001a954 is held without its segment bits, as 0x0001A954.
  replies.push_back(ask("{\"cmd\":\"xprobe_watch\",\"id\":1,\"targets\":\"0x8001a954, 0x80046264;0x10\"}"));
  EXPECT_EQ(field(replies.back(), "count"), "3") << replies.back();
  EXPECT_NE(replies.back().find("\"0x0001A954\""), std::string::npos) << replies.back();
  replies.push_back(ask("{\"cmd\":\"xprobe\",\"id\":2}"));
  EXPECT_NE(replies.back().find("\"xprobe\":{"), std::string::npos) << replies.back();
  // This part of the reply has a space after the colon, so it is searched for directly and not
  // through field().
  EXPECT_NE(replies.back().find("\"tripped\": 0"), std::string::npos) << replies.back();
  EXPECT_EQ(ask("{\"cmd\":\"overlay_diff_on\",\"id\":3}"), "{\"id\":3,\"ok\":true,\"diff_mode\":1}\n");
  replies.push_back(ask("{\"cmd\":\"overlay_shadow_dump\",\"id\":4}"));
  EXPECT_NE(replies.back().find("\"shadow\":{\"diff_mode\":1,\"shadow_calls\":"), std::string::npos)
      << replies.back();
  replies.push_back(ask("{\"cmd\":\"overlay_shadow_detail\",\"id\":5}"));
  EXPECT_NE(replies.back().find("\"detail\":{\"captured\":"), std::string::npos) << replies.back();
  // The mode is shared by the process, so it has to be off again before the next test.
  EXPECT_EQ(ask("{\"cmd\":\"overlay_diff_off\",\"id\":6}"), "{\"id\":6,\"ok\":true,\"diff_mode\":0}\n");
  dirty_ram_xprobe_watch_set(nullptr);
  EXPECT_EQ(json_errors(replies), "");
}

TEST(OverlayCommands, RealLoaderRepliesParseAndSwitch) {
  std::vector<std::string> replies;
  // The checks after the loop pick replies by position: 0 is the loader status, 7 the autocompile
  // status and 8 the probe. New requests belong at the end of the list.
  for (const char* r : {"{\"cmd\":\"overlay_loader_status\",\"id\":1}", "{\"cmd\":\"overlay_candidates\",\"id\":2}",
                        "{\"cmd\":\"overlay_candidates\",\"id\":3,\"pc\":\"80012000\"}",
                        "{\"cmd\":\"overlay_candidates\",\"id\":4,\"pc\":\"80012000\",\"lazy\":1}",
                        "{\"cmd\":\"overlay_native_ring\",\"id\":5}", "{\"cmd\":\"overlay_shadow_dump\",\"id\":6}",
                        "{\"cmd\":\"overlay_shadow_detail\",\"id\":7}", "{\"cmd\":\"autocompile_status\",\"id\":8}",
                        "{\"cmd\":\"overlay_cps_probe\",\"id\":9,\"addr\":\"0x80012340\"}"}) {
    replies.push_back(ask(r));
    EXPECT_EQ(field(replies.back(), "ok"), "true") << replies.back();
  }
  EXPECT_EQ(field(replies[0], "image_warm_pending"), "0");
  EXPECT_NE(replies[0].find("\"irq_skip_nested\":"), std::string::npos);
  // The address is reported without its segment bits, so 0x80012340 comes back as 0x00012340.
  EXPECT_EQ(field(replies[8], "probe_pc"), "\"0x00012340\"") << replies[8];
  EXPECT_NE(replies[7].find("\"autocapture\":{\"wedged\":"), std::string::npos) << replies[7];
  EXPECT_EQ(json_errors(replies), "");

  // The block list: clear and add answers that one address; a full list
  // keeps its 64.
  EXPECT_EQ(ask("{\"cmd\":\"overlay_native_block\",\"id\":10,\"clear\":1,\"addr\":\"0x80012000\"}"),
            "{\"id\":10,\"ok\":true,\"count\":1,\"hits\":" + std::to_string(overlay_loader_native_block_hits()) +
                ",\"blocked\":[\"0x00012000\"]}\n");
  // One address is already in the list and 63 more fill it to 64.
  for (uint32_t i = 1; i < 64; ++i) overlay_loader_native_block_add(0x80020000u + 4 * i);
  // The address that no longer fits is dropped without pushing out an older one: the count stays
  // 64 and the new address is not listed.
  const std::string full = ask("{\"cmd\":\"overlay_native_block\",\"id\":11,\"addr\":\"0x80030000\"}");
  EXPECT_EQ(field(full, "count"), "64");
  EXPECT_EQ(full.find("0x00030000"), std::string::npos);
  EXPECT_EQ(field(ask("{\"cmd\":\"overlay_native_block\",\"id\":12,\"clear\":1}"), "count"), "0");

  EXPECT_EQ(ask("{\"cmd\":\"overlay_diff_on\",\"id\":13}"), "{\"id\":13,\"ok\":true,\"diff_mode\":1}\n");
  EXPECT_EQ(ask("{\"cmd\":\"overlay_diff_off\",\"id\":14}"), "{\"id\":14,\"ok\":true,\"diff_mode\":0}\n");
  // There may be no active provider, or one without a name. The guard below keeps a null pointer
  // from reaching the string.
  const PsxCodeProvider* p = code_provider_active();
  EXPECT_EQ(ask("{\"cmd\":\"autocompile_run\",\"id\":15}"),
            std::string("{\"id\":15,\"ok\":true,\"started\":0,\"backend\":\"") + (p && p->name ? p->name : "") +
                "\"}\n");
  EXPECT_EQ(field(ask("{\"cmd\":\"overlay_capture_dump\",\"id\":16}"), "ok"), "true");
}

TEST(PcProbes, ArmedFromTheEnvironmentAtStart) {
  // The list mixes a space and a comma as separators and names one address twice.
  setenv("PSX_PC_PROBE", "0x80044580 0x80010000,0x80044580", 1);
  // The second variable arms probes of its own: 0x0006A52C, looked for in the dump below, is not
  // in the list above.
  setenv("PSX_SARN_INTRO_PROBE", "3", 1);
  // The number of armed probes is announced on standard output, so the output is captured around
  // the call.
  testing::internal::CaptureStdout();
  debug_pc_probe_arm_from_env();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tarnwheel: pc_probe armed (10 pcs)\n");
  // The variables are removed as soon as they have been read, so that nothing later in the
  // process, or a child of it, sees them.
  unsetenv("PSX_PC_PROBE");
  unsetenv("PSX_SARN_INTRO_PROBE");
  const std::string d = ask("{\"cmd\":\"pc_probe_dump\",\"id\":1}");
  EXPECT_EQ(field(d, "armed"), "1");
  EXPECT_EQ(field(d, "n_pcs"), "10");
  EXPECT_EQ(field(d, "sample_max"), "48");
  EXPECT_NE(d.find("{\"pc\":\"0x0006A52C\""), std::string::npos) << d;
  // Probe addresses are printed without their segment bits, so 0x80010000 from the list appears as
  // 0x00010000.
  EXPECT_NE(d.find("{\"pc\":\"0x00010000\""), std::string::npos) << d;
  EXPECT_EQ(ask("{\"cmd\":\"pc_probe_clear\",\"id\":2}"), "{\"id\":2,\"ok\":true}\n");
}

}  // namespace
