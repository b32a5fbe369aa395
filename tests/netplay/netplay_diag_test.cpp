// Netplay diagnostics: the switches (read once, so each case runs in a
// child process of its own), record text escaping, the CD bisect range,
// pad-edge lines and the session log of a started match, each record parsed
// by python3's json.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/startup/front_calls.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_diag.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;
using Env = std::vector<std::pair<const char*, const char*>>;

// in_child unsets all of these before it applies a case's own settings, so a switch left on in the
// developer's shell cannot change a result. A new switch used by a case here belongs in this list
// as well.
const char* const kSwitches[] = {"PSX_NET_DIAG",        "PSX_NET_DIAG_HZ",          "PSX_RB_PAD_LOG",
                                 "PSX_RB_PAD_TRACE",    "PSX_START_BISECT",         "PSX_START_CONSUMER",
                                 "PSX_RB_CD_BISECT",    "PSX_RB_CD_BISECT_ARM",     "PSX_START_BISECT_NO_CATCHUP",
                                 "PSX_START_BISECT_SPIN", "PSX_START_BISECT_NO_TIPHOLD_CAPTURE"};

// Runs fn in a child with the environment set; what it wrote to stderr and
// its answer (the exit status).
std::pair<int, std::string> in_child(const Env& env, const std::function<int()>& fn) {
  // The child's stderr goes into this pipe. The parent collects it as text, and the integer answer
  // travels separately through the exit status.
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  // Both streams are emptied before the fork, because the child receives a copy of whatever is
  // still buffered. Bytes left in stderr would be flushed into the pipe by the child and counted
  // as output of fn.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    // Clearing comes before setting, so that a variable named by the case survives. Both happen
    // before fn makes the first query, which is the one that fixes a switch's value for the
    // process.
    for (const char* v : kSwitches) unsetenv(v);
    for (const auto& [k, v] : env) setenv(k, v, 1);
    const int rc = fn();
    fflush(stderr);
    // _exit skips the exit handlers and the buffered stdout inherited from the test runner. Only
    // the low eight bits of the answer survive, so fn has to return 0 to 255, and larger values
    // have to go through stderr.
    _exit(rc & 0xFF);
  }
  // The parent gives up its own copy of the write end. With it open, the read loop below would
  // never see end of file and would hang after the child has exited.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid. In the other order a child that writes more than the pipe
  // can hold would block in write while the parent waits for it to end.
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1, which no exit status can equal, so a crash fails the
  // comparison instead of passing for an answer.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(NetplayDiag, RecordRateFromTheEnvironment) {
  struct Case {
    const char* hz;  // null: unset
    uint32_t ms;
  };
  // The interval is 1000 ms divided by a rate held between 1 and 30: "5" gives 200, "100" counts
  // as 30 and gives 33, and "0" or text without a number counts as 1 and gives 1000. Unset and
  // empty both give 500.
  const Case cases[] = {{nullptr, 500}, {"", 500}, {"0", 1000}, {"100", 33}, {"abc", 1000}, {"5", 200}, {"30", 33}};
  for (const Case& k : cases) {
    Env env;
    if (k.hz) env.push_back({"PSX_NET_DIAG_HZ", k.hz});
    auto [rc, err] = in_child(env, [] {
      // The interval is printed rather than returned, since 500 or 1000 would not fit in an exit
      // status.
      fprintf(stderr, "%u", np_diag_interval_ms());
      return 0;
    });
    EXPECT_EQ(err, std::to_string(k.ms)) << (k.hz ? k.hz : "(unset)");
  }
}

TEST(NetplayDiag, SwitchesThatNeedExactlyOne) {
  struct Sw {
    const char* var;
    int (*query)(void);
    const char* message;  // printed once when it turns on (null: none)
  };
  const Sw switches[] = {
      {"PSX_RB_PAD_TRACE", np_pad_trace_enabled, "tarnwheel: rb pad-trace ON (PSX_RB_PAD_TRACE=1"},
      {"PSX_RB_PAD_LOG", np_pad_log_enabled, "tarnwheel: rb pad-log ON (PSX_RB_PAD_LOG=1"},
      {"PSX_START_BISECT", psx_start_bisect_enabled, "tarnwheel: start-bisect ON (PSX_START_BISECT=1"},
      {"PSX_START_CONSUMER", psx_start_consumer_enabled, "tarnwheel: start-consumer ON (PSX_START_CONSUMER=1"},
      {"PSX_START_BISECT_NO_CATCHUP", psx_start_bisect_no_catchup, "tarnwheel: start-bisect NO catch-up budget"},
      {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", psx_start_bisect_no_tiphold_capture,
       "tarnwheel: start-bisect NO TipHold capture refresh"},
      {"PSX_START_BISECT_SPIN", psx_start_bisect_spin_log, nullptr},
  };
  // Only the exact text "1" turns a switch on. Longer text that starts with 1, a leading space and
  // words such as "yes" leave it off.
  const std::pair<const char*, int> values[] = {{"1", 1}, {"yes", 0}, {"11", 0}, {"0", 0}, {"", 0}, {" 1", 0}};
  for (const Sw& s : switches) {
    for (const auto& [value, on] : values) {
      SCOPED_TRACE(std::string(s.var) + "=" + value);
      // Two queries in one process, with weights 1 and 2: a steady "on" gives 1 + 2 = 3 and a
      // steady "off" gives 0. An answer that changed between the calls would give 1 or 2 and fail.
      // The second query also gives a repeated message the chance to show up.
      auto [rc, err] = in_child({{s.var, value}}, [&] { return s.query() + s.query() * 2; });
      EXPECT_EQ(rc, on ? 3 : 0);
      if (s.message) {
        // Once, however often it is asked.
        size_t first = err.find(s.message);
        EXPECT_EQ(first != std::string::npos, on == 1) << err;
        if (first != std::string::npos) {
          // Searching from one character past the first match finds a second copy of the message
          // if one was printed.
          EXPECT_EQ(err.find(s.message, first + 1), std::string::npos);
        }
      }
    }
  }
}

TEST(NetplayDiag, RecordTextIsEscapedAndCut) {
  struct Case {
    const char* in;
    size_t max;
    const char* out;
  };
  // The limit counts output bytes, and the text ends at the first piece that does not fit. With a
  // limit of 3, ab"cd has used two bytes when the quote needs two more, so the result is "ab"; the
  // c that follows is not pulled forward, though it would fit.
  const Case cases[] = {
      {"0.0.0.0:7\"77", 78, "0.0.0.0:7\\\"77"},   // a quote gets a backslash
      {"a\\b", 78, "a\\\\b"},                      // so does a backslash
      {"lob\tby\n1", 78, "lobby1"},                // control bytes dropped
      {"caf\xC3\xA9", 78, "caf\xC3\xA9"},          // valid UTF-8 kept
      {"x\xFFy\xC3z\xED\xA0\x80w", 78, "xyzw"},  // invalid, cut short or surrogate: dropped
      {"ab\"cd", 3, "ab"},                         // never cut inside an escape
      {"abcdef", 4, "abcd"},
      {"ab\xC3\xA9", 3, "ab"},                     // nor inside a character
  };
  for (const Case& k : cases) {
    // The buffer is smaller than the 78 that some cases allow, so both limits are passed. The
    // longest expected text is well below either.
    char out[64];
    np_diag_json_text(out, sizeof out, k.in, k.max);
    EXPECT_STREQ(out, k.out) << k.in;
  }
}

TEST(NetplayDiag, IceNatClasses) {
  // Both reflexive candidate types, srflx and prflx, count as stun. Text outside the four known
  // types, the empty string included, becomes "unknown", as does a null pointer.
  const std::pair<const char*, const char*> cases[] = {
      {"relay", "turn"}, {"srflx", "stun"}, {"prflx", "stun"}, {"host", "host"}, {"", "unknown"}, {"tcp", "unknown"}};
  for (const auto& [path, nat] : cases) EXPECT_STREQ(np_diag_ice_nat(path), nat) << path;
  EXPECT_STREQ(np_diag_ice_nat(nullptr), "unknown");
}

TEST(NetplayDiag, CdBisectRange) {
  struct Case {
    const char* value;
    const char* on_line;  // null: stays off
    int active_offline;   // without a session
  };
  // A value that does not parse as a clean range still switches the bisect on, with the default
  // 150..250; only an empty value or a leading '0' keeps it off. Being on is not being active:
  // without a session the query answers 0 in each of these cases.
  const Case cases[] = {
      {"1", "sim=150..250 +arm=48", 0},
      {"10-20", "sim=10..20 +arm=48", 0},
      {"20-10", "sim=150..250 +arm=48", 0},  // end below start: the default range
      {"-5", "sim=150..250 +arm=48", 0},     // a '-' needs a character before it
      {"0-5", nullptr, 0},                   // a leading '0' is off, range or not
      {"7-9x", "sim=150..250 +arm=48", 0},
      {"0", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    auto [rc, err] = in_child({{"PSX_RB_CD_BISECT", k.value}}, [] { return psx_netplay_cd_bisect_active(); });
    EXPECT_EQ(rc, k.active_offline);
    if (k.on_line) {
      EXPECT_NE(err.find(std::string("tarnwheel: rb CD bisect ON ") + k.on_line + " after media flush_resume"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // An armed window saturates at the largest tick and makes the bisect
  // active without a session; the arm span comes from its variable.
  auto [rc, err] = in_child({{"PSX_RB_CD_BISECT", "1"}, {"PSX_RB_CD_BISECT_ARM", "100"}}, [] {
    // A span of 0 takes the length from PSX_RB_CD_BISECT_ARM, here 100. 4294967200 + 100 would
    // pass the 32-bit limit, so the window ends at 4294967295 instead of wrapping round to a small
    // tick.
    psx_netplay_cd_bisect_arm(4294967200u, 0);
    // A span given by the caller wins over the variable: 40 + 8 ends the window at 48, not at 140.
    psx_netplay_cd_bisect_arm(40, 8);
    return psx_netplay_cd_bisect_active();
  });
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("+arm=100"), std::string::npos);
  EXPECT_NE(err.find("tarnwheel: rb CD bisect arm sim=4294967200..4294967295 (media flush_resume)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("tarnwheel: rb CD bisect arm sim=40..48 (media flush_resume)"), std::string::npos);
  // Zero, a value that is too large and text that is no number each fall back to the default span
  // of 48.
  for (const char* bad : {"0", "4096", "x"}) {
    auto [r2, e2] = in_child({{"PSX_RB_CD_BISECT", "1"}, {"PSX_RB_CD_BISECT_ARM", bad}},
                             [] { return psx_netplay_cd_bisect_active(); });
    EXPECT_NE(e2.find("+arm=48"), std::string::npos) << bad;
  }
}

TEST(NetplayDiag, PadEdgeLines) {
  auto [rc, err] = in_child({{"PSX_RB_PAD_LOG", "1"}}, [] {
    np_pad_log_edge("local", 0, 7, 0xFFFF, 0xFFFF);  // equal: no line
    // Buttons are active low, so a bit that goes from 1 to 0 is a press. FFFF to FFF7 clears bit
    // 3, which gives press=0008 and the Start-down arrow.
    np_pad_log_edge("local", 0, 8, 0xFFFF, 0xFFF7);
    // Two changes in one edge: bit 3 returns to 1 (release=0008, Start up) and bit 6 falls to 0
    // (press=0040).
    np_pad_log_edge("sio", 1, 9, 0xFFF7, 0xFFBF);
    np_pad_log_edge("invent", 1, 10, 0xFFBF, 0xFFBF);
    return 0;
  });
  const std::string on = "tarnwheel: rb pad-log ON (PSX_RB_PAD_LOG=1 \xE2\x80\x94 local edges + SIO apply; Start = "
                         "bit3 \xE2\x86\x92 buttons=fff7)\n";
  // The whole output is compared, so the two calls with equal masks are proved silent too. The
  // literals are split after each arrow because a hex escape takes in all hex digits that follow
  // it; "\x92" joined to "fff7" would be read as one oversized escape.
  EXPECT_EQ(err, on +
                     "tarnwheel: rb pad-edge local slot=0 sim=8 buttons=ffff\xE2\x86\x92"
                     "fff7 press=0008 release=0000 START\xE2\x86\x93\n"
                     "tarnwheel: rb pad-edge sio slot=1 sim=9 buttons=fff7\xE2\x86\x92"
                     "ffbf press=0040 release=0008 START\xE2\x86\x91\n");
  // Off: no line at all.
  auto [r2, quiet] = in_child({{"PSX_RB_PAD_LOG", "yes"}}, [] {
    np_pad_log_edge("local", 0, 8, 0xFFFF, 0xFFF7);
    return 0;
  });
  EXPECT_EQ(quiet, "");
}

TEST(NetplayDiag, NothingBeforeAMatch) {
  char arch[24];
  int seats = -1, players = -1;
  auto [rc, err] = in_child({}, [&] {
    // What the child writes into arch stays in the child's memory, so both findings are packed
    // into the exit status. A snapshot result of 0 together with the text "off" gives 0 * 16 + 1 =
    // 1.
    return psx_netplay_diag_snapshot(arch, sizeof arch, &seats, &players) * 16 + (strcmp(arch, "off") == 0 ? 1 : 0);
  });
  EXPECT_EQ(rc, 1);
}

PsxNetplayConfig lan_config() {
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The peer lies in a
  // block reserved for documentation, so no answer is expected and the match stays without a
  // partner.
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
  snprintf(c.peer, sizeof c.peer, "192.0.2.1:9");
  return c;
}

TEST(NetplayDiag, SessionLogOfAMatch) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  const std::string where = dir.path().string();
  auto [rc, err] = in_child({{"PSX_NET_DIAG", "1"}, {"PSX_NET_DIAG_HZ", "30"}}, [&] {
    // The log path is relative, so the child moves into the temporary directory first. The
    // parent's working directory is not touched. The codes 9, 8 and 7 tell which step failed.
    if (chdir(where.c_str()) != 0) return 9;
    PsxNetplayConfig c = lan_config();
    // A player count of 0 stands for the default. The snapshot below has to report two seats and
    // two players.
    c.player_count = 0;
    if (psx_netplay_start(&c) != 0) return 8;
    char arch[24];
    int seats = 0, players = 0;
    if (psx_netplay_diag_snapshot(arch, sizeof arch, &seats, &players) != 1 || strcmp(arch, "p2p") != 0 ||
        seats != 2 || players != 2)
      return 7;
    // Forty polls with a pause of 10 ms last at least 400 ms, which is room for about twelve
    // records at 33 ms each. The check further down asks for only three lines, so a slow machine
    // still passes.
    for (int i = 0; i < 40; i++) {
      psx_netplay_poll_admit();
      usleep(10000);
    }
    psx_netplay_shutdown();
    return 0;
  });
  ASSERT_EQ(rc, 0) << err;
  EXPECT_NE(err.find("psx_netplay: diag writing saves/netplay/net_diag.jsonl (PSX_NET_DIAG_HZ interval 33ms)"),
            std::string::npos)
      << err;
  const fs::path log = dir.path() / "saves/netplay/net_diag.jsonl";
  ASSERT_TRUE(fs::exists(log));
  // json.loads raises on a malformed line, and the script then exits with a failure, so its zero
  // status already proves that each line is valid JSON. The keys are printed in file order, which
  // lets the comparisons below pin the order of the fields as well as their names.
  const char* script =
      "import json,sys\n"
      "lines=open(sys.argv[1]).read().splitlines()\n"
      "recs=[json.loads(l) for l in lines]\n"
      "print(len(recs))\n"
      "print(','.join(recs[0].keys()))\n"
      "print(','.join(recs[1].keys()))\n"
      "print(recs[0]['match'],recs[0]['transport'],recs[0]['bind'],recs[0]['ice_path'],recs[1]['transport'])\n";
  write_text(dir.path() / "check.py", script);
  std::string out;
  ASSERT_EQ(run_program({"python3", (dir.path() / "check.py").string(), log.string()}, &out), 0) << out;
  std::vector<std::string> rows;
  size_t at = 0;
  // Splits the script's output at newlines. The final newline moves at to the end of the text, so
  // no empty fifth row is added.
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    rows.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(rows.size(), 4u) << out;
  EXPECT_GE(std::stoi(rows[0]), 3);  // the summary, then records every 33 ms over ~0.4 s
  EXPECT_EQ(rows[1],
            "type,t_ms,match,lobby_server,lobby_id,is_host,slot,session_id,input_delay,force_input_relay,transport,"
            "bind,peer,turn_configured,stun_host,stun_port,turn_host,turn_port,ice_state,ice_path,ice_nat,ice_local,"
            "ice_remote");
  EXPECT_EQ(rows[2],
            "t_ms,slot,transport,ice_state,ice_path,ice_nat,turn,ice_local,ice_remote,running,sim_tick,"
            "frames_finished,delay,stall,stall_ms,stall_max_ms,stall_streaks,consec_stalls,admit_ok,remote_lead,"
            "remote_wire,peer_rx_age_ms,peer_gone,desync,desync_tick,state_busy,state_op,pkts_rx,input_sends,"
            "forged_dropped");
  // The bind field holds the configured text, port 0 included, and not the port the system picked.
  EXPECT_EQ(rows[3], "direct_ip lan 127.0.0.1:0 lan lan");
}

}  // namespace
