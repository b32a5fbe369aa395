// The setup pages' rules: the progress status cut, the verdict headline,
// the wizard's family, headings, marks, finish reasons and track-image
// warning, and the file browser on temporary trees (listing, order, start
// folder, "Up", the buttons in a headless ImGui frame, native answers
// through fake dialog programs on PATH).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "launcher/shell/launcher_pages.h"
#include "launcher/setup/setup_pages.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;
using namespace setup_pages;

namespace {

// Ten characters (UTF-8 starts) a line, ten pixels a line.
float ten_per_line(const char* text, void*) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a two- or three-byte
  // character adds one, as an ASCII letter does.
  int chars = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if ((*p & 0xC0) != 0x80) ++chars;
  // Rounds up to whole lines, and an empty text still takes one line. 20 characters measure 20
  // pixels and 21 measure 30, so a box of 21 pixels holds two lines, or 20 characters.
  const int lines = chars == 0 ? 1 : (chars + 9) / 10;
  return lines * 10.0f;
}

// Walks the text from lead byte to lead byte and checks that each is followed by the continuation
// bytes it announces. This finds a character cut in half, which is what the status tests need;
// overlong forms and surrogates are not looked for.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx
    // three, 11110xxx four. Any other byte, such as a stray continuation byte, gives 0 and fails
    // on the next line.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Must come before the loop below, which reads s[i + k] up to k = n - 1 and relies on the
    // whole character lying inside the string.
    if (!n || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Three bytes, but one character to ten_per_line, so the mark itself takes up one of the places in
// the box.
const std::string kEll = "\xE2\x80\xA6";

}  // namespace

TEST(SetupStatus, CutFitsTheBoxAndNeverSplitsACharacter) {
  const std::string e2 = "\xC3\xA9";  // é
  std::string long_e;
  // 40 characters in 80 bytes: a cut made at an odd byte would leave half a character and fail the
  // comparison.
  for (int i = 0; i < 40; ++i) long_e += e2;
  // With a box of 21 pixels, 20 characters stay whole and 21 are cut to 19 plus the ellipsis,
  // which makes 20 again. A box of 5 pixels is lower than a single line of 10, so no text fits,
  // and the result is still the ellipsis and not an empty string.
  const struct {
    std::string in;
    float box;
    std::string want;
  } cases[] = {
      {"short", 21.0f, "short"},
      {std::string(20, 'a'), 21.0f, std::string(20, 'a')},
      {std::string(21, 'a'), 21.0f, std::string(19, 'a') + kEll},
      {long_e, 21.0f, long_e.substr(0, 19 * 2) + kEll},
      {std::string(30, 'x'), 5.0f, kEll},  // nothing fits: the ellipsis alone
      {std::string(5000, 'z'), 21.0f, std::string(19, 'z') + kEll},
  };
  for (const auto& c : cases) {
    // The buffer is smaller than the 5000-byte row, so that row also shows that input longer than
    // the output buffer gives the same 19 characters plus ellipsis.
    char out[260];
    status_cut(c.in.c_str(), c.box, ten_per_line, nullptr, out, sizeof out);
    EXPECT_EQ(out, c.want) << c.in.substr(0, 40);
  }
  // A long multibyte status cut by the 260-byte copy stays whole characters
  // (three-byte characters do not divide 259).
  std::string cjk;
  // 600 bytes of three-byte characters. The copy has room for 259 bytes plus the terminator, which
  // is 86 characters and one byte over, so a plain byte copy would end in a broken character.
  for (int i = 0; i < 200; ++i) cjk += "\xE6\x97\xA5";
  char out[260];
  // The box is far too large to matter, which leaves the size of the buffer as the only reason to
  // cut.
  status_cut(cjk.c_str(), 1e9f, ten_per_line, nullptr, out, sizeof out);
  EXPECT_TRUE(valid_utf8(out));
  status_cut(cjk.c_str(), 31.0f, ten_per_line, nullptr, out, sizeof out);
  EXPECT_TRUE(valid_utf8(out));
  // 31 pixels hold three lines, or 30 characters: 29 kept ones of three bytes each and the
  // three-byte ellipsis make 90 bytes.
  EXPECT_EQ(std::string(out).size(), 29u * 3 + 3);
}

// Case matters for the match: "WARNING" counts and "warning" does not, while "DO NOT" and "Do not"
// both count. The marker may stand in the middle of the text, and an empty status is no warning.
TEST(SetupStatus, WarningStyle) {
  EXPECT_TRUE(status_is_warning("WARNING: low disk"));
  EXPECT_TRUE(status_is_warning("Building — DO NOT quit"));
  EXPECT_TRUE(status_is_warning("Do not close the console"));
  EXPECT_FALSE(status_is_warning("warning in lower case"));
  EXPECT_FALSE(status_is_warning(""));
}

// Without a medium the verdict is not looked at: the first row passes 1 and still gets "No disc
// selected". With a medium, 1 to 3 have their own headline, and values outside them, here 0 and 7,
// share "Disc not recognized".
TEST(SetupVerdict, HeadlinePerVerdict) {
  const struct {
    bool media;
    int verdict;
    const char* text;
    Role role;
    Icon icon;
  } cases[] = {
      {false, 1, "No disc selected", ROLE_MUTED, ICON_NONE},
      {true, 1, "Disc verified", ROLE_OK, ICON_OK},
      {true, 2, "Disc verified (warnings)", ROLE_WARN, ICON_WARN},
      {true, 3, "Disc verification failed", ROLE_BAD, ICON_BAD},
      {true, 0, "Disc not recognized", ROLE_WARN, ICON_NONE},
      {true, 7, "Disc not recognized", ROLE_WARN, ICON_NONE},
  };
  for (const auto& c : cases) {
    const Headline h = verdict_headline(c.media, c.verdict);
    EXPECT_STREQ(h.text, c.text);
    EXPECT_EQ(h.role, c.role) << c.text;
    EXPECT_EQ(h.icon, c.icon) << c.text;
  }
}

// The match ignores case and finds a name inside a longer text, as in "Sony psx". "NES" alone must
// stay general although "SNES" contains it. When a text names two families PlayStation wins, and
// null is accepted like an empty name.
TEST(SetupWizard, FamilyFromSystemName) {
  const struct {
    const char* name;
    Family want;
  } cases[] = {
      {"PLAYSTATION", FAMILY_PLAYSTATION}, {"Sony psx", FAMILY_PLAYSTATION}, {"ps1", FAMILY_PLAYSTATION},
      {"Game Boy Advance", FAMILY_GBA},    {"gba", FAMILY_GBA},              {"Super Nintendo", FAMILY_SNES},
      {"SNES", FAMILY_SNES},               {"", FAMILY_GENERAL},             {nullptr, FAMILY_GENERAL},
      {"NES", FAMILY_GENERAL},             {"PSX on GBA", FAMILY_PLAYSTATION},
  };
  for (const auto& c : cases) EXPECT_EQ(family_of(c.name), c.want) << (c.name ? c.name : "(null)");
}

namespace {

// Does no work and reports 0. The tests need only a callback that is not null, because the model's
// setup rules ask whether one is set.
int fake_job(const char*, char*, size_t, char*, size_t, void (*)(void*, const char*, float), void*) { return 0; }

// Zeroes the whole model and skips launcher_model_init, so each flag is 0, each pointer null and
// each text empty until a test sets it. A rule that gives an unexpected answer can then only
// depend on the fields named in that test.
lm_test::Model bare() {
  lm_test::Model m;
  memset(m.get(), 0, sizeof *m.get());
  return m;
}

}  // namespace

TEST(SetupWizard, HeadingByFirstRowThatApplies) {
  // The first row meets all the conditions at once and must get the rebuild heading; the second
  // drops regen and gets the confirm heading; the rows without confirm fall through to "Setup
  // required". Empty title and noun are replaced in the texts by "this game" and "ROM". In the
  // SNES row the BIOS flag is set, yet the text asks for a ROM alone.
  const struct {
    bool regen, confirm, bios;
    const char* system;
    const char* title;
    const char* noun;
    const char* heading;
    const char* explanation_start;
  } cases[] = {
      {true, true, true, "PLAYSTATION", "Demo", "Disc", "Rebuild required for this BIOS", "Demo was built against"},
      {false, true, true, "PLAYSTATION", "Demo", "Disc", "Confirm BIOS and Disc",
       "This build is already generated. Select a PlayStation BIOS"},
      {false, true, false, "", "", "", "Confirm ROM", "This build is already ready. Confirm a playable ROM below"},
      {false, false, true, "PLAYSTATION", "Demo", "Disc", "Setup required", "Demo needs a Disc to launch."},
      {false, false, true, "", "", "", "Setup required", "this game needs a BIOS image and a playable ROM"},
      {false, false, false, "", "", "", "Setup required", "this game needs a playable ROM before you can launch."},
      {false, false, true, "SNES", "Cart", "ROM", "Setup required", "Cart needs a playable Super Nintendo ROM"},
  };
  for (const auto& c : cases) {
    lm_test::Model m = bare();
    m->codegen_host = 1;
    m->bios_required = c.bios;
    m->system_name = c.system;
    m->title = c.title;
    m->media_noun = c.noun;
    if (c.regen) {
      // The rebuild row sets both a chosen BIOS path and the rebuild flag, the state a user
      // reaches by picking a BIOS other than the one the build was made with.
      strcpy(m->settings.bios_path, "/b/retail.bin");
      m->bios_needs_rebuild = 1;
    }
    // The confirm rows have a generate callback and leave setup_blocks_play at 0; the others have
    // no callback and block play. This pair of fields is what separates "confirm" from "setup
    // required" here.
    if (c.confirm) m->prepare_generate = fake_job;
    else m->setup_blocks_play = 1;
    const Heading h = media_step_heading(m.get());
    EXPECT_EQ(h.heading, c.heading);
    // rfind with position 0 can only match at the start, so this is a "starts with" test. The rest
    // of the explanation may change without breaking it.
    EXPECT_EQ(h.explanation.rfind(c.explanation_start, 0), 0u) << h.explanation;
  }
}

// Starts with every blocker in place and lifts them one by one, so each expected text is the next
// one in the order of precedence. Swapping two checks in finish_block_reason fails here even if
// both texts still exist.
TEST(SetupWizard, FinishReasonsInOrderAndRowMark) {
  static const LauncherSystemProfile* psx = &kLauncherProfilePsx;
  lm_test::Model m = bare();
  m->media_noun = "Disc";
  m->profile = psx;
  m->bios_required = 1;
  m->netplay_available = 1;
  // The running job and the pending BIOS rebuild are set before a disc is chosen, to show that the
  // missing disc is reported ahead of them.
  m->job_running = 1;
  m->bios_needs_rebuild = 1;
  EXPECT_EQ(finish_block_reason(m.get()), "Select a Disc first");
  m->rom_set = 1;
  strcpy(m->rom_path, "/d/demo.cue");
  EXPECT_EQ(finish_block_reason(m.get()), "Wait for the current job to finish");
  m->job_running = 0;
  EXPECT_EQ(finish_block_reason(m.get()), "Generate & rebuild with this BIOS first, or switch to OpenBIOS");
  m->bios_needs_rebuild = 0;
  EXPECT_EQ(finish_block_reason(m.get()), "BIOS check required");
  m->bios_ok = 1;
  EXPECT_EQ(finish_block_reason(m.get()), "Disc mount / track layout not accepted");
  m->disc_result.fingerprint_valid = 1;
  // An empty reason means that nothing blocks finishing.
  EXPECT_EQ(finish_block_reason(m.get()), "");

  // The row mark needs a real size text as well as an accepted verdict, so the size is filled in
  // before the verdicts are tried.
  strcpy(m->rom_size_text, "1.00 MB (8 Mbit)");
  m->disc_result.verdict = 1;
  EXPECT_TRUE(media_row_ok(m.get()));
  // 0 (not recognized) and 3 (failed) take the mark away; 1 and 2, verified without and with
  // warnings, keep it.
  for (int v : {0, 3}) {
    m->disc_result.verdict = v;
    EXPECT_FALSE(media_row_ok(m.get())) << v;
  }
  m->disc_result.verdict = 2;
  EXPECT_TRUE(media_row_ok(m.get()));
  // "--" stands for a size that is not known. The verdict is still 2 here, so the size text alone
  // removes the mark.
  strcpy(m->rom_size_text, "--");
  EXPECT_FALSE(media_row_ok(m.get()));
}

// Only the last extension of the last path component counts: the dot in the folder "/d.bin" is
// ignored, and "game.bin.cue" is a cue sheet and gives no warning. The extension comes back in the
// case it was written in, so the warning shows the user's own spelling.
TEST(SetupWizard, TrackImageWarningNamesTheExtensionAsWritten) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {{"/d/Game (Track 1).BIN", ".BIN"}, {"/d/game.img", ".img"}, {"/d/game.cue", ""},
               {"/d/game", ""},                   {"/d.bin/game", ""},     {"/d/game.bin.cue", ""}};
  for (const auto& c : cases) EXPECT_EQ(track_image_extension(c.path), c.want) << c.path;
}

// Patterns are held against the file name alone, without regard to case, and one match in the list
// is enough. "*.*" also takes names without a dot, "?" is an ordinary character and not a
// wildcard, and an empty list or an empty pattern lets everything through.
TEST(FileBrowser, PatternMatch) {
  const struct {
    const char* path;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"/x/GAME.CUE", {"*.cue"}, true},   {"/x/game.cue.bak", {"*.cue"}, false}, {"/x/README", {"*.*"}, true},
      {"/x/README", {"*.bin"}, false},    {"/x/a?c", {"a?c"}, true},            {"/x/abc", {"a?c"}, false},
      {"/x/anything", {}, true},          {"/x/anything", {""}, true},          {"/x/A.Bin", {"*.cue", "*.BIN"}, true},
      {"/x.cue/file", {"*.cue"}, false},  {"/x/%s##1.cue", {"*.cue"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.path, c.patterns), c.want) << c.path;
}

TEST(FileBrowser, ListingOnATemporaryTree) {
  TempDir d;
  const fs::path root = d / "tree";
  fs::create_directories(root / "Zeta");
  fs::create_directories(root / ".hidden_dir");
  fs::create_directories(root / "real");
  write_text(root / "b.cue", "");
  // Has ".CUE" in the middle of its name and must be left out, since the pattern has to match up
  // to the end.
  write_text(root / "B.CUE.txt", "");
  write_text(root / "a.cue", "");
  write_text(root / "ab.cue", "");
  write_text(root / ".secret.cue", "");
  // "%" would matter to a printf format and "##" to an ImGui label. The listing must return the
  // name untouched.
  write_text(root / "100%##x.cue", "");
  write_text(root / "skip.bin", "");
  // A link to a folder is listed as a folder. The two links below it lead nowhere, one to a
  // missing file and one to itself, and both are absent from the expected list although their
  // names match "*.cue".
  fs::create_directory_symlink(root / "real", root / "link_to_dir");
  fs::create_symlink(root / "nowhere.cue", root / "dead.cue");
  fs::create_symlink(root / "loop.cue", root / "loop.cue");
  std::vector<PickerEntry> out;
  ASSERT_TRUE(list_folder(root.c_str(), {"*.cue"}, &out));
  std::vector<std::string> names;
  // Cuts off the root and its separator and puts the kind in front, so one comparison covers kind,
  // name and order.
  for (const PickerEntry& e : out)
    names.push_back((e.is_dir ? "D:" : "F:") + e.path.substr(root.string().size() + 1));
  // Folders come first whatever the pattern says, hidden ones included. Within each group the
  // order ignores case, so "real" is before "Zeta", and goes by byte value, so "." comes before
  // "1" and "a.cue" before "ab.cue".
  const std::vector<std::string> want = {"D:.hidden_dir", "D:link_to_dir", "D:real",   "D:Zeta",
                                         "F:.secret.cue", "F:100%##x.cue", "F:a.cue", "F:ab.cue", "F:b.cue"};
  EXPECT_EQ(names, want);
  // A trailing separator gives the same paths.
  ASSERT_TRUE(list_folder((root.string() + "/").c_str(), {"*.cue"}, &out));
  // The root passed in already ends in "/", so joining it with another "/" would give a double
  // separator and a path that differs from the first listing's.
  EXPECT_EQ(out.front().path, (root / ".hidden_dir").string());
  // Missing folders and files where a folder is expected do not list.
  EXPECT_FALSE(list_folder((root / "missing").c_str(), {}, &out));
  // The vector still held the entries of the previous listing; a failed call must empty it so that
  // a caller does not show the old folder's files.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(list_folder((root / "a.cue").c_str(), {}, &out));
  EXPECT_FALSE(list_folder("", {}, &out));
}

// The listing sorts by key heads first: names that share long prefixes,
// differ only past the 16th byte, in case, or in bytes above 0x7f must still
// come out in the order of the plain comparison.
TEST(FileBrowser, ListingOrderMatchesThePlainComparison) {
  TempDir d;
  const fs::path root = d / "many";
  fs::create_directories(root);
  // The first two stems are equal but for case and longer than 16 bytes, so their files differ
  // only beyond the key head. The last two are 16 and 17 bytes long and sit right at its edge, and
  // the accented stem supplies bytes above 0x7f.
  const char* const stems[] = {"Final Fantasy Tactics (Disc ", "final fantasy tactics (disc ", "A", "a", "ab", "a b",
                               "Zz", "_x", "\xc3\xa9t\xc3\xa9", "E", "0123456789abcdef", "0123456789ABCDEF0"};
  std::vector<PickerEntry> want;
  int n = 0;
  for (const char* stem : stems) {
    // The empty tail becomes ".cue", which gives each stem once as a bare file name. The ".bin"
    // tail makes names that the pattern must drop when they are files.
    for (const char* tail : {"", "1).cue", "2).CUE", "10).cue", "1).bin"}) {
      const std::string name = std::string(stem) + tail + (tail[0] ? "" : ".cue");
      // On a file system that ignores case, "A.cue" and "a.cue" are the same entry. Skipping the
      // second keeps the expected list equal to what is on disk.
      if (fs::exists(root / name)) continue;
      // Each seventh created name becomes a folder and is expected whatever its extension: the
      // 35th, "Zz1).bin", is listed as a folder, while as a file it would be left out.
      if (++n % 7 == 0) {
        fs::create_directory(root / name);
        want.push_back({(root / name).string(), true});
      } else {
        write_text(root / name, "");
        if (pattern_matches(name.c_str(), {"*.cue"})) want.push_back({(root / name).string(), false});
      }
    }
  }
  // entry_before is the plain comparison that the listing is measured against. This test shows
  // only that the two agree; the order itself is pinned down with literal names in the test after
  // this one.
  std::sort(want.begin(), want.end(), entry_before);
  // The listing must replace what the vector holds and not append to it, so it starts with an
  // entry that exists nowhere.
  std::vector<PickerEntry> got = {{"stale", true}};
  ASSERT_TRUE(list_folder(root.c_str(), {"*.cue"}, &got));
  // Has to stop the test on a mismatch, because the loop below indexes both vectors by the size of
  // one.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].is_dir, want[i].is_dir) << i;
    // Names equal but for case may come in either order; their keys may not.
    std::string a = got[i].path, b = want[i].path;
    // Folds ASCII letters only, so the accented names are compared byte for byte.
    for (std::string* s : {&a, &b})
      for (char& c : *s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(a, b) << got[i].path << " at " << i;
  }
}

TEST(FileBrowser, OrderFoldersFirstLowerCaseBytesPrefixFirst) {
  std::vector<PickerEntry> v = {{"/p/b", false}, {"/p/A", false}, {"/p/ab", false}, {"/p/Z", true},
                                {"/p/a_", true}, {"/p/a", true},  {"/p/_x", false}};
  std::sort(v.begin(), v.end(), entry_before);
  std::vector<std::string> got;
  for (const auto& e : v) got.push_back(e.path.substr(3));
  // Comparing in lower case puts "_" (0x5f) before every letter, so "_x" precedes "A" and "a_"
  // precedes "Z"; in a comparison of the raw bytes "Z" (0x5a) would precede "_". A name that is a
  // prefix of another, "a" of "a_", comes first.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a_", "Z", "_x", "A", "ab", "b"}));
}

TEST(FileBrowser, StartFolder) {
  TempDir d;
  fs::create_directories(d / "home");
  fs::create_directories(d / "app");
  write_text(d / "app" / "Game.AppImage", "");
  write_text(d / "disc" , "");
  fs::create_directories(d / "seeddir");
  write_text(d / "seeddir" / "bios.bin", "");
  // The last resort when neither the seed, the application path nor HOME leads to an existing
  // folder.
  const std::string cwd = fs::current_path().string();
  // The table below keeps plain pointers into these strings, so they need to live as long as the
  // loop that uses it.
  const std::string seed = (d / "seeddir" / "bios.bin").string(), seeddir = (d / "seeddir").string();
  const std::string app_file = (d / "app" / "Game.AppImage").string(), gone = (d / "gone" / "x").string();
  const std::string home_dir = (d / "home").string(), nohome = (d / "nohome").string();
  const std::string home_file = (d / "disc").string();
  // The rows go down the order of choice: a seed that is a file gives its folder and is picked,
  // then comes the application's folder, then HOME, then the current folder. A seed that is itself
  // a folder is passed over, as is an application path whose folder is missing.
  const struct {
    const char* seed;
    const char* app;
    const char* home;
    std::string want_dir;
    std::string want_sel;
  } cases[] = {
      {seed.c_str(), app_file.c_str(), home_dir.c_str(), seeddir, seed},
      {seeddir.c_str(), app_file.c_str(), nullptr, (d / "app").string(), ""},
      {"", gone.c_str(), home_dir.c_str(), home_dir, ""},
      {nullptr, nullptr, home_dir.c_str(), home_dir, ""},
      {nullptr, nullptr, nullptr, cwd, ""},
      {nullptr, nullptr, nohome.c_str(), cwd, ""},
      // HOME naming a file: its folder, with the file picked.
      {nullptr, nullptr, home_file.c_str(), d.str(), home_file},
  };
  for (const auto& c : cases) {
    // Both variables are set anew for each row, so the result does not depend on the environment
    // the tests are started from.
    ScopedEnv app("VANTLE_APPIMAGE_PATH", c.app);
    ScopedEnv home("HOME", c.home);
    std::string sel;
    EXPECT_EQ(start_folder(c.seed, &sel), c.want_dir) << (c.seed ? c.seed : "-") << " " << (c.home ? c.home : "-");
    // Only the rows that resolve to a file fill the selection; for a folder it stays empty.
    EXPECT_EQ(sel, c.want_sel);
  }
}

TEST(FileBrowser, ParentFolder) {
  // Cuts at the last slash, so "/a/b/" gives "/a/b", the same folder without its slash, and a
  // second call is needed to reach "/a". The root is its own parent and still reports success; a
  // text without a slash has no parent.
  const struct {
    const char* dir;
    bool has;
    const char* want;
  } cases[] = {{"/a/b/", true, "/a/b"}, {"/a/b", true, "/a"}, {"/a", true, "/"},
               {"/", true, "/"},        {"rel", false, ""},   {"", false, ""}};
  for (const auto& c : cases) {
    std::string p;
    EXPECT_EQ(parent_folder(c.dir, &p), c.has) << c.dir;
    if (c.has) {
      EXPECT_EQ(p, c.want) << c.dir;
    }
  }
}

namespace {

// Holds what the browser needs to draw: a model set up from PlayStation game info, a theme and a
// headless ImGui context. The picker's own state is not in here but in the global g_rom_picker, so
// it outlives a fixture.
struct BrowserFixture {
  lm_test::Model m;
  LauncherTheme theme = launcher_theme_for_system("psx");
  HeadlessImGui ui{900, 700};
  BrowserFixture() {
    VantleLauncherCGameInfo g = lm_test::psx_info();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    // Hands out a pointer to the member theme, which is why the destructor takes it back.
    launcher_theme_set_current(&theme);
  }
  // Runs before the members are destroyed, so the current theme does not point at a dead object
  // afterwards.
  ~BrowserFixture() { launcher_theme_set_current(nullptr); }
  // A copy would have its own theme while the current-theme pointer still led to the original, and
  // either destructor would reset it for both.
  BrowserFixture(const BrowserFixture&) = delete;
  BrowserFixture& operator=(const BrowserFixture&) = delete;
  void frame() {
    ui.frame([&] { draw_builtin_rom_picker_contents(m.get(), theme, false); });
  }
  // The screen centre of the button `label` of the browser, found by
  // hovering down the window's left column (and one column to the right).
  bool find(const char* label, ImVec2* at) {
    // The window exists only after a first frame was drawn, so find and press need an earlier call
    // of frame.
    ImGuiWindow* w = ImGui::FindWindowByName("headless");
    if (!w) return false;
    // GetID hashes the label with the window's own ID, so this gives the button's ID only when it
    // is drawn directly in the window, outside child windows and pushed IDs.
    const ImGuiID id = w->GetID(label);
    for (float x : {20.0f, 110.0f})
      for (float y = 2.0f; y < 700.0f; y += 4.0f) {
        // Each probe moves the pointer with the button up and draws a whole frame, since ImGui
        // works out the hovered item while the items are submitted. Steps of 4 pixels are finer
        // than a button is high.
        ui.mouse(x, y, false);
        frame();
        if (GImGui->HoveredId == id) {
          *at = ImVec2(x, y);
          return true;
        }
      }
    return false;
  }
  void press(const char* label) {
    ImVec2 at;
    // A failed ASSERT leaves press, not the test that called it, so the checks after a press still
    // run when the button was not found.
    ASSERT_TRUE(find(label, &at)) << label;
    ui.click(at.x, at.y, [&] {
      draw_builtin_rom_picker_contents(m.get(), theme, false);
      return false;
    });
  }
};

}  // namespace

TEST(FileBrowser, ButtonsKeepTheBrowserOpenOnBadChoices) {
  TempDir d;
  fs::create_directories(d / "games" / "sub");
  write_text(d / "games" / "demo.cue", "x");
  write_text(d / "games" / "notes.txt", "x");
  // With no disc hint, HOME is the folder that the browser is expected to open in.
  ScopedEnv home("HOME", (d / "games").c_str());
  ScopedEnv hint("VANTLE_DISC_HINT", nullptr);
  BrowserFixture f;
  static const char* const kCue[] = {"*.cue"};
  // The caption is passed empty on purpose: the browser must then use the one belonging to the
  // kind.
  open_builtin_file_picker(f.m.get(), PICKER_GAME_FILE, "", kCue, 1, "Discs", true);
  EXPECT_STREQ(g_rom_picker.caption, "Select game file");
  EXPECT_EQ(std::string(g_rom_picker.dir), (d / "games").string());
  // Draws once so that the window exists when press looks for it.
  f.frame();

  // A folder typed in the File field: the kind's message, still open.
  snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", (d / "games" / "sub").c_str());
  f.press("Use selected file");
  EXPECT_TRUE(g_rom_picker.open);
  EXPECT_STREQ(g_rom_picker.message, "Select an existing file matching this game's file types.");
  EXPECT_EQ(f.m->rom_set, 0);
  // Missing and unmatched files likewise.
  for (const fs::path& p : {d / "games" / "missing.cue", d / "games" / "notes.txt"}) {
    // Clears the message left by the previous attempt; otherwise the check below would pass
    // without a new refusal.
    g_rom_picker.message[0] = '\0';
    snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", p.c_str());
    f.press("Use selected file");
    EXPECT_TRUE(g_rom_picker.open);
    EXPECT_STREQ(g_rom_picker.message, "Select an existing file matching this game's file types.") << p;
  }

  // "Up" on a folder ending in "/" stays in that folder.
  snprintf(g_rom_picker.dir, sizeof g_rom_picker.dir, "%s/", (d / "games").c_str());
  f.press("Up");
  EXPECT_EQ(std::string(g_rom_picker.dir), (d / "games").string());
  // The first press only removed the trailing slash, so it takes this second one to reach the
  // parent.
  f.press("Up");
  EXPECT_EQ(std::string(g_rom_picker.dir), d.str());

  // A folder that cannot be listed (a file stands where it should be).
  snprintf(g_rom_picker.dir, sizeof g_rom_picker.dir, "%s", (d / "games" / "notes.txt").c_str());
  g_rom_picker.message[0] = '\0';
  // The folder is read while the browser is drawn, so the message appears only after a frame.
  f.frame();
  EXPECT_STREQ(g_rom_picker.message, "Unable to open this folder.");
  f.press("Home");
  EXPECT_EQ(std::string(g_rom_picker.dir), (d / "games").string());
  // Going to a folder that can be listed must also clear the old error.
  EXPECT_STREQ(g_rom_picker.message, "");

  // A good file is applied and closes the browser.
  snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", (d / "games" / "demo.cue").c_str());
  f.press("Use selected file");
  EXPECT_FALSE(g_rom_picker.open);
  EXPECT_EQ(f.m->rom_set, 1);
  EXPECT_EQ(std::string(f.m->rom_path), (d / "games" / "demo.cue").string());
}

TEST(FileBrowser, SeedsByKind) {
  TempDir d;
  fs::create_directories(d / "bios");
  fs::create_directories(d / "discs");
  write_text(d / "bios" / "SCPH.BIN", "x");
  write_text(d / "discs" / "demo.cue", "x");
  // HOME is the root of the tree, a folder different from both seeds, so a fall-back to it can be
  // told apart from a seed that was used.
  ScopedEnv home("HOME", d.str().c_str());
  BrowserFixture f;
  snprintf(f.m->settings.bios_path, sizeof f.m->settings.bios_path, "%s", (d / "bios" / "SCPH.BIN").c_str());
  // A null caption is replaced by the kind's own text, as an empty one is. The BIOS kind takes its
  // seed from the path in the settings: folder and selected file both come from there.
  open_builtin_file_picker(f.m.get(), PICKER_BIOS, nullptr, nullptr, 0, nullptr, false);
  EXPECT_STREQ(g_rom_picker.caption, "Select BIOS file");
  EXPECT_EQ(std::string(g_rom_picker.dir), (d / "bios").string());
  EXPECT_EQ(std::string(g_rom_picker.selected), (d / "bios" / "SCPH.BIN").string());
  {
    // The hint is set for this block alone. It steers the game-file kind to the folder of the
    // hinted disc, while the set-disc kind ignores it.
    ScopedEnv hint("VANTLE_DISC_HINT", (d / "discs" / "demo.cue").c_str());
    open_builtin_file_picker(f.m.get(), PICKER_GAME_FILE, "Pick", nullptr, 0, nullptr, false);
    EXPECT_EQ(std::string(g_rom_picker.dir), (d / "discs").string());
    open_builtin_file_picker(f.m.get(), PICKER_SET_DISC, "Pick", nullptr, 0, nullptr, false);
    EXPECT_EQ(std::string(g_rom_picker.dir), d.str());  // no seed for a disc of a set
    EXPECT_STREQ(g_rom_picker.selected, "");
  }
}

TEST(FileBrowser, ApplyByKindAndRefusals) {
  BrowserFixture f;
  TempDir d;
  write_text(d / "tc.zip", "z");
  // Kind 3 without a target changes nothing.
  g_rom_picker.kind = PICKER_SET_DISC;
  g_disc_slot_target = -1;
  // Reports success although no slot was waiting for a disc, so the caller treats the choice as
  // settled; the checks below show that the slots, the target and the chosen medium stay as they
  // were.
  EXPECT_TRUE(apply_builtin_picker_selection(f.m.get(), (d / "tc.zip").c_str()));
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(f.m->disc_paths[i], "");
  EXPECT_EQ(g_disc_slot_target, -1);
  EXPECT_EQ(f.m->rom_set, 0);
  // Kind 2 copies the path and clears the error.
  g_rom_picker.kind = PICKER_TOOLCHAIN_ZIP;
  strcpy(f.m->job_error, "old");
  EXPECT_TRUE(apply_builtin_picker_selection(f.m.get(), (d / "tc.zip").c_str()));
  EXPECT_EQ(std::string(f.m->toolchain_zip), (d / "tc.zip").string());
  EXPECT_STREQ(f.m->job_error, "");
  // A path longer than the field is refused with the kind's message, and
  // nothing is applied (cutting it would name another file).
  const std::string longp = "/" + std::string(511, 'l');
  g_rom_picker.message[0] = '\0';
  EXPECT_FALSE(apply_builtin_picker_selection(f.m.get(), longp.c_str()));
  EXPECT_EQ(std::string(f.m->toolchain_zip), (d / "tc.zip").string());
  EXPECT_STREQ(g_rom_picker.message, "Select an existing toolchain .zip archive.");
  const std::string fits = "/" + std::string(510, 'l');
  // No file of this name exists and it is accepted all the same: this function checks the length,
  // and whether the file exists has to be settled before it is called.
  EXPECT_TRUE(apply_builtin_picker_selection(f.m.get(), fits.c_str()));
  EXPECT_EQ(std::string(f.m->toolchain_zip), fits);
  // Null arguments do nothing.
  EXPECT_FALSE(apply_builtin_picker_selection(nullptr, "/x"));
  EXPECT_FALSE(apply_builtin_picker_selection(f.m.get(), nullptr));
}

namespace {

// A PATH holding only a fake zenity that answers `answer` with `status`.
struct FakeZenity {
  // Declared first because the PATH entry below is built from it. Members are destroyed in reverse
  // order, so PATH is restored before the folder is removed.
  TempDir dir;
  ScopedEnv path{"PATH", dir.path().c_str()};
  // The desktop variables are overridden too, so the desktop running the tests does not affect
  // which dialog program is tried.
  ScopedEnv session{"XDG_SESSION_DESKTOP", nullptr};
  ScopedEnv current{"XDG_CURRENT_DESKTOP", nullptr};
  FakeZenity(const std::string& answer, int status, const char* shebang = "/bin/sh") {
    const fs::path p = dir / "zenity";
    // The script prints the answer on a line, as zenity prints the chosen path, and exits with the
    // given status. The answer stands between single quotes, so it must not contain one. The
    // interpreter is given by its full path, since PATH leads only to this folder.
    write_text(p, std::string("#!") + shebang + "\nprintf '%s\\n' '" + answer + "'\nexit " + std::to_string(status) +
                      "\n");
    // A freshly written text file has no execute permission, and without it the script could not
    // be started at all.
    chmod(p.c_str(), 0755);
  }
};

}  // namespace

TEST(FileBrowser, NativeAnswersAndTheEnvironmentSwitch) {
  TempDir d;
  write_text(d / "demo.cue", "x");
  const std::string cue = (d / "demo.cue").string();
  static const char* const kCue[] = {"*.cue"};
  // There are three outcomes: a chosen path is applied, a cancelled dialog (status 1) does nothing
  // more, and a dialog that cannot run falls back to the built-in browser. The variable forces the
  // browser for "1" and "yes", but "0" and "FALSE" leave the native dialog in place.
  const struct {
    const char* env;
    int status;
    const char* shebang;
    bool applied, browser;
  } cases[] = {
      {nullptr, 0, "/bin/sh", true, false},             // chosen: applied
      {"FALSE", 0, "/bin/sh", true, false},             // "FALSE" keeps the dialog
      {"0", 0, "/bin/sh", true, false},
      {nullptr, 1, "/bin/sh", false, false},            // cancelled: nothing more
      {nullptr, 0, "/nonexistent/sh", false, true},     // the dialog cannot run: the browser
      {"1", 0, "/bin/sh", false, true},                 // forced
      {"yes", 0, "/bin/sh", false, true},
  };
  for (const auto& c : cases) {
    // Made anew for each row because status and interpreter differ. The missing interpreter makes
    // the start fail although the script exists and is executable.
    FakeZenity z(cue, c.status, c.shebang);
    ScopedEnv force("VANTLE_UI_BUILTIN_FILE_PICKER", c.env);
    ScopedEnv home("HOME", d.str().c_str());
    BrowserFixture f;
    // The picker is global, so an open state left by an earlier row or test would be mistaken for
    // a result of this request.
    g_rom_picker.open = false;
    request_file_picker(f.m.get(), PICKER_GAME_FILE, "Pick", kCue, 1, "Discs", true);
    EXPECT_EQ(f.m->rom_set != 0, c.applied) << (c.env ? c.env : "-") << c.status << c.shebang;
    EXPECT_EQ(g_rom_picker.open, c.browser) << (c.env ? c.env : "-") << c.status << c.shebang;
    // When the browser takes over it must receive the whole request, patterns and label included,
    // so that the user sees the same choice of files.
    if (c.browser) {
      EXPECT_TRUE(g_rom_picker.embedded);
      EXPECT_EQ(g_rom_picker.patterns, std::vector<std::string>{"*.cue"});
      EXPECT_EQ(g_rom_picker.label, "Discs");
    }
    // Leaves the shared picker closed for the next row and for later tests that draw the wizard,
    // which shows the browser when it is open.
    g_rom_picker.open = false;
  }
}

namespace {

// Accepts whatever path it is given without reading it: verdict 1, identified and with a valid
// fingerprint, which is enough for the finish rules to pass.
int ok_verify(const char*, VantleLauncherCDiscVerify* out) {
  memset(out, 0, sizeof *out);
  out->verdict = 1;
  out->identified = 1;
  out->fingerprint_valid = 1;
  return 1;
}

}  // namespace

TEST(SetupWizard, ForcedSetupFinishesOnItsOwnUnlessARelaunchIsPending) {
  TempDir d;
  write_text(d / "demo.cue", "FILE x");
  // 0 is no request and 3 a pending relaunch. All else is equal in both runs, so the difference at
  // the end comes from exit_request alone.
  for (int relaunch : {0, 3}) {
    BrowserFixture f;
    VantleLauncherCGameInfo g = lm_test::psx_info();
    g.codegen_host = 1;
    g.setup_required = 1;
    g.setup_blocks_play = 1;
    g.disc_verify = ok_verify;
    g.prepare_generate = fake_job;
    // Sets the model up a second time, now with the setup callbacks and a disc path, in place of
    // the plain state the fixture gave it.
    launcher_model_init(f.m.get(), nullptr, &g, (d / "demo.cue").c_str());
    f.m->setup_done = 1;
    f.m->exit_request = relaunch;
    // Both conditions must hold before drawing: a wizard that was never open, or one that could
    // not finish, would make the check below say nothing about the relaunch.
    ASSERT_EQ(f.m->setup_open, 1);
    ASSERT_EQ(launcher_model_can_finish_setup(f.m.get()), 1);
    // No button is pressed in these frames, so a wizard that closes has done so from drawing
    // alone.
    for (int i = 0; i < 3; ++i) f.ui.frame([&] { draw_setup_wizard_modal(f.m.get(), f.theme); });
    EXPECT_EQ(f.m->setup_open, relaunch == 3 ? 1 : 0) << relaunch;
  }
}

TEST(SetupWizard, DrawsNothingWithoutSetupCallbacksOrWhenClosed) {
  BrowserFixture f;
  VantleLauncherCGameInfo g = lm_test::psx_info();
  g.setup_required = 1;
  launcher_model_init(f.m.get(), nullptr, &g, nullptr);
  f.m->setup_open = 1;  // without the host's setup callbacks
  f.ui.frame([&] { draw_setup_wizard_modal(f.m.get(), f.theme); });
  // ImGui keeps a window from its first Begin on, so finding none proves that the wizard did not
  // begin its window at all.
  EXPECT_EQ(ImGui::FindWindowByName("First-run setup"), nullptr);
  // The same open wizard is drawn once the host flag is set, which shows that the missing setup
  // support was what held it back.
  f.m->codegen_host = 1;
  f.ui.frame([&] { draw_setup_wizard_modal(f.m.get(), f.theme); });
  ImGuiWindow* w = ImGui::FindWindowByName("First-run setup");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Size.x, 640.0f);
  // The built-in browser inside it widens it and takes its place.
  open_builtin_file_picker(f.m.get(), PICKER_GAME_FILE, "Pick", nullptr, 0, nullptr, true);
  f.ui.frame([&] { draw_setup_wizard_modal(f.m.get(), f.theme); });
  f.ui.frame([&] { draw_setup_wizard_modal(f.m.get(), f.theme); });
  // The pointer found earlier is still good, because ImGui keeps one window object per name. The
  // same window grew from 640 to 720 pixels, so the browser did not open a window of its own.
  EXPECT_EQ(w->Size.x, 720.0f);
  // The picker is shared by all tests and would otherwise still be open in the next one.
  g_rom_picker.open = false;
}
