// The account client against the scripted account server on 127.0.0.1 (and
// over HTTPS with a test CA): browser sign-in, the credential file, session
// resume, set-handle and sign-out; the lobby URL table and HMAC-SHA-256.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "net/lobby/vnet_account.h"
#include "net/lobby/vnet_tls.h"
#include "tests/support/account_server.h"
#include "tests/support/lobby_server.h"

namespace {

using tw_test::AccountServer;
using tw_test::TempDir;
namespace fs = std::filesystem;

// Atomic, because the sign-in job adds to it while the test thread is running.
std::atomic<long long> g_slept_ms{0};
// Stands in for the client's sleep and only adds up the requested time, so long polling runs
// finish without waiting and their pauses can be checked exactly.
void count_sleep(int ms) { g_slept_ms += ms; }

// Looks every 10 ms and once more after the last pause, so a condition that comes true during that
// pause still counts. The time done() itself takes is not part of the timeout.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  for (int i = 0; i < timeout_ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// State 1 means a job is running, 0 signed out, 2 signed in and 3 failed. Call this after the job
// has been started, since any state but 1 ends the wait at once.
bool job_over() {
  return wait_until([] { return vnet_account_state() != 1; });
}

// Keeps only the permission bits. A file that cannot be examined gives -1, which equals no real
// mode.
int file_mode(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The search text includes the space after the colon, as the server's request log writes it, and
// both quotes, so a longer path with the same beginning is not counted.
int count_path(const std::vector<std::string>& reqs, const std::string& path) {
  int n = 0;
  for (const auto& r : reqs)
    if (r.find("\"path\": \"" + path + "\"") != std::string::npos) ++n;
  return n;
}

// Builds one scripted reply. The body is quoted into a JSON string, so it may hold any text,
// including text that is not JSON itself.
std::string answer(int status, const std::string& body) {
  return "{\"status\":" + std::to_string(status) + ",\"body\":" + tw_test::json_quote(body) + "}";
}

// The account client keeps its state for the whole process, so it is reset before and after each
// test, and the changed PATH, sleep hook and test CA are put back.
class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    vnet_account_test_reset();
    vnet_account_test_set_sleep(count_sleep);
    g_slept_ms = 0;
    secret_ = dir_ / "netplay_secret";
    // The path must be set before vnet_account_init, which reads the credential file.
    vnet_account_set_secret_path(secret_.c_str());
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override {
    vnet_account_test_reset();
    vnet_account_test_set_sleep(nullptr);
    vnet_tls_set_test_ca_file(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
  }
  // routes: a JSON object member list ("\"/auth/x\": [...]").
  void serve(const std::string& routes, const std::string& secret = "s3cret") {
    // Starts the scripted server, then points the client at the port it got. A test that needs a
    // stored credential must write it before calling this, because init reads it. The secret lets
    // the server check the client's proofs.
    AccountServer::Options o;
    o.script_json = "{\"secret\":" + tw_test::json_quote(secret) + ",\"routes\":{" + routes + "}}";
    // ASSERT leaves only this helper. The calling test is marked as failed but carries on.
    ASSERT_TRUE(server_.start(o)) << server_.output();
    vnet_account_init(("ws://127.0.0.1:" + std::to_string(server_.port()) + "/lobby").c_str());
  }
  // A stand-in xdg-open first on PATH that records its argument count and
  // arguments, one a line.
  fs::path record_browser() {
    fs::create_directories(dir_ / "bin");
    const fs::path rec = dir_ / "opened.txt";
    tw_test::write_text(dir_ / "bin/xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + rec.string() + "'\n");
    // Without the execute permission the PATH search would pass over the script and find a real
    // xdg-open.
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    return rec;
  }

  // Declared before the server, so it is destroyed after it and the folder outlasts the server
  // object.
  TempDir dir_;
  fs::path secret_;
  AccountServer server_;
  std::string old_path_;
};

// The last two fields make up the credential file as "p-17 s3cret"; the first three are what the
// getters return.
const char* kPollOk =
    "{\"session\":\"tok-1\",\"handle\":\"Rook\",\"discord_username\":\"rook#1\","
    "\"netplay_secret\":\"s3cret\",\"player_id\":\"p-17\"}";

// A 503 has its own meaning: sign-in is marked as unavailable. Other bad answers to the start
// request leave it available.
TEST_F(Account, StartAnswered503MeansSignInNotOffered) {
  serve("\"/auth/discord/start\":[" + answer(503, "{}") + "]");
  ASSERT_EQ(vnet_account_login_begin(), 0);
  ASSERT_TRUE(job_over());
  EXPECT_EQ(vnet_account_available(), 0);
  EXPECT_EQ(vnet_account_state(), 3);
  EXPECT_STREQ(vnet_account_error(), "This lobby server does not offer Discord sign-in.");
}

TEST_F(Account, BrowserSignInWritesAPrivateCredential) {
  const fs::path rec = record_browser();
  // An older credential readable by everyone is replaced by a private one.
  tw_test::write_text(secret_, "old old\n");
  fs::permissions(secret_, fs::perms(0644));
  // The URL holds a space, a semicolon, an ampersand and a command substitution. Passed through a
  // shell it would split and run commands, so it must reach the opener as a single argument.
  const std::string url = "https://signin.invalid/a b;touch x&y=$(id)";
  serve("\"/auth/discord/start\":[" + answer(200, "{\"url\":" + tw_test::json_quote(url) + ",\"code\":\"c-9\"}") +
        "],\"/auth/discord/poll\":[" + answer(202, "{}") + "," + answer(200, kPollOk) + "]");
  // The file above was read at init; this sign-in replaces it.
  ASSERT_EQ(vnet_account_login_begin(), 0);
  ASSERT_TRUE(job_over());
  EXPECT_EQ(vnet_account_state(), 2);
  // Each getter's text stays as it was when another getter is called.
  const char* handle = vnet_account_handle();
  const char* username = vnet_account_username();
  const char* session = vnet_account_session();
  const char* error = vnet_account_error();
  EXPECT_STREQ(handle, "Rook");
  EXPECT_STREQ(username, "rook#1");
  EXPECT_STREQ(session, "tok-1");
  EXPECT_STREQ(error, "");
  EXPECT_EQ(tw_test::read_text(secret_), "p-17 s3cret\n");
  EXPECT_EQ(file_mode(secret_), 0600);
  // The opener runs as a separate process and may write its record after the sign-in job has
  // ended.
  ASSERT_TRUE(wait_until([&] { return fs::exists(rec); }));
  // The first line is the argument count: one argument, with the URL unchanged.
  EXPECT_EQ(tw_test::read_text(rec), "1\n" + url + "\n");
  // This file would appear if a shell had run the "touch x" inside the URL.
  EXPECT_FALSE(fs::exists("x"));
  const auto reqs = server_.requests();
  EXPECT_EQ(count_path(reqs, "/auth/discord/poll"), 2);
  EXPECT_NE(reqs.back().find("{\\\"code\\\":\\\"c-9\\\"}"), std::string::npos) << reqs.back();
  // One pause of 2,000 ms follows the 202 answer. The second poll succeeds and needs none.
  EXPECT_EQ(g_slept_ms.load(), 2000);
}

TEST_F(Account, NonHttpUrlIsNotOpenedButPollingGoesOn) {
  const fs::path rec = record_browser();
  serve("\"/auth/discord/start\":[" + answer(200, "{\"url\":\"file:///etc/passwd\",\"code\":\"c\"}") +
        "],\"/auth/discord/poll\":[" + answer(403, "{\"error\":\"expired\"}") + "]");
  // Capturing starts before the job does, because the refusal is printed while the job runs.
  testing::internal::CaptureStdout();
  ASSERT_EQ(vnet_account_login_begin(), 0);
  ASSERT_TRUE(job_over());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("vnet_account: refusing to open a non-http(s) URL\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(rec));
  // Refusing the URL does not end the job. It still polls, and the 403 then ends it on the first
  // try.
  EXPECT_EQ(count_path(server_.requests(), "/auth/discord/poll"), 1);
  EXPECT_STREQ(vnet_account_error(), "That sign-in expired before it finished. Press Retry to start a new one.");
}

TEST_F(Account, PollThatNeverFinishesGivesUpAfter150) {
  // The script holds a single 202, which the server repeats for each further poll. The gopher URL
  // keeps a real browser from opening.
  serve("\"/auth/discord/start\":[" + answer(200, "{\"url\":\"gopher://x\",\"code\":\"c\"}") +
        "],\"/auth/discord/poll\":[" + answer(202, "{}") + "]");
  ASSERT_EQ(vnet_account_login_begin(), 0);
  // The pauses are skipped but 150 real requests are made, so this wait allows 60 seconds instead
  // of the usual ten.
  ASSERT_TRUE(wait_until([] { return vnet_account_state() != 1; }, 60000));
  EXPECT_EQ(vnet_account_state(), 3);
  EXPECT_STREQ(vnet_account_error(), "Discord did not answer in time. Press Retry.");
  EXPECT_EQ(count_path(server_.requests(), "/auth/discord/poll"), 150);
  // There is a pause after each unfinished answer, the last one included: 150 * 2000 = 300,000 ms.
  EXPECT_EQ(g_slept_ms.load(), 150 * 2000);
  EXPECT_FALSE(fs::exists(secret_));
}

TEST_F(Account, PollFailuresGiveTheirTexts) {
  // An escape sequence followed by 300 letters checks that the logged server text is both stripped
  // of control characters and shortened.
  const std::string long_body = "\x1b[2J" + std::string(300, 'z');
  struct Case {
    std::string poll;
    const char* error;
  } cases[] = {
      {answer(403, "{\"error\":\"expired\"}"),
       "That sign-in expired before it finished. Press Retry to start a new one."},
      {"{\"close\":true}", "Lost contact with the lobby server during sign-in. Press Retry."},
      {answer(403, "{}"), "Discord sign-in did not complete. Press Retry."},
      {answer(500, long_body), "Discord sign-in did not complete. Press Retry."},
  };
  for (const Case& c : cases) {
    // Each row starts from a reset client and its own server. The secret path has to be set again
    // before init.
    vnet_account_test_reset();
    vnet_account_set_secret_path(secret_.c_str());
    AccountServer s;
    AccountServer::Options o;
    o.script_json = "{\"routes\":{\"/auth/discord/start\":[" +
                    answer(200, "{\"url\":\"ftp://x\",\"code\":\"c\"}") + "],\"/auth/discord/poll\":[" + c.poll +
                    "]}}";
    ASSERT_TRUE(s.start(o));
    vnet_account_init(("ws://127.0.0.1:" + std::to_string(s.port())).c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(vnet_account_login_begin(), 0);
    ASSERT_TRUE(job_over());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vnet_account_state(), 3) << c.poll;
    EXPECT_STREQ(vnet_account_error(), c.error) << c.poll;
    const size_t at = out.find("vnet_account: poll ended with HTTP ");
    ASSERT_NE(at, std::string::npos) << out;
    // Takes just the one log line out of the captured output. If it had no newline, substr would
    // run to the end of the text.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // Room for 200 characters of the body and 45 of fixed text around it. The 304-character body
    // would not fit uncut.
    EXPECT_LE(line.size(), 200u + 45u) << line;
  }
}

TEST_F(Account, BadStartAnswersAreNoSignIn) {
  // A usable answer, reused in two rows below to show what spoils it: once it lacks a status line,
  // and once it is joined to 4,200 characters of padding. There substr(1) drops its opening brace
  // so that the result is still one valid object, only too long.
  const std::string good = "{\"url\":\"https://x.invalid/\",\"code\":\"c\"}";
  const std::string cases[] = {
      "{\"raw\":\"HTTP/1.1 2\"}",  // cut short
      "{\"raw\":" + tw_test::json_quote("garbage garbage\r\n\r\n" + good) + "}",  // no status line
      answer(200, "{\"url\":5,\"code\":[1]}"),                                 // wrong field types
      answer(200, "{\"pad\":\"" + std::string(4200, 'p') + "\"," + good.substr(1)),  // over 4,095 bytes
      answer(200, "{\"url\":\"https://x.invalid/\"}"),                          // no code
  };
  for (const std::string& c : cases) {
    vnet_account_test_reset();
    AccountServer s;
    AccountServer::Options o;
    o.script_json = "{\"routes\":{\"/auth/discord/start\":[" + c + "]}}";
    ASSERT_TRUE(s.start(o));
    vnet_account_init(("ws://127.0.0.1:" + std::to_string(s.port())).c_str());
    ASSERT_EQ(vnet_account_login_begin(), 0);
    ASSERT_TRUE(job_over());
    // The message shows at most 80 characters, since one row is over 4,000 long.
    EXPECT_EQ(vnet_account_state(), 3) << c.substr(0, 80);
    EXPECT_STREQ(vnet_account_error(), "Could not reach the lobby server to start the sign-in.") << c.substr(0, 80);
    // Only the 503 answer turns the feature off; a broken answer leaves it available for another
    // try.
    EXPECT_EQ(vnet_account_available(), 1);
  }
}

TEST_F(Account, ResumeProvesTheSecretWithoutSendingIt) {
  // The file ends in CR LF on purpose. A carriage return left on the secret would change the
  // proof, and the server would reject it.
  tw_test::write_text(secret_, "p-17 s3cret\r\n");
  serve("\"/auth/challenge\":[" + answer(200, "{\"nonce\":\"n-0042\"}") + "],\"/auth/session\":[" +
        answer(200, "{\"session\":\"tok-9\",\"handle\":\"Rook\",\"discord_username\":\"rook#1\"}") + "]");
  // No sign-in is requested here: the pump itself starts the resume when init has found a
  // credential.
  vnet_account_pump();
  ASSERT_TRUE(job_over());
  EXPECT_EQ(vnet_account_state(), 2);
  EXPECT_STREQ(vnet_account_session(), "tok-9");
  EXPECT_STREQ(vnet_account_handle(), "Rook");
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find("\"body\": \"{\\\"player_id\\\":\\\"p-17\\\"}\""), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find("\"body\": \"{\\\"player_id\\\":\\\"p-17\\\",\\\"nonce\\\":\\\"n-0042\\\",\\\"proof\\\":"),
            std::string::npos)
      << reqs[1];
  // The proof is not compared with a fixed value. The server knows the same secret, works the
  // proof out itself and records whether it matched.
  EXPECT_NE(reqs[1].find("\"proof_ok\": true"), std::string::npos) << reqs[1];
  for (const auto& r : reqs) EXPECT_EQ(r.find("s3cret"), std::string::npos) << r;
  // Once per process.
  vnet_account_pump();
  // A second resume would put the state back to 1, so 2 shows that none was started.
  EXPECT_EQ(vnet_account_state(), 2);
}

// A 404 to the challenge means the server does not accept this player, so the credential is
// deleted and the state is signed out, not failed.
TEST_F(Account, ResumeRejectedDeletesTheCredential) {
  tw_test::write_text(secret_, "p-17 s3cret\n");
  serve("\"/auth/challenge\":[" + answer(404, "{}") + "]");
  vnet_account_pump();
  ASSERT_TRUE(job_over());
  EXPECT_EQ(vnet_account_state(), 0);
  EXPECT_FALSE(fs::exists(secret_));
  EXPECT_STREQ(vnet_account_session(), "");
}

TEST_F(Account, ResumeThatCannotConnectKeepsTheCredential) {
  tw_test::write_text(secret_, "p-17 s3cret\n");
  // A port nobody listens on: each try is refused.
  AccountServer gone;
  // Starting and stopping a server yields a port number that was free a moment ago and now has no
  // listener.
  ASSERT_TRUE(gone.start({}));
  const int port = gone.port();
  gone.stop();
  vnet_account_init(("ws://127.0.0.1:" + std::to_string(port)).c_str());
  vnet_account_pump();
  ASSERT_TRUE(job_over());
  EXPECT_EQ(vnet_account_state(), 3);
  // No answer at all says nothing about the credential, so unlike a rejection it leaves the file
  // in place for the next run.
  EXPECT_STREQ(vnet_account_error(),
               "Could not reach the sign-in server. Your sign-in is saved; this will retry next time.");
  EXPECT_EQ(tw_test::read_text(secret_), "p-17 s3cret\n");
  // The client pauses for 250 ms and then 750 ms between its tries before it gives up.
  EXPECT_EQ(g_slept_ms.load(), 250 + 750);
}

TEST_F(Account, UnusableCredentialFilesMeanSignedOut) {
  // The rows are an empty file, no separator, a secret that is too long, an id that is too long,
  // an empty id and an empty secret.
  const std::string cases[] = {"", "no-space-here\n", "p-17 " + std::string(200, 's') + "\n",
                               std::string(80, 'i') + " s\n", " s3cret\n", "p-17 \n"};
  for (const std::string& c : cases) {
    vnet_account_test_reset();
    vnet_account_set_secret_path(secret_.c_str());
    tw_test::write_text(secret_, c);
    vnet_account_init("ws://127.0.0.1:9/");
    vnet_account_pump();
    // Checked right after the pump without waiting, because no job may start from such a file. The
    // file itself is left as it was.
    EXPECT_EQ(vnet_account_state(), 0) << c;
    EXPECT_EQ(tw_test::read_text(secret_), c);
  }
}

TEST_F(Account, CredentialInTheWorkingFolderMovesToTheConfiguredPlace) {
  TempDir work;
  // The working folder belongs to the whole process. It is changed just for the init call and put
  // back before the temporary folder is removed.
  const fs::path old_cwd = fs::current_path();
  tw_test::write_text(work / "netplay_secret", "p-3 zz\n");
  fs::permissions(work / "netplay_secret", fs::perms(0644));
  fs::current_path(work.path());
  vnet_account_init("ws://127.0.0.1:9/");
  fs::current_path(old_cwd);
  EXPECT_EQ(tw_test::read_text(secret_), "p-3 zz\n");
  EXPECT_EQ(file_mode(secret_), 0600);
}

TEST_F(Account, ACredentialOthersCanReadIsMadePrivateWhenRead) {
  tw_test::write_text(secret_, "p-17 s3cret\n");
  fs::permissions(secret_, fs::perms(0644));
  testing::internal::CaptureStderr();
  vnet_account_init("ws://127.0.0.1:9/");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(file_mode(secret_), 0600);
  // An exact comparison: the warning must appear once and nothing else may reach stderr.
  EXPECT_EQ(err, "vnet_account: " + secret_.string() +
                     " could be read by other users; it is now owner-only (0600)\n");
  EXPECT_EQ(tw_test::read_text(secret_), "p-17 s3cret\n");
}

TEST_F(Account, SetHandle) {
  tw_test::write_text(secret_, "p-17 s3cret\n");
  serve("\"/auth/challenge\":[" + answer(200, "{\"nonce\":\"n1\"}") + "],\"/auth/handle\":[" +
        answer(200, "{\"handle\":\"Bishop\"}") + "," + answer(409, "{}") + "]");
  // An empty or null name is refused locally, before any request is made.
  EXPECT_EQ(vnet_account_set_handle(""), -1);
  EXPECT_EQ(vnet_account_set_handle(nullptr), -1);
  EXPECT_TRUE(server_.requests().empty());

  // This call returns the result itself, so no wait for a job is needed. The quote in the name
  // tests the escaping of the request body.
  EXPECT_EQ(vnet_account_set_handle("Bi\"shop"), 0);
  // The stored handle is the one the server answered with, not the text that was sent.
  EXPECT_STREQ(vnet_account_handle(), "Bishop");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The quote is escaped twice: once in the request body, and again because the server logs that
  // body as a JSON string.
  EXPECT_NE(reqs[1].find("\\\"handle\\\":\\\"Bi\\\\\\\"shop\\\"}"), std::string::npos) << reqs[1];
  EXPECT_NE(reqs[1].find("\"proof_ok\": true"), std::string::npos);

  // The second scripted answer is a 409. The call fails and the earlier handle stays.
  EXPECT_EQ(vnet_account_set_handle("Queen"), -1);
  EXPECT_STREQ(vnet_account_error(), "That name can't be used. Please pick another one.");
  EXPECT_STREQ(vnet_account_handle(), "Bishop");
}

TEST_F(Account, SignOutRevokesAndForgets) {
  tw_test::write_text(secret_, "p-17 s3cret\n");
  serve("\"/auth/challenge\":[" + answer(200, "{\"nonce\":\"n1\"}") + "],\"/auth/session\":[" +
        answer(200, "{\"session\":\"tok\",\"handle\":\"Rook\"}") + "],\"/auth/secret/revoke\":[" +
        answer(200, "{}") + "]");
  vnet_account_pump();
  ASSERT_TRUE(job_over());
  ASSERT_EQ(vnet_account_state(), 2);
  ASSERT_EQ(vnet_account_sign_out(), 0);
  // Sign-out returns before its work is finished, so both the local cleanup and the request to the
  // server are waited for.
  ASSERT_TRUE(wait_until([&] { return vnet_account_state() == 0 && !fs::exists(secret_); }));
  ASSERT_TRUE(wait_until([&] { return count_path(server_.requests(), "/auth/secret/revoke") == 1; }));
  // Revoking needs a proof as well, so the secret is still used for this last request although the
  // file is already gone.
  EXPECT_NE(server_.requests().back().find("\"proof_ok\": true"), std::string::npos);
  EXPECT_STREQ(vnet_account_session(), "");
  EXPECT_STREQ(vnet_account_handle(), "");
}

// Without a port in the URL the default is 8765, for wss as well as ws. An IPv6 host keeps its
// brackets, and the colons inside them are not taken for a port separator. A null URL gives an
// empty host.
TEST(AccountUrl, HostAndPortFromTheLobbyUrl) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    int tls;
  } cases[] = {
      {"ws://lobby.example:9000/v1/ws", "lobby.example", 9000, 0},
      {"wss://lobby.example/v1", "lobby.example", 8765, 1},
      {"ws://[2001:db8::1]/ws", "[2001:db8::1]", 8765, 0},
      {"ws://[2001:db8::1]:9000/ws", "[2001:db8::1]", 9000, 0},
      {"lobby.example", "lobby.example", 8765, 0},
      {nullptr, "", 8765, 0},
  };
  for (const Case& c : cases) {
    vnet_account_init(c.url);
    char host[192];
    // Starting values that no row expects, so an output the call failed to fill would show up.
    int port = 0, tls = -1;
    vnet_account_test_server(host, sizeof host, &port, &tls);
    EXPECT_STREQ(host, c.host) << (c.url ? c.url : "null");
    EXPECT_EQ(port, c.port) << (c.url ? c.url : "null");
    EXPECT_EQ(tls, c.tls) << (c.url ? c.url : "null");
  }
  // This test does not use the fixture, so it has to clear the process-wide client itself.
  vnet_account_test_reset();
}

std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  // Two digits and the terminator.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Reads two digits at a time, and an odd digit at the end is ignored. The result may contain zero
// bytes, so callers must use its size and not treat it as a C string.
std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(AccountHmac, Rfc4231Vectors) {
  // At 131 bytes the key is longer than SHA-256's 64-byte block, so HMAC has to hash it first.
  // Shorter keys are padded with zeros instead.
  const std::string big_key(131, '\xaa');
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    uint8_t mac[32];
    vnet_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
    EXPECT_EQ(hex(mac, 32), c.mac);
  }
}

// wss:// means HTTPS with a checked certificate; a server whose certificate
// another CA signed gets nothing, and nothing falls back to plain HTTP.
TEST_F(Account, TlsLobbyUsesCheckedHttps) {
  TempDir ca1, ca2;
  ASSERT_TRUE(tw_test::make_test_certificates(ca1.path()));
  ASSERT_TRUE(tw_test::make_test_certificates(ca2.path()));
  // The client is given the first CA alone. Both rounds use equally well-formed certificates, so
  // the signer is what differs between them.
  vnet_tls_set_test_ca_file((ca1 / "ca.pem").c_str());
  for (int trusted = 1; trusted >= 0; --trusted) {
    vnet_account_test_reset();
    const TempDir& ca = trusted ? ca1 : ca2;
    AccountServer s;
    AccountServer::Options o;
    o.script_json = "{\"routes\":{\"/auth/discord/start\":[" + answer(503, "{}") + "]}}";
    o.cert = (ca / "good.pem").string();
    o.key = (ca / "good.key").string();
    ASSERT_TRUE(s.start(o)) << s.output();
    vnet_account_init(("wss://127.0.0.1:" + std::to_string(s.port()) + "/ws").c_str());
    ASSERT_EQ(vnet_account_login_begin(), 0);
    ASSERT_TRUE(job_over());
    if (trusted) {
      EXPECT_STREQ(vnet_account_error(), "This lobby server does not offer Discord sign-in.");
      // The request arrived and its 503 was understood, which shows that the HTTPS connection
      // really carried it.
      EXPECT_EQ(s.requests().size(), 1u);
    } else {
      EXPECT_STREQ(vnet_account_error(), "Could not reach the lobby server to start the sign-in.");
      // The handshake fails before a request is sent. An empty list also shows that the client did
      // not try again over plain HTTP.
      EXPECT_TRUE(s.requests().empty());
    }
  }
}

}  // namespace
