// Peer sessions over ICE between two peer processes on 127.0.0.1. The test
// is the signalling channel: it reads each peer's "sig" lines, turns a local
// description into a remote one and a local candidate into a remote one,
// and appends them to the other peer's inbox (optionally withholding some,
// as a lossy lobby would).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_fixtures.h"

namespace {

using tw_test::ChildProcess;
using tw_test::TempDir;

// Runs two peer processes against each other, carries their ICE signals between them, and judges
// them by exit code and printed lines. run_pair and run_rtt_pair build the command lines;
// run_peers starts both processes and calls relay in each direction until both exit or the time is
// up. relay decodes a signal, lets the test's filter drop or rewrite it, and appends the result to
// the other inbox. The fallback tests use such filters to spoil the first connection attempt and
// then expect a relay path. Time limits use the steady clock, so a wall-clock change cannot
// stretch or cut a run.
long long mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct IcePeer {
  ChildProcess proc;
  std::string inbox;
  // Offset into the peer's whole output, not into a chunk, so out() has to keep returning what it
  // returned before.
  size_t read_pos = 0;
  int restarts = 0;  // local descriptions after the first
  int descriptions = 0;
  std::vector<std::string> signalled;  // every record's text, decoded
};

// "-" stands for an empty text, because relay reads fields split at whitespace and an empty one
// would vanish. "4869" gives "Hi"; an odd last digit is ignored, and a pair such as "zz" makes
// std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string s;
  if (hex == "-") return s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

std::string tohex(const std::string& s) {
  if (s.empty()) return "-";
  std::string h;
  char b[3];
  // The bytes must be unsigned: where char is signed, 0xE2 would widen to a negative int, print as
  // "ffffffe2" and be cut to "ff" by the three-byte buffer.
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// Decides per record (type as sent, the sender's description count so far,
// its text to rewrite) whether it is passed on.
using Filter = std::function<bool(unsigned, int, std::string&)>;

// Relays the new complete "sig" lines of `from` to `to`.
void relay(IcePeer& from, IcePeer& to, const Filter& keep) {
  std::string out = from.proc.out();
  // Append mode keeps the records of earlier calls, which the peer may not have read yet.
  std::ofstream inbox(to.inbox, std::ios::app);
  for (;;) {
    size_t nl = out.find('\n', from.read_pos);
    // An unfinished last line leaves read_pos where it is, so the next call sees that line whole.
    if (nl == std::string::npos) break;
    std::string line = out.substr(from.read_pos, nl - from.read_pos);
    from.read_pos = nl + 1;
    if (line.rfind("sig ", 0) != 0) continue;
    std::istringstream in(line.substr(4));
    unsigned type = 0, flag = 0;
    std::string text;
    in >> type >> flag >> text;
    // Counted before the filter runs: a first description and the candidates after it are seen
    // with count 1, those after a restart with 2.
    if (type == 1) from.descriptions++;
    std::string plain = unhex(text);
    // Stored before the filter can change it, so signalled holds what the peer sent, even for
    // records that are withheld.
    from.signalled.push_back(plain);
    if (!keep(type, from.descriptions, plain)) continue;
    unsigned mapped = type == 1 ? 2 : type == 3 ? 4 : type;
    // Encoded again after the filter, so a rewritten text is what arrives. Hex also keeps a
    // description of several lines on one inbox line.
    inbox << "sig " << mapped << " " << flag << " " << tohex(plain) << "\n";
  }
  inbox.flush();
}

struct IceRunResult {
  int rc[2];
  std::string out[2];
  std::vector<std::string> signalled[2];
};

// Candidate lines (in descriptions or alone) that are not relay candidates.
int non_relay_candidates(const std::vector<std::string>& texts) {
  int n = 0;
  // One text can be a whole description with several candidate lines, so each line is judged
  // alone. A candidate line without any type counts as non-relay too.
  for (const auto& t : texts) {
    std::istringstream in(t);
    std::string line;
    while (std::getline(in, line))
      if (line.find("candidate:") != std::string::npos && line.find(" typ relay") == std::string::npos) n++;
  }
  return n;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts two peers with the argument vectors `args` gives (peer index,
// inbox path) and relays their signals until both have exited.
IceRunResult run_peers(const std::function<std::vector<std::string>(int, const std::string&)>& args,
                       const Env env[2], const Filter& keep, int timeout_ms) {
  // Declared before the peers and so destroyed after them: the inbox directory outlives the
  // process objects that use it.
  TempDir dir;
  IcePeer peers[2];
  for (int i = 0; i < 2; i++) {
    peers[i].inbox = (dir / ("inbox" + std::to_string(i))).string();
    // Both inboxes exist before either peer starts, so neither has to wait for its file.
    tw_test::write_text(peers[i].inbox, "");
  }
  // env may be null, which gives both peers no extra settings. A failed start is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(peers[i].proc.start(args(i, peers[i].inbox), env ? env[i] : Env{}));
  long long end = mono_ms() + timeout_ms;
  while (mono_ms() < end && (peers[0].proc.running() || peers[1].proc.running())) {
    relay(peers[0], peers[1], keep);
    relay(peers[1], peers[0], keep);
    for (auto& p : peers) p.proc.wait(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  IceRunResult r;
  for (int i = 0; i < 2; i++) {
    r.rc[i] = peers[i].proc.wait(1000);
    r.out[i] = peers[i].proc.out();
    // Signal lines printed after the last relay call are in out but not in signalled.
    r.signalled[i] = peers[i].signalled;
  }
  return r;
}

bool keep_all(unsigned, int, std::string&) { return true; }

// turn is "host:port", or "-" for a run without a TURN server. env is null or an array of two, one
// entry per peer index.
IceRunResult run_pair(int ticks, int xfer, const std::string& turn, bool force_relay, const Env env[2] = nullptr,
                      const Filter& keep = keep_all, int timeout_ms = 90000) {
  return run_peers(
      [&](int i, const std::string& inbox) {
        return std::vector<std::string>{tw_test::net_peer_program(), "ice", inbox, std::to_string(i),
                                        std::to_string(ticks), std::to_string(xfer), turn, force_relay ? "1" : "0"};
      },
      env, keep, timeout_ms);
}

// Adds no environment settings, so a fallback in these runs comes at the peers' own timing.
IceRunResult run_rtt_pair(const std::string& turn, const Filter& keep = keep_all) {
  return run_peers(
      [&](int i, const std::string& inbox) {
        return std::vector<std::string>{tw_test::net_peer_program(), "icertt", inbox, std::to_string(i), turn};
      },
      nullptr, keep, 60000);
}

// The output without the signal lines, which the main thread may print
// between two lines of the ICE library's thread.
std::string without_signals(const std::string& out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.rfind("sig ", 0) != 0) kept += line + "\n";
  return kept;
}

// The last matching line wins: "path host\npath relay\n" with prefix "path " gives "path relay".
// The first line has no newline before it, so it is tried separately when no later line matches.
// The result has no newline and is empty if nothing matches.
std::string line_starting(const std::string& out, const std::string& prefix) {
  size_t at = out.rfind("\n" + prefix);
  if (at == std::string::npos) return out.rfind(prefix, 0) == 0 ? out.substr(0, out.find('\n')) : "";
  at++;
  return out.substr(at, out.find('\n', at) - at);
}

TEST(IceSession, HostPairOnLoopbackPlaysInLockstep) {
  IceRunResult r = run_pair(1000, 0, "-", false);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(r.rc[i], 0) << r.out[i];
    EXPECT_NE(r.out[i].find("running\n"), std::string::npos) << r.out[i];
    EXPECT_EQ(line_starting(r.out[i], "path "), "path host") << r.out[i];
  }
  std::string l0 = line_starting(r.out[0], "lockstep "), l1 = line_starting(r.out[1], "lockstep ");
  // Needed besides the comparison below, which would also hold if both peers had printed no
  // lockstep line.
  EXPECT_EQ(l0.rfind("lockstep 1000 ", 0), 0u) << r.out[0];
  EXPECT_EQ(l0, l1);
}

// Rewrites every candidate line of `text`: dropped (port < 0) or moved to
// `port`.
std::string rewrite_candidates(const std::string& text, int port) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("candidate:") != std::string::npos) {
      if (port < 0) continue;
      // Fields: foundation component transport priority address port ...
      std::istringstream f(line);
      std::vector<std::string> w;
      std::string x;
      while (f >> x) w.push_back(x);
      if (w.size() > 5) w[5] = std::to_string(port);
      line.clear();
      for (size_t i = 0; i < w.size(); i++) line += (i ? " " : "") + w[i];
    }
    // Lines that are not candidates, such as the ICE credentials, pass unchanged, so the
    // description stays usable.
    out += line + "\n";
  }
  return out;
}

TEST(IceSession, ForcedRelayPairCarriesLockstepAndTransfer) {
  tw_test::Coturn turn;
  ASSERT_TRUE(turn.start());
  IceRunResult r = run_pair(1000, 8 << 20, "127.0.0.1:" + std::to_string(turn.port()), true);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(r.rc[i], 0) << r.out[i];
    EXPECT_NE(r.out[i].find("vnet_ice: force_relay — strip non-relay"), std::string::npos) << r.out[i];
    EXPECT_EQ(line_starting(r.out[i], "path "), "path relay") << r.out[i];
    EXPECT_EQ(non_relay_candidates(r.signalled[i]), 0);
  }
  EXPECT_EQ(line_starting(r.out[0], "lockstep "), line_starting(r.out[1], "lockstep "));
  std::string h0 = line_starting(r.out[0], "sha256 ");
  // "sha256 " has 7 characters and the digest 64 hex digits. The length check also rejects a
  // missing line, which would compare equal if both peers lacked it.
  EXPECT_EQ(h0.size(), 7u + 64u);
  EXPECT_EQ(h0, line_starting(r.out[1], "sha256 "));
}

TEST(IceSession, StalledFirstAttemptFallsBackToRelay) {
  tw_test::Coturn turn;
  ASSERT_TRUE(turn.start());
  // Only the offerer's stall limit is short: its restart reaches the peer
  // as a second description.
  Env env[2] = {{{"VNET_ICE_RELAY_FALLBACK_MS", "2000"}}, {{"VNET_ICE_RELAY_FALLBACK_MS", "60000"}}};
  // The first description arrives without its candidate lines and single candidates are withheld,
  // so a peer learns credentials but no address to check. The count is the sender's own, so each
  // direction opens with that sender's second description.
  auto withhold_first = [](unsigned type, int descriptions, std::string& text) {
    if (descriptions > 1) return true;
    if (type == 3) return false;
    if (type == 1) text = rewrite_candidates(text, -1);
    return true;
  };
  long long start = mono_ms();
  IceRunResult r = run_pair(300, 0, "127.0.0.1:" + std::to_string(turn.port()), false, env, withhold_first);
  // Half of the answerer's 60000 ms limit, so a run that had waited for that limit would fail
  // here.
  EXPECT_LT(mono_ms() - start, 30000);
  EXPECT_NE(without_signals(r.out[0])
                .find("vnet_ice: TURN fallback after host/STUN stall (2000ms) — restarting force_relay\n"
                          "vnet_ice: auto TURN fallback — restarting ICE with force_relay (STUN/host path failed or "
                          "stalled)\n"),
            std::string::npos)
      << r.out[0];
  EXPECT_NE(r.out[1].find("vnet_ice: peer ICE restart — adopting force_relay\n"), std::string::npos) << r.out[1];
  // The second peer must follow the offerer's restart, not begin one of its own.
  EXPECT_EQ(r.out[1].find("auto TURN fallback"), std::string::npos);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(r.rc[i], 0) << r.out[i];
    EXPECT_EQ(line_starting(r.out[i], "path "), "path relay") << r.out[i];
  }
  EXPECT_EQ(line_starting(r.out[0], "lockstep "), line_starting(r.out[1], "lockstep "));
}

TEST(IceSession, FailedChecksFallBackAtOnce) {
  tw_test::Coturn turn;
  ASSERT_TRUE(turn.start());
  // Neither the stall nor the private-only limit comes first.
  Env env[2];
  for (auto& e : env) e = {{"VNET_ICE_RELAY_FALLBACK_MS", "60000"}, {"VNET_ICE_RELAY_PRIVATE_MS", "30000"}};
  int closed = tw_test::free_udp_port();
  // Unlike withholding, this leaves candidates to check, but at a port the test binds nothing to.
  // The checks can therefore fail instead of stalling. Records after the sender's first
  // description count pass untouched.
  auto closed_ports = [closed](unsigned type, int descriptions, std::string& text) {
    if (descriptions == 1 && (type == 1 || type == 3)) text = rewrite_candidates(text, closed);
    return true;
  };
  long long start = mono_ms();
  IceRunResult r = run_pair(300, 0, "127.0.0.1:" + std::to_string(turn.port()), false, env, closed_ports);
  // Long before either limit: the failure itself triggers the restart (its
  // line names the private-only remotes, all on 127.0.0.1).
  EXPECT_LT(mono_ms() - start, 25000);
  EXPECT_NE(without_signals(r.out[0])
                .find("vnet_ice: state=FAILED (check STUN/TURN / NAT path)\n"
                      "vnet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so both "
                          "sides can gather typ relay (early=30000ms stall=60000ms)\n"),
            std::string::npos)
      << r.out[0];
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(r.rc[i], 0) << r.out[i];
    EXPECT_EQ(line_starting(r.out[i], "path "), "path relay") << r.out[i];
  }
}

TEST(IceRtt, RoundTripOverAHostPair) {
  IceRunResult r = run_rtt_pair("-");
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(r.rc[i], 0) << r.out[i];
    std::string line = line_starting(r.out[i], "rtt ");
    // Just the path is compared; the measured time differs from run to run.
    EXPECT_NE(line.find(" path host"), std::string::npos) << r.out[i];
  }
}

TEST(IceRtt, WithheldFirstAttemptRestartsRelayOnlyOnce) {
  tw_test::Coturn turn;
  ASSERT_TRUE(turn.start());
  auto withhold_first = [](unsigned type, int descriptions, std::string& text) {
    if (descriptions > 1) return true;
    if (type == 3) return false;
    if (type == 1) text = rewrite_candidates(text, -1);
    return true;
  };
  long long start = mono_ms();
  IceRunResult r = run_rtt_pair("127.0.0.1:" + std::to_string(turn.port()), withhold_first);
  const std::string restart =
      "vnet_ice: auto TURN fallback — restarting ICE with force_relay (STUN/host path failed or stalled)";
  size_t at = r.out[0].find(restart);
  // Must stop the test here: with npos, at + 1 below would wrap to 0 and search from the start.
  ASSERT_NE(at, std::string::npos) << r.out[0];
  EXPECT_EQ(r.out[0].find(restart, at + 1), std::string::npos);
  // Lower bound for the whole run, start-up included: the restart has to follow a wait, not come
  // at once.
  EXPECT_GE(mono_ms() - start, 3500);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(r.rc[i], 0) << r.out[i];
    EXPECT_NE(line_starting(r.out[i], "rtt ").find(" path relay"), std::string::npos) << r.out[i];
  }
}

}  // namespace
