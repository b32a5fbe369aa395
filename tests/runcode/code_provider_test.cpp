// The compiler back-end choice with and without PSX_OVERLAY_BACKEND, the
// PATH search over fixture folders, the autocompile status JSON and the
// code provider record.
#include "runcode/code_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/testsupport.h"

extern "C" const PsxCodeProvider* __real_code_provider_active(void);

namespace {

using namespace tw_test;

// Holds an environment variable at a value, or unset when the value is null, until the scope ends.
// The old value is copied before the change because getenv's pointer may not outlive setenv, and
// had keeps a variable that was unset apart from one that was set but empty.
struct EnvGuard {
  std::string name, old;
  bool had;
  EnvGuard(const char* n, const char* value) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    if (o) old = o;
    if (value) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~EnvGuard() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// A recognised environment value beats the configured one, and an unknown one leaves the
// configured choice standing: tcc with nonsense stays 3. The gcc flag counts only for auto, or for
// an unknown configured name, giving 1 with gcc and 3 without; an explicit gcc gives 1 even when
// the flag is 0.
TEST(OverlayBackend, ResolutionTable) {
  struct {
    const char* configured;
    const char* env;  // null: unset
    int gcc;
    int want;
  } const cases[] = {
      {"gcc", nullptr, 0, 1},        {"tcc", nullptr, 1, 3},         {"auto-no-gcc", nullptr, 1, 3},
      {"auto", nullptr, 1, 1},       {"auto", nullptr, 0, 3},        {nullptr, nullptr, 1, 1},
      {"", nullptr, 0, 3},           {"weird", nullptr, 1, 1},       {"gcc", "tcc", 1, 3},
      {"tcc", "gcc", 0, 1},          {"gcc", "auto-no-gcc", 1, 3},   {"tcc", "auto", 1, 1},
      {"gcc", "auto", 0, 3},         {"tcc", "nonsense", 1, 3},      {"gcc", "nonsense", 0, 1},
      {"auto", "nonsense", 0, 3},    {"auto-no-gcc", "nonsense", 1, 3}, {"gcc", "", 0, 1},
      {"auto", "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured ? c.configured : "(null)") + " / " + (c.env ? c.env : "(unset)"));
    EnvGuard env("PSX_OVERLAY_BACKEND", c.env);
    EXPECT_EQ(overlay_backend_resolve(c.configured, c.gcc), c.want);
    // Resolving also stores the result, so the active back end must match what was just returned.
    EXPECT_EQ(overlay_backend_active(), c.want);
  }
  // Codes 1, 3 and 4 have names of their own; the rest of those tried, -1 included, read as auto.
  const char* names[] = {"auto", "gcc", "auto", "tcc", "auto-no-gcc", "auto"};
  for (int code = 0; code <= 5; ++code) EXPECT_STREQ(overlay_backend_name(code), names[code]);
  EXPECT_STREQ(overlay_backend_name(-1), "auto");
}

TEST(Autocompile, PathSearchOverFixtureFolders) {
  TempDir dir;
  const fs::path with_gcc = dir / "a", with_clang = dir / "b", empty = dir / "c";
  for (const auto& d : {with_gcc, with_clang, empty}) fs::create_directories(d);
  write_text(with_gcc / "gcc", "");
  write_text(with_clang / "clang", "");
  // A folder whose path is 480 characters long, holding a compiler.
  fs::path longer = dir.path();
  while (longer.string().size() < 470) longer /= "dddddddddd";
  // Each append adds 11 characters, so the loop stops between 470 and 480 and the padding count
  // cannot go negative. From a 20-character folder, 41 appends give 471 and 9 x's fill up the
  // rest.
  fs::path long480 = longer.string() + std::string(480 - longer.string().size(), 'x');
  ASSERT_EQ(long480.string().size(), 480u);
  fs::create_directories(long480);
  write_text(long480 / "cc", "");
  // The 479-character folder is a sibling with its own cc. Both folders hold a compiler, so the
  // differing results come from the length alone.
  const std::string l = long480.string(), l479 = l.substr(0, 479);
  fs::create_directories(l479);
  write_text(fs::path(l479) / "cc", "");
  struct {
    std::string path;
    int want;
  } const cases[] = {
      {"", 0},
      {empty.string(), 0},
      {":" + with_gcc.string(), 1},                  // an empty first entry is skipped
      {empty.string() + "::" + with_clang.string(), 1},
      {l + ":" + with_gcc.string(), 1},              // a long entry before the end is skipped
      {with_gcc.string() + ":" + l, 1},
      {empty.string() + ":" + l, 0},                 // a long final entry ends the search
      {l, 0},
      {l479, 1},                                     // 479 characters are searched
      {empty.string() + ":" + (dir / "missing").string(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 100 ? std::to_string(c.path.size()) + " characters" : c.path);
    EXPECT_EQ(autocompile_path_has_compiler(c.path.c_str()), c.want);
  }
  EXPECT_EQ(autocompile_path_has_compiler(nullptr), 0);
}

TEST(Autocompile, StatusJsonEscapingAndCut) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"line\nnext\ttab\rcr", "line\\nnext\\ttabcr"},
      {std::string("\x01\x1f") + "\xC3\xA9", "\\u0001\\u001f\\u00c3\\u00a9"},
      {std::string(800, 'x'), std::string(712, 'x')},
      {std::string(711, 'x') + "\"yz", std::string(711, 'x') + "\\\""},
      {std::string(710, 'x') + "\x02", std::string(710, 'x') + "\\u0002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.size());
    char out[800];
    EXPECT_EQ(autocompile_json_escape(c.in.c_str(), out, sizeof out), c.out.size());
    EXPECT_EQ(std::string(out), c.out);
  }
  char small[4];
  EXPECT_EQ(autocompile_json_escape("abcdef", small, sizeof small), 3u);
  EXPECT_STREQ(small, "abc");

  autocompile_configure(nullptr, nullptr);
  char json[2048];
  autocompile_status_json(json, sizeof json);
  // The whole text is compared, so adding, renaming or reordering a status field means changing
  // this literal too.
  EXPECT_EQ(std::string(json),
            "{\"degraded\":0,\"degraded_reason\":\"\",\"configured\":0,\"state\":\"idle\",\"runs\":0,\"fails\":0,"
            "\"rescans\":0,\"last_exit\":-1,\"consecutive_fails\":0,\"retry_ms\":0,\"shard_ok\":0,\"shard_fail\":0,"
            "\"shard_skipped\":0,\"shard_fail_total\":0,\"shard_result_seen\":0,\"publish_ready\":0,"
            "\"publish_ready_highwater\":0,\"publish_preparing\":0,\"publish_prepare_count\":0,"
            "\"publish_prepare_fail\":0,\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,"
            "\"publish_prepare_total_us\":0,\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,"
            "\"output_tail\":\"\"}");
  autocompile_configure("cc -shared {src} -o {out}", "/tmp");
  autocompile_status_json(json, sizeof json);
  EXPECT_NE(std::string(json).find("\"configured\":1,\"state\":\"idle\""), std::string::npos);
  char cut[16];
  autocompile_status_json(cut, sizeof cut);
  // A short buffer cuts the JSON anywhere, leaving it unparsable: 16 bytes hold 15 characters and
  // the terminator.
  EXPECT_EQ(std::string(cut), "{\"degraded\":0,\"");
  EXPECT_EQ(autocompile_degraded_reason(), nullptr);
}

TEST(CodeProvider, TheActiveProviderIsTheGccRecordOverAutocompile) {
  const PsxCodeProvider* p = __real_code_provider_active();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "gcc");
  // These compare function addresses, so the record and the autocompile functions share one state;
  // the configured checks further down rely on that.
  EXPECT_EQ(p->configured, autocompile_configured);
  EXPECT_EQ(p->request, autocompile_request);
  EXPECT_EQ(p->busy, autocompile_busy);
  EXPECT_EQ(p->poll_main, autocompile_poll_main);
  EXPECT_EQ(p->request(), 0) << "nothing is compiled in this process";
  EXPECT_EQ(p->busy(), 0);
  p->poll_main();  // idle: nothing to finish
  EXPECT_EQ(p->busy(), 0);
  {
    // With the variable unset, the tcc passed to init decides; a value from the caller's
    // environment could override it.
    EnvGuard env("PSX_OVERLAY_BACKEND", nullptr);
    code_provider_init("tcc", 1);
    EXPECT_EQ(overlay_backend_active(), 3);
  }
  // Choosing tcc changes the back-end code but not the provider: the same record is still
  // returned.
  EXPECT_EQ(__real_code_provider_active(), p);
  autocompile_configure("cmd", nullptr);
  EXPECT_EQ(p->configured(), 1);
  autocompile_configure("", nullptr);
  EXPECT_EQ(p->configured(), 0);
}

TEST(Autocompile, KeepsFolderPathsAsLongAsTheCaptureStoreAndRefusesACommandItCannotHold) {
  // A working folder of 767 bytes, the longest capture path there is.
  const std::string folder = "/" + std::string(766, 'w');
  // The folder appears twice, making a command of 1565 bytes that must come back whole.
  const std::string command = "\"" + folder + "/python3\" --captures \"" + folder + "/s.json\"";
  autocompile_configure(command.c_str(), folder.c_str());
  EXPECT_EQ(autocompile_command(), command);
  EXPECT_EQ(autocompile_working_folder(), folder);
  // Too long to hold whole: no command at all rather than a cut one.
  const std::string huge(9000, 'c');
  // The refusal also clears what the previous call stored, and the folder goes with the command
  // although it would fit.
  autocompile_configure(huge.c_str(), folder.c_str());
  EXPECT_EQ(autocompile_configured(), 0);
  EXPECT_STREQ(autocompile_working_folder(), "");
  autocompile_configure(nullptr, nullptr);
}

}  // namespace
