// The machine's addresses as the launcher shows them, inside network
// namespaces the test builds (veth pairs: this kernel has no dummy link
// type), and the public address from an echo server on port 80 there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "netplay/adapters/zu_np_identity.h"
#include "tests/support/account_server.h"
#include "tests/support/lobby_server.h"
#include "tests/support/net_fixtures.h"

namespace {

using tw_test::NetNamespace;

// Runs `fn` in a child process that joined the namespace; its text.
std::string in_namespace(const NetNamespace& ns, const std::function<std::string()>& fn) {
  // The work happens in a forked child because setns moves the calling thread to another network
  // namespace, and the test process has to stay in its own. The child's text comes back through
  // this pipe, so `fn` reports by returning a string.
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    const int nsfd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // A namespace that cannot be opened or joined also comes back as text, so the caller's
    // comparison fails with the reason in view.
    std::string out = nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0 ? fn() : "setns failed";
    // _exit ends the forked copy of the test program without running exit handlers or flushing
    // stdio buffers it shares by copy with the parent.
    if (write(p[1], out.data(), out.size()) < 0) _exit(1);
    _exit(0);
  }
  // The parent has to drop its own write end first: read returns 0 only once no writer is left,
  // and the loop below would wait forever.
  close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  // The child is reaped after the pipe has been read to its end. The other way round, a child
  // blocked on a full pipe could never exit.
  waitpid(pid, &status, 0);
  return out;
}

// Puts the result of each call into one text, which the parent compares as a whole. A gtest
// expectation failing here would be recorded in the child only and lost with it.
std::string describe_addresses() {
  std::string out;
  char ip[64] = "unchanged";
  out += std::to_string(zu_np_local_ip(nullptr, ip, sizeof ip)) + " " + ip + "\n";
  for (int i = -1; i < 4; ++i) {
    VantleLauncherCNetplayLocalAddress a;
    // 0x55 is the letter U and leaves no terminator, so a field the call did not write shows as a
    // run of U's, cut by strnlen at 64. The '' expected for an index past the end thus shows that
    // both strings are cleared.
    memset(&a, 0x55, sizeof a);
    const int r = zu_np_local_address_get(nullptr, i, &a);
    if (i < 0) {
      out += "neg " + std::to_string(r) + "\n";
      continue;
    }
    out += std::to_string(i) + " " + std::to_string(r) + " '" + std::string(a.address, strnlen(a.address, 64)) +
           "' '" + std::string(a.interface_name, strnlen(a.interface_name, 64)) + "'\n";
  }
  out += "null " + std::to_string(zu_np_local_address_get(nullptr, 0, nullptr)) + "\n";
  return out;
}

TEST(IdentityAddresses, LoopbackOnlyIsUnavailable) {
  NetNamespace ns("npidlo");
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(in_namespace(ns, describe_addresses),
            "0 Unavailable\n"
            "neg 0\n"
            "0 0 '' ''\n"
            "1 0 '' ''\n"
            "2 0 '' ''\n"
            "3 0 '' ''\n"
            "null 0\n");
}

TEST(IdentityAddresses, EachAddressOnceInInterfaceOrder) {
  NetNamespace ns("npidif");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.add_veth("ida", "idb"));
  ASSERT_TRUE(ns.add_veth("idc", "idd"));
  // The same address on both ends of a pair appears once, under the first.
  ASSERT_EQ(0, ns.ip({"addr", "add", "10.77.0.5/24", "dev", "ida"}));
  ASSERT_EQ(0, ns.ip({"addr", "add", "10.77.0.5/24", "dev", "idb"}));
  ASSERT_EQ(0, ns.ip({"addr", "add", "10.77.1.9/24", "dev", "idb"}));
  // Down interfaces are left out.
  ASSERT_EQ(0, ns.ip({"addr", "add", "10.77.2.1/24", "dev", "idc"}));
  ASSERT_EQ(0, ns.ip({"link", "set", "idc", "down"}));
  const std::string out = in_namespace(ns, describe_addresses);
  // getifaddrs lists by interface index; the pair's two ends are made
  // together, so read which one came first from the list itself.
  const bool a_first = out.find("0 1 '10.77.0.5' 'ida'") != std::string::npos;
  EXPECT_EQ(out, std::string("1 10.77.0.5\n") +
                     "neg 0\n"
                     "0 1 '10.77.0.5' '" + (a_first ? "ida" : "idb") + "'\n"
                     "1 1 '10.77.1.9' 'idb'\n"
                     "2 0 '' ''\n"
                     "3 0 '' ''\n"
                     "null 0\n");
}

std::string answer(int status, const std::string& body) {
  return "{\"status\":" + std::to_string(status) + ",\"body\":" + tw_test::json_quote(body) + "}";
}

TEST(IdentityAddresses, ExternalAddressFromTheEchoService) {
  struct Case {
    const char* what;
    std::string reply;
    std::string want;  // "0 unchanged" when it gives nothing
  } cases[] = {
      {"plain", answer(200, "203.0.113.7"), "1 203.0.113.7"},
      {"split after the headers",
       "{\"chunks\":[" + tw_test::json_quote("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n") +
           ",\"198.51.100.23\"],\"gap\":0.4}",
       "1 198.51.100.23"},
      {"blanks, address, line end", answer(200, "  192.0.2.44\n"), "1 192.0.2.44"},
      {"no digits", answer(200, "unknown"), "0 unchanged"},
      {"not an address", answer(200, "1.2.3"), "0 unchanged"},
      {"empty body", "{\"raw\":" + tw_test::json_quote("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") + "}",
       "0 unchanged"},
      {"not 200", answer(503, "192.0.2.1"), "0 unchanged"},
      {"no status line", "{\"raw\":\"192.0.2.1\"}", "0 unchanged"},
  };
  // One server answers the cases in order, one request each.
  NetNamespace ns("npidex");
  ASSERT_TRUE(ns.ok());
  std::string replies;
  // The script lists the replies in the order of `cases`, which the loop below relies on when it
  // pairs each request with c.want.
  for (const Case& c : cases) replies += (replies.empty() ? "" : ",") + c.reply;
  tw_test::AccountServer echo;
  tw_test::AccountServer::Options o;
  o.script_json = "{\"routes\":{\"/\":[" + replies + "]}}";
  o.port = 80;
  o.exec_prefix = ns.exec_prefix();
  ASSERT_TRUE(echo.start(o)) << echo.output();
  // Set in the parent before any fork, so each child starts with a copy of it.
  g_lnch_external_ip_host = "127.0.0.1";
  size_t n = 0;
  for (const Case& c : cases) {
    const std::string got = in_namespace(ns, [] {
      // The buffer starts with a known word, so a failed lookup has to return 0 and also leave the
      // caller's text alone.
      char buf[64] = "unchanged";
      const int r = zu_np_external_ip(nullptr, buf, sizeof buf);
      return std::to_string(r) + " " + buf;
    });
    EXPECT_EQ(got, c.want) << c.what;
    const auto reqs = echo.requests();
    // Exactly one request for each case: a retry would use up the next case's reply and shift all
    // the results after it.
    ASSERT_EQ(reqs.size(), ++n) << c.what;
    EXPECT_NE(reqs.back().find("\"method\": \"GET\", \"path\": \"/\""), std::string::npos) << reqs.back();
    EXPECT_NE(reqs.back().find("\"host\": \"127.0.0.1\""), std::string::npos) << reqs.back();
  }
  echo.stop();
  // Nobody on port 80.
  EXPECT_EQ(in_namespace(ns,
                         [] {
                           char buf[64] = "unchanged";
                           return std::to_string(zu_np_external_ip(nullptr, buf, sizeof buf)) + " " + buf;
                         }),
            "0 unchanged");
}

}  // namespace
