// Real ends of real processes: this test program, hard-linked into a fresh
// folder (so its freeze dumps land in that folder's diagnostics/), runs as a
// child that installs the crash handlers and then crashes, aborts, halts
// fatally or waits for a signal. The parent checks how it ended, reads the
// run report through Python's json and counts the freeze dumps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "debug/crash_trace.h"
#include "core/util/host_time.h"
#include "core/hooks/session_hooks.h"
#include "debug/freeze_heartbeat.h"
#include "host/frame/frame_calls.h"
#include "tests/debug/child_process.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using debug_test::Child;
using debug_test::dumps_in;
using debug_test::json_members;

// The variable is set by CrashEnd::start and inherited by the child. Null therefore means an
// ordinary test run, and the wraps and CrashChild.Run below all decide their side by it.
const char* child_mode() { return std::getenv("TW_DEBUG_CHILD"); }

// ---- The child side ----------------------------------------------------

int s_polls = 0;

// A real fault, not the sanitizers' report of one.
__attribute__((no_sanitize("address", "undefined"), noinline)) void write_null(volatile int* p) { *p = 1; }

// Recursion until the stack runs out (the flag is never cleared).
volatile bool s_deeper = true;
// Each call holds at least 4 KiB of volatile frame, so an 8 MiB stack lasts at most 2048 calls.
// Reading frame[0] after the inner call returns keeps the array alive across it, so the recursion
// cannot be turned into a loop that uses no stack.
__attribute__((no_sanitize("address", "undefined"), noinline)) int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return (s_deeper ? overflow(depth + 1) : 0) + frame[0];
}

// Leaves a mark in the output that shows whether exit() ran its handlers. It flushes because
// stdout may be a pipe, where the line would otherwise stay in the buffer.
void say_atexit() {
  std::printf("atexit ran\n");
  std::fflush(stdout);
}

// Runs one mode and does not return into gtest, so the child ends by the mode's own signal or
// status and not by a test result. Handlers go in first, because every mode relies on them being
// in place when it crashes or is signalled.
[[noreturn]] void child_main(const std::string& mode) {
  psx_crash_trace_install_handlers();
  if (mode == "segv") {
    write_null(nullptr);
  } else if (mode == "overflow") {
    overflow(0);
  } else if (mode == "bus") {
    // Raised rather than provoked, unlike segv and overflow: the handler sees the signal without a
    // faulting memory access behind it.
    raise(SIGBUS);
  } else if (mode == "fpe") {
    raise(SIGFPE);
  } else if (mode == "ill") {
    raise(SIGILL);
  } else if (mode == "segv_small_disk") {
    // Files end at 1 KiB: the report cannot be written whole.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 1024 bytes. With SIGXFSZ ignored above, a write past the limit
    // fails with an error; by default that signal would kill the process before the null write is
    // reached.
    const rlimit lim{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    write_null(nullptr);
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "fatal_null") {
    psx_fatal_halt(nullptr);
  } else if (mode == "fatal_quote") {
    psx_fatal_halt("bad \"op\" at C:\\x\nnext line");
  } else if (mode == "fatal_long") {
    // 10240 characters are far more than the 382 that FatalStderrAndLongReason expects in the
    // report, so the cut is certain to be exercised.
    static std::string reason(10240, 'r');
    psx_fatal_halt(reason.c_str());
  } else if (mode == "fatal_empty") {
    psx_fatal_halt("");
  } else if (mode == "fatal_backend") {
    // 40 characters, then an empty and a null name, which keep it.
    freeze_heartbeat_start("abcdefghijklmnopqrstuvwxyz0123456789ABCD");
    freeze_heartbeat_start("");
    freeze_heartbeat_start(nullptr);
    psx_fatal_halt("named");
  } else if (mode == "halted") {
    // A debug server listens (see the wraps below); its first poll runs a
    // command that halts again.
    psx_fatal_halt("first reason");
  } else if (mode == "perf") {
    // A frame loop as the frame body drives it, about 1 ms a frame.
    for (int i = 0; i < 900; ++i) {
      // The loop advances the frame counter itself, since no frame body runs here. The bench
      // window in RuntimePerfSwitches is given in these frames: 900 of them run past the end of
      // 100:700.
      s_frame_count += 1;
      runtime_perf_frame_begin();
      runtime_perf_diag_tick();
      const uint64_t t = runtime_perf_section_begin();
      psx_host_sleep_micros(1000);
      runtime_perf_section_end(t, 0);
      runtime_perf_frame_end();
    }
    // _Exit does not flush stdio, so buffered diagnostics would be lost without this call.
    std::fflush(nullptr);
    std::_Exit(0);
  } else if (mode == "loop" || mode == "session" || mode == "session_atexit") {
    // This flag is the only difference between loop and the session modes. Without it the first
    // soft signal ends the process; with it the signal only sets g_psx_soft_stop, which the loop
    // below reports.
    if (mode != "loop") psx_crash_trace_set_session_playing(1);
    if (mode == "session_atexit") atexit(say_atexit);
    // The parent waits for this word before it sends a signal. Sent earlier, the signal could
    // arrive before the handlers are installed and kill the child by its default action. The flush
    // makes the word visible at once.
    std::printf("ready\n");
    std::fflush(stdout);
    bool told = false;
    for (;;) {
      // A frame loop that never ends the session: only a second signal
      // ends the process.
      if (g_psx_soft_stop && !told) {
        // The flag holds the signal number, so SIGTERM prints "soft stop 15". It is printed once
        // and the loop goes on, which leaves the child alive for the second signal.
        std::printf("soft stop %d\n", static_cast<int>(g_psx_soft_stop));
        std::fflush(stdout);
        told = true;
      }
      usleep(1000);
    }
  }
  // Reached by an unknown mode name or by a crash mode that came back. No test expects 99, so
  // either one shows up as a wrong ending.
  std::_Exit(99);
}

}  // namespace

// A listening debug server for the "halted" child: the first poll removes
// what the first halt wrote and halts again, the second ends the child.
extern "C" {
void __real_debug_server_get_status(int* listening, int* port, int* error);
// With the linker's wrap option, calls to debug_server_get_status land here and the __real_ name
// reaches the genuine function. Outside the halted child everything is passed through, so the
// other modes see the actual server state. The port given here is the one the expected FATAL line
// names.
void __wrap_debug_server_get_status(int* listening, int* port, int* error) {
  const char* mode = child_mode();
  if (!mode || std::strcmp(mode, "halted") != 0) return __real_debug_server_get_status(listening, port, error);
  *listening = 1;
  *port = 4370;
  *error = 0;
}
void __real_debug_server_poll(void);
// The first halt reports, then polls. Poll 1 deletes the report and the dumps and halts again from
// inside that poll; the nested halt polls too, and poll 2 exits with 7. Files present afterwards
// could only come from the second halt.
void __wrap_debug_server_poll(void) {
  const char* mode = child_mode();
  if (!mode || std::strcmp(mode, "halted") != 0) return __real_debug_server_poll();
  if (++s_polls == 1) {
    // A relative path works because the child is started in the test's folder, where report()
    // looks too.
    fs::remove("psx_last_run_report.json");
    fs::remove_all(freeze_heartbeat_dir());
    psx_fatal_halt("second reason");
  }
  std::fflush(nullptr);
  std::_Exit(7);
}
}

// The child's entry point, picked by the --gtest_filter that start() passes. In a plain run of the
// whole program it is skipped, as crashing here would end the parent.
TEST(CrashChild, Run) {
  const char* mode = child_mode();
  if (!mode) GTEST_SKIP() << "runs only as a child of the crash tests";
  child_main(mode);
}

namespace {

// ---- The parent side ---------------------------------------------------

class CrashEnd : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the counter keeps tests and loop rounds of one
  // run apart. Any folder left over from an earlier process with the same id is removed first.
  void SetUp() override {
    dir_ = fs::current_path() / ("crash_end_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "child";
    std::error_code ec;
    // The dump folder is found beside the running executable, so the child needs its own directory
    // entry; a symbolic link would resolve back to the original's folder. Linking the /proc entry
    // may be refused, then the path it points to is tried, and last a copy, which also works
    // across file systems. A success clears ec and so skips the remaining fallbacks.
    fs::create_hard_link("/proc/self/exe", exe_, ec);
    if (ec) fs::create_hard_link(fs::read_symlink("/proc/self/exe"), exe_, ec);
    if (ec) fs::copy_file(fs::read_symlink("/proc/self/exe"), exe_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns a pointer that child_ owns: it is valid until the next start() or the end of the test.
  // Extra variables in env are passed along with the mode.
  Child* start(const std::string& mode, std::vector<std::string> env = {}) {
    env.push_back("TW_DEBUG_CHILD=" + mode);
    // Keeps the sanitizers from taking SIGSEGV and SIGABRT, so the handlers under test receive
    // them and the process ends by the expected signal. Leak checking is off because the child
    // ends without cleaning up.
    env.push_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0:allow_user_segv_handler=1");
    env.push_back("UBSAN_OPTIONS=handle_segv=0");
    child_ = std::make_unique<Child>(std::vector<std::string>{exe_.string(), "--gtest_filter=CrashChild.Run"}, dir_, env);
    return child_.get();
  }
  fs::path report() const { return dir_ / "psx_last_run_report.json"; }
  fs::path diag() const { return dir_ / "diagnostics"; }

  static int counter_;
  fs::path dir_, exe_;
  std::unique_ptr<Child> child_;
};
int CrashEnd::counter_ = 0;

// One expected ending. A signal of 0 selects the exit status; otherwise status is not looked at.
// The reason is JSON text without its outer quotes, so a quote or backslash in it appears escaped.
struct EndCase {
  const char* mode;
  int signal;  // the child ends by this signal, or
  int status;  // exits with this status
  const char* reason;
  bool dump;
};

TEST_F(CrashEnd, CrashAbortAndFatalLeaveReportAndOneDump) {
  // A null reason becomes "(fatal)" and an empty one "(unknown)". In fatal_quote the quotes and
  // the backslash are escaped and the newline is dropped, which joins "x" and "next" to "xnext".
  const EndCase cases[] = {
      {"segv", SIGSEGV, -1, "signal_11", true},
      {"abort", SIGABRT, -1, "signal_6", true},
      {"fatal_null", 0, 1, "(fatal)", true},
      {"fatal_quote", 0, 1, "bad \\\"op\\\" at C:\\\\xnext line", true},
      {"fatal_empty", 0, 1, "(unknown)", true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each round swaps in a fresh folder, so a report or dump of the previous mode cannot satisfy
    // this one. gtest's own SetUp and TearDown cover the first and the last folder.
    TearDown();
    SetUp();
    Child* ch = start(c.mode);
    ASSERT_TRUE(ch->started());
    const int st = ch->wait(60000);
    ASSERT_NE(st, -1) << ch->output();
    if (c.signal) {
      ASSERT_TRUE(WIFSIGNALED(st)) << ch->output();
      EXPECT_EQ(WTERMSIG(st), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(st)) << ch->output();
      EXPECT_EQ(WEXITSTATUS(st), c.status);
    }
    auto m = json_members(report(), {"reason", "exit_origin", "cpu", "dispatch_tail.total",
                                     "ram_peeks.ra.addr", "unknown_dispatch_tail.count", "timestamp"});
    ASSERT_EQ(m.count("<error>"), 0u) << m["<error>"];
    EXPECT_EQ(m["reason"], std::string("\"") + c.reason + "\"");
    // Crashes and fatal halts set no origin; the soft signal tests below are the ones that expect
    // a named one.
    EXPECT_EQ(m["exit_origin"], "\"unknown\"");
    EXPECT_EQ(m["cpu"], "null");  // no session registered a CPU record
    EXPECT_EQ(m["ram_peeks.ra.addr"], "\"0x00000000\"");
    EXPECT_EQ(m["dispatch_tail.total"], "0");
    // 20 characters such as 2000-02-29T23:59:59Z, plus the two quotes.
    EXPECT_EQ(m["timestamp"].size(), 22u) << m["timestamp"];
    const auto dumps = dumps_in(diag());
    // Must stay an ASSERT: the lines below index dumps[0], and every row of this table expects one
    // dump.
    ASSERT_EQ(dumps.size(), c.dump ? 1u : 0u);
    const std::string name = dumps[0].filename().string();
    EXPECT_EQ(name.rfind("psx_freeze_dump_psx-runtime_", 0), 0u) << name;
    // The last number in the name counts dumps within the process, so 0 marks the first. The time
    // before it varies and is not compared.
    EXPECT_EQ(name.substr(name.size() - 7), "_0.json") << name;
    auto d = json_members(dumps[0], {"wedge_kind", "wedge_kind_name", "heartbeat_ring", "backend", "cpu.pc",
                                     "scratchpad", "wtrace_all", "main_stack", "caps.dirty_block"});
    ASSERT_EQ(d.count("<error>"), 0u) << d["<error>"] << "\n" << tw_test::read_text(dumps[0]);
    EXPECT_EQ(d["wedge_kind"], "4");
    EXPECT_EQ(d["wedge_kind_name"], "\"fatal\"");
    EXPECT_EQ(d["heartbeat_ring"], "[]");
    EXPECT_EQ(d["wtrace_all"], "[]");
    EXPECT_EQ(d["backend"], "\"psx-runtime\"");
    EXPECT_EQ(d["cpu.pc"], "\"0x00000000\"");
    // 1024 bytes of scratchpad at two hex digits each, plus the quotes.
    EXPECT_EQ(d["scratchpad"].size(), 2048u + 2);
    EXPECT_EQ(d["caps.dirty_block"], "262144");
  }
}

TEST_F(CrashEnd, FatalStderrAndLongReason) {
  Child* ch = start("fatal_long");
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << ch->output();
  EXPECT_NE(ch->output().find("FATAL: rrrr"), std::string::npos);
  auto m = json_members(report(), {"reason"});
  // At most 383 bytes of escaped reason, plus the quotes.
  EXPECT_EQ(m["reason"].size(), 382u + 2);
}

TEST_F(CrashEnd, ABackendNameOfFortyCharactersKeepsItsFirst31) {
  Child* ch = start("fatal_backend");
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << ch->output();
  const auto dumps = dumps_in(diag());
  ASSERT_EQ(dumps.size(), 1u) << ch->output();
  const std::string name = dumps[0].filename().string();
  // The 26 letters and the digits 0 to 4 make 31 characters. The same cut name must appear in the
  // file name and in the dump's backend member.
  EXPECT_EQ(name.rfind("psx_freeze_dump_abcdefghijklmnopqrstuvwxyz01234_", 0), 0u) << name;
  auto d = json_members(dumps[0], {"backend"});
  EXPECT_EQ(d["backend"], "\"abcdefghijklmnopqrstuvwxyz01234\"");
}

TEST_F(CrashEnd, HaltedServerKeepsFirstReportAndSecondHaltWritesNothing) {
  Child* ch = start("halted");
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFEXITED(st)) << ch->output();
  // Status 7 comes only from the second poll, so it proves that the nested halt happened and went
  // on polling.
  EXPECT_EQ(WEXITSTATUS(st), 7) << ch->output();
  const std::string line =
      "FATAL: first reason \xE2\x80\x94 emulation halted; TCP debug server stays live on port 4370 for "
      "post-mortem ring queries.\n";
  const std::string& out = ch->output();
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  // The search starts one past the first match, so it needs a second copy of the line. The nested
  // halt was given "second reason" but must print the first one.
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << "the second halt names the first reason";
  EXPECT_FALSE(fs::exists(report()));
  EXPECT_TRUE(dumps_in(diag()).empty());
}

struct SignalCase {
  int sig;
  const char* origin;
};

TEST_F(CrashEnd, SoftSignalsOutsideASessionExitZeroWithTheirOrigin) {
  // SIGINT and SIGTERM have origins of their own, while SIGUSR1 gets the general "signal_soft".
  // All three end with status 0, the reason "atexit" and no freeze dump, unlike a crash.
  const SignalCase cases[] = {{SIGINT, "signal_sigint"}, {SIGTERM, "signal_sigterm"}, {SIGUSR1, "signal_soft"}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.origin);
    TearDown();
    SetUp();
    Child* ch = start("loop");
    ASSERT_TRUE(ch->wait_for("ready", 60000)) << ch->output();
    ch->signal(c.sig);
    const int st = ch->wait(30000);
    ASSERT_TRUE(WIFEXITED(st)) << ch->output();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto m = json_members(report(), {"reason", "exit_origin"});
    EXPECT_EQ(m["reason"], "\"atexit\"");
    EXPECT_EQ(m["exit_origin"], std::string("\"") + c.origin + "\"");
    EXPECT_TRUE(dumps_in(diag()).empty());
  }
}

TEST_F(CrashEnd, WatchdogAbortOfALoopingChild) {
  Child* ch = start("loop");
  ASSERT_TRUE(ch->wait_for("ready", 60000)) << ch->output();
  // Sent from outside, as a watchdog would do it, SIGABRT must end like the child's own abort():
  // one report, one dump, then death by the same signal.
  ch->signal(SIGABRT);
  const int st = ch->wait(30000);
  ASSERT_TRUE(WIFSIGNALED(st)) << ch->output();
  EXPECT_EQ(WTERMSIG(st), SIGABRT);
  EXPECT_EQ(json_members(report(), {"reason"})["reason"], "\"signal_6\"");
  EXPECT_EQ(dumps_in(diag()).size(), 1u);
}

TEST_F(CrashEnd, DuringASessionTheFirstSignalOnlyAsksTheFrameLoop) {
  Child* ch = start("session");
  ASSERT_TRUE(ch->wait_for("ready", 60000)) << ch->output();
  ch->signal(SIGTERM);
  ASSERT_TRUE(ch->wait_for("soft stop 15", 30000)) << ch->output();
  EXPECT_FALSE(fs::exists(report()));  // still running
  // A different signal than the first, so the origin tells which of the two is recorded: the one
  // that ended the process.
  ch->signal(SIGINT);
  const int st = ch->wait(30000);
  ASSERT_TRUE(WIFEXITED(st)) << ch->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(json_members(report(), {"exit_origin"})["exit_origin"], "\"signal_sigint\"");
}

// Every crash signal, a stack overflow included, writes its report.
TEST_F(CrashEnd, CrashSignalsOfEveryKindWriteTheReport) {
  // The reasons carry Linux signal numbers, such as 7 for SIGBUS. The overflow row also needs a
  // handler that runs on a stack of its own, because the normal one has no room left for it.
  const EndCase cases[] = {
      {"overflow", SIGSEGV, -1, "signal_11", true},
      {"bus", SIGBUS, -1, "signal_7", true},
      {"fpe", SIGFPE, -1, "signal_8", true},
      {"ill", SIGILL, -1, "signal_4", true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.mode);
    TearDown();
    SetUp();
    Child* ch = start(c.mode);
    ASSERT_TRUE(ch->started());
    const int st = ch->wait(60000);
    ASSERT_TRUE(WIFSIGNALED(st)) << ch->output();
    EXPECT_EQ(WTERMSIG(st), c.signal);
    auto m = json_members(report(), {"reason"});
    ASSERT_EQ(m.count("<error>"), 0u) << m["<error>"];
    EXPECT_EQ(m["reason"], std::string("\"") + c.reason + "\"");
    EXPECT_EQ(dumps_in(diag()).size(), 1u);
  }
}

// A report that cannot be written whole leaves the previous one as it was.
TEST_F(CrashEnd, AFailedReportKeepsThePreviousOne) {
  // Written by the parent, which the child's file size limit does not touch. The child must leave
  // this text whole and also remove its temporary file.
  tw_test::write_text(report(), "previous\n");
  Child* ch = start("segv_small_disk");
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFSIGNALED(st)) << ch->output();
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_EQ(tw_test::read_text(report()), "previous\n");
  EXPECT_FALSE(fs::exists(dir_ / "psx_last_run_report.json.tmp"));
}

// The second soft signal ends the process from the handler without exit():
// no exit handler runs there, and the report is written.
TEST_F(CrashEnd, TheSecondSoftSignalEndsWithoutExitHandlers) {
  Child* ch = start("session_atexit");
  ASSERT_TRUE(ch->wait_for("ready", 60000)) << ch->output();
  ch->signal(SIGTERM);
  ASSERT_TRUE(ch->wait_for("soft stop 15", 30000)) << ch->output();
  ch->signal(SIGTERM);
  const int st = ch->wait(30000);
  ASSERT_TRUE(WIFEXITED(st)) << ch->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The child registered say_atexit, so this text would appear if the second signal went through
  // exit(). The reason below still reads "atexit", which here is only the report's label.
  EXPECT_EQ(ch->output().find("atexit ran"), std::string::npos) << ch->output();
  auto m = json_members(report(), {"reason", "exit_origin"});
  EXPECT_EQ(m["exit_origin"], "\"signal_sigterm\"");
  EXPECT_EQ(m["reason"], "\"atexit\"");
}

TEST_F(CrashEnd, UnwritableReportAndDumpFoldersCostNothing) {
  // A folder where the report file goes, a file where the diagnostics folder goes.
  fs::create_directories(report());
  // A regular file under this name makes creating the folder fail. The child must still die by
  // SIGSEGV, with both obstacles left in place.
  tw_test::write_text(diag(), "not a folder");
  Child* ch = start("segv");
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFSIGNALED(st)) << ch->output();
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_TRUE(fs::is_directory(report()));
  EXPECT_TRUE(fs::is_regular_file(diag()));
}

// One run of the perf mode: the variables it gets, texts its output must contain and texts it must
// not.
struct PerfCase {
  std::vector<std::string> env;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Counts matches that may overlap, since the search moves on by one character: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(CrashEnd, RuntimePerfSwitches) {
  // An interval of 100 ms is raised to 250, and an unreadable one falls back to 5000, which a run
  // of about one second does not reach, hence no cadence line. The window excludes its end, so
  // 100:700 gives 600 frames. With diagnostics off or unset, a valid window prints nothing.
  const PerfCase cases[] = {
      {{"PSX_RUNTIME_PERF_DIAG=1", "PSX_RUNTIME_PERF_DIAG_MS=100", "PSX_BENCH_WINDOW=100:700"},
       {"tarnwheel: runtime perf diagnostics enabled: interval=250 ms, bench=100:700\n",
        "[BENCH] window=100:700 frames=600 wall_ms=", "tarnwheel: runtime cadence: guest="},
       {"ignoring invalid"}},
      {{"PSX_RUNTIME_PERF_DIAG=yes", "PSX_RUNTIME_PERF_DIAG_MS=fast", "PSX_BENCH_WINDOW=5:5"},
       {"tarnwheel: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='fast'\n",
        "tarnwheel: ignoring invalid PSX_BENCH_WINDOW='5:5' (expected start:end, start >= 1, end > start)\n",
        "tarnwheel: runtime perf diagnostics enabled: interval=5000 ms\n"},
       {"[BENCH]", "runtime cadence"}},
      {{"PSX_RUNTIME_PERF_DIAG=1", "PSX_BENCH_WINDOW=0:10"}, {"ignoring invalid PSX_BENCH_WINDOW='0:10'"}, {"[BENCH]"}},
      {{"PSX_RUNTIME_PERF_DIAG=1", "PSX_BENCH_WINDOW=1:10x"}, {"ignoring invalid PSX_BENCH_WINDOW='1:10x'"}, {"[BENCH]"}},
      {{"PSX_RUNTIME_PERF_DIAG=0", "PSX_BENCH_WINDOW=1:10"}, {}, {"tarnwheel", "[BENCH]"}},
      {{"PSX_BENCH_WINDOW=1:10"}, {}, {"tarnwheel", "[BENCH]"}},
  };
  for (const PerfCase& c : cases) {
    SCOPED_TRACE(c.env[0]);
    Child* ch = start("perf", c.env);
    const int st = ch->wait(60000);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ch->output();
    const std::string& out = ch->output();
    for (const auto& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
    // About 200 frames run after the window closes, and none of them may print the result again.
    EXPECT_LE(count_of(out, "[BENCH]"), 1u);
  }
}

}  // namespace
