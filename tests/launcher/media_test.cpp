/*
 * Checks what the launcher model derives from a selected medium: its size and name texts, checksum
 * flags, place in a disc set, verification result and the netplay gate that rests on it. The tests
 * fill a game info record, call launcher_model_init with or without a path, and read the model's
 * fields and getters; most work on real files in a temporary directory. FakeDiscCheck stands in
 * for the host's verifier and keeps its answer and call count in statics, so a test that uses it
 * sets the answer before init. One more test runs the real verifier when TW_DEMO_CUE is defined.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/launcher/launcher_verify.h"
#include "launcher/model/crc32.h"
#include "launcher/model/sha1.h"
#include "launcher/model/sha256.h"
#include "tests/launcher/model_fixtures.h"

namespace {

using lm_test::Model;
using lm_test::psx_info;
using lm_test::snes_info;
using tw_test::Bytes;

// 1572864 bytes are 1.5 times 1048576, hence "1.50 MB", and times 8 bits "12 Mbit". An empty file,
// a missing one and a directory have no size text, but they keep their file name and still count
// as set; only an empty path does not.
TEST(LauncherMedia, SizeTextAndUnreadableMedia) {
  tw_test::TempDir dir;
  lm_test::write_sized(dir / "a.bin", 1572864);
  lm_test::write_sized(dir / "small.bin", 1000);
  tw_test::write_file(dir / "empty.bin", {});
  std::filesystem::create_directory(dir / "folder.cue");
  struct Case {
    std::string path;
    const char* size_text;
    const char* name;
  };
  const Case cases[] = {
      {(dir / "a.bin").string(), "1.50 MB (12 Mbit)", "a.bin"},
      {(dir / "small.bin").string(), "0.00 MB (0 Mbit)", "small.bin"},
      {(dir / "empty.bin").string(), "--", "empty.bin"},
      {(dir / "gone.bin").string(), "--", "gone.bin"},
      {(dir / "folder.cue").string(), "--", "folder.cue"},
      {"", "--", "(none)"},
  };
  for (const Case& c : cases) {
    // Disc and cartridge systems must agree on these texts, so each path runs through both.
    for (bool disc_system : {true, false}) {
      SCOPED_TRACE(c.path + (disc_system ? " disc" : " cartridge"));
      VantleLauncherCGameInfo g = disc_system ? psx_info() : snes_info();
      Model m;
      launcher_model_init(m.get(), nullptr, &g, c.path.c_str());
      EXPECT_STREQ(m->rom_size_text, c.size_text);
      EXPECT_STREQ(m->rom_name, c.name);
      EXPECT_EQ(m->rom_set, c.path.empty() ? 0 : 1);
    }
  }
}

// Each digest is held in the form the game info lists it in: a number, 32 raw bytes and hex text.
struct Digests {
  uint32_t crc;
  uint8_t sha256[32];
  std::string sha1;
};

// Digests of the data after its first skip bytes. skip must not exceed the size, or the unsigned
// subtraction wraps.
Digests digests_of(const Bytes& data, size_t skip) {
  Digests d;
  d.crc = vantleui_crc32_compute(data.data() + skip, data.size() - skip);
  vantleui_sha256_compute(data.data() + skip, data.size() - skip, d.sha256);
  uint8_t s1[20];
  vantleui_sha1_compute(data.data() + skip, data.size() - skip, s1);
  // 40 hex digits and the terminator.
  char hex[41];
  vantleui_sha1_hex(s1, hex);
  d.sha1 = hex;
  return d;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The header to leave out depends on content and size. 1049088 and 1536 both leave 512 modulo
// 1024, but the second file starts with the NES mark, so 16 bytes are skipped there instead of
// 512; 4096 leaves 0 and is hashed whole.
TEST(LauncherMedia, CartridgeHeadersAndChecksumFlags) {
  tw_test::TempDir dir;
  Bytes copier(1049088);  // 1 MiB plus a 512-byte copier header
  // i * 13 alone repeats every 256 bytes; adding i >> 10 makes neighbouring 1 KiB blocks differ.
  for (size_t i = 0; i < copier.size(); ++i) copier[i] = uint8_t(i * 13 + (i >> 10));
  Bytes nes(1536);  // "NES" 0x1A and a size that is also 512 modulo 1024
  for (size_t i = 0; i < nes.size(); ++i) nes[i] = uint8_t(i * 3);
  std::memcpy(nes.data(), "NES\x1A", 4);
  Bytes plain(4096);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 5 + 1);
  tw_test::write_file(dir / "copier.sfc", copier);
  tw_test::write_file(dir / "game.nes", nes);
  tw_test::write_file(dir / "plain.sfc", plain);

  struct Case {
    const char* file;
    const Bytes* data;
    size_t skip;
  };
  for (const Case& c : {Case{"copier.sfc", &copier, 512}, Case{"game.nes", &nes, 16}, Case{"plain.sfc", &plain, 0}}) {
    SCOPED_TRACE(c.file);
    const Digests want = digests_of(*c.data, c.skip);
    // The checksum at another offset: the whole file where a header is expected, 16 bytes in where
    // none is. A model that hashed from there would set the flag in the false round.
    const Digests wrong = digests_of(*c.data, c.skip == 0 ? 16 : 0);
    const uint8_t sha256_list[2][32] = {{1}, {0}};
    uint8_t listed[2][32];
    std::memcpy(listed, sha256_list, sizeof listed);
    // The true digest is the second entry, so a match shows that the search goes past the first.
    std::memcpy(listed[1], want.sha256, 32);
    const std::string sha1_upper = upper(want.sha1);
    const std::string sha1_short = want.sha1.substr(0, 39);
    // The list starts with a 39-digit prefix, which must not match, followed by the full digest in
    // capitals, which must match whatever the case. The pointers borrow the two strings above.
    const char* sha1_list[] = {sha1_short.c_str(), sha1_upper.c_str()};

    struct Flags {
      bool crc, sha256, sha1;
    };
    for (const Flags f : {Flags{true, true, true}, Flags{false, false, false}}) {
      VantleLauncherCGameInfo g = snes_info();
      g.rom_crc32_known = 1;
      g.rom_crc32 = f.crc ? want.crc : wrong.crc;
      g.rom_sha256 = f.sha256 ? listed : sha256_list;
      g.rom_sha256_count = 2;
      g.rom_sha1 = f.sha1 ? sha1_list : sha1_list;
      g.rom_sha1_count = f.sha1 ? 2 : 1;  // only the 39-digit entry: never equal
      Model m;
      launcher_model_init(m.get(), nullptr, &g, (dir / c.file).c_str());
      EXPECT_EQ(m->rom_crc_ok, f.crc ? 1 : 0);
      EXPECT_EQ(m->rom_sha256_ok, f.sha256 ? 1 : 0);
      EXPECT_EQ(m->rom_sha1_ok, f.sha1 ? 1 : 0);
      // The text is there in both rounds: it needs a listed digest, not a matching one.
      EXPECT_EQ(m->rom_sha1_hex, want.sha1);
    }
  }
  // Without listed SHA-1 digests no SHA-1 text is made; an unknown CRC is
  // never ok.
  VantleLauncherCGameInfo g = snes_info();
  g.rom_crc32 = digests_of(plain, 0).crc;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, (dir / "plain.sfc").c_str());
  EXPECT_STREQ(m->rom_sha1_hex, "");
  EXPECT_EQ(m->rom_crc_ok, 0);
}

// A medium is matched to the set by file name, ignoring directory, case and extension: "/x/Game
// (Disc 2).cue" finds "/y/game (disc 2).bin" at index 1. With no match, disc 0 stays selected and
// the path is stored as its chosen one. A disc listed with number 0 takes its position, so the
// third is number 3.
TEST(LauncherMedia, DiscSetFollowsTheSelectedMedium) {
  const VantleLauncherCDisc discs[] = {{1, nullptr, "/y/game (disc 1).bin"}, {2, "Second", "/y/game (disc 2).bin"},
                                       {0, nullptr, "/y/other.bin"}};
  struct Case {
    const char* path;
    int want_selected;
    int want_number;
    const char* want_chosen;  // the chosen path of the selected disc
  };
  const Case cases[] = {
      {"/x/Game (Disc 2).cue", 1, 2, ""},
      {"/y/game (disc 1).bin", 0, 1, ""},
      {"/z/OTHER.iso", 2, 3, ""},
      {"/z/unrelated.cue", 0, 1, "/z/unrelated.cue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VantleLauncherCGameInfo g = psx_info();
    g.discs = discs;
    g.disc_count = 3;
    Model m;
    launcher_model_init(m.get(), nullptr, &g, c.path);
    EXPECT_EQ(launcher_model_disc_selected(m.get()), c.want_selected);
    EXPECT_EQ(m->settings.disc_number, c.want_number);
    EXPECT_STREQ(m->disc_paths[c.want_selected], c.want_chosen);
  }
  VantleLauncherCGameInfo g = psx_info();
  g.discs = discs;
  g.disc_count = 3;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, nullptr);
  // A null label becomes "Disc" and the number. Indexes outside the set give "" or 0.
  EXPECT_STREQ(launcher_model_disc_label(m.get(), 0), "Disc 1");
  EXPECT_STREQ(launcher_model_disc_label(m.get(), 1), "Second");
  EXPECT_STREQ(launcher_model_disc_label(m.get(), 2), "Disc 3");
  EXPECT_STREQ(launcher_model_disc_label(m.get(), 3), "");
  EXPECT_EQ(launcher_model_disc_number(m.get(), 2), 3);
  EXPECT_EQ(launcher_model_disc_number(m.get(), -1), 0);
  EXPECT_STREQ(launcher_model_disc_suggested_name(m.get(), 1), "game (disc 2).bin");
  EXPECT_STREQ(launcher_model_disc_path(m.get(), 9), "");

  // Choosing a path for the selected disc selects it as the medium.
  launcher_model_set_disc_path(m.get(), 0, "/w/mine.cue");
  EXPECT_STREQ(m->rom_path, "/w/mine.cue");
  launcher_model_set_disc_path(m.get(), 1, "/w/two.cue");
  // Disc 1 is not selected yet, so its new path leaves the medium alone until
  // launcher_model_select_disc switches to it.
  EXPECT_STREQ(m->rom_path, "/w/mine.cue");
  launcher_model_select_disc(m.get(), 1);
  EXPECT_STREQ(m->rom_path, "/w/two.cue");
  EXPECT_EQ(m->settings.disc_number, 2);
  // Null drops the chosen path, and the disc goes back to the path listed in the game info.
  launcher_model_set_disc_path(m.get(), 1, nullptr);
  EXPECT_STREQ(launcher_model_disc_path(m.get(), 1), "/y/game (disc 2).bin");
}

// Sibling names are built from a disc that is present by changing its disc number. Only newly
// filled discs are counted: with disc 1 there and 2 and 3 found, the answer is 2. "Disc 20 Set
// (CD2).cue" exists so that changing every 1 in the name would pick the wrong file.
TEST(LauncherMedia, AutofillFindsSiblingDiscs) {
  tw_test::TempDir dir;
  const std::string d = dir.str();
  for (const char* f : {"Game (Disc 1).cue", "Game (Disc 2).cue", "Game (Disc 3).cue", "Disc 10 Set (CD1).cue",
                        "Disc 20 Set (CD2).cue", "Disc 10 Set (CD2).cue"}) {
    tw_test::write_text(dir / f, "x");
  }
  struct Case {
    std::vector<std::string> expected;
    int want_filled;
    std::vector<std::string> want_paths;
  };
  const Case cases[] = {
      {{d + "/Game (Disc 1).cue", "/nowhere/2.cue", "/nowhere/3.cue"},
       2,
       {d + "/Game (Disc 1).cue", d + "/Game (Disc 2).cue", d + "/Game (Disc 3).cue"}},
      // "Disc 10" is not disc 1; "CD1" becomes "CD2" without a separator.
      {{d + "/Disc 10 Set (CD1).cue", "/nowhere/2.cue"}, 1, {d + "/Disc 10 Set (CD1).cue", d + "/Disc 10 Set (CD2).cue"}},
      // Nothing ready: nothing to copy from.
      {{"/nowhere/1.cue", "/nowhere/2.cue"}, 0, {"/nowhere/1.cue", "/nowhere/2.cue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected[0]);
    std::vector<VantleLauncherCDisc> discs;
    // The entries borrow the strings in c.expected, which outlive the model. Number 0 leaves the
    // numbering to the position.
    for (size_t i = 0; i < c.expected.size(); ++i) discs.push_back({0, nullptr, c.expected[i].c_str()});
    VantleLauncherCGameInfo g = psx_info();
    g.discs = discs.data();
    g.disc_count = int(discs.size());
    Model m;
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    EXPECT_EQ(launcher_model_autofill_sibling_discs(m.get()), c.want_filled);
    for (size_t i = 0; i < c.want_paths.size(); ++i) EXPECT_EQ(launcher_model_disc_path(m.get(), int(i)), c.want_paths[i]);
    EXPECT_EQ(launcher_model_discs_ready_count(m.get()), c.want_filled ? int(c.expected.size()) : 0);
  }
}

// The callback has no user pointer, so its answer and call count are statics. With answer 0 it
// returns before writing any result.
struct FakeDiscCheck {
  static inline int answer = 1, calls = 0;
  static int verify(const char*, VantleLauncherCDiscVerify* out) {
    ++calls;
    if (!answer) return 0;
    std::memset(out->serial, 'S', sizeof out->serial);  // unterminated: cut at 15
    std::snprintf(out->region, sizeof out->region, "PAL");
    out->identified = 1;
    out->verdict = 2;
    out->fingerprint_valid = 1;
    // Also filled without a terminator; the model's copy is expected to be 64 characters long.
    std::memset(out->toc_fingerprint, 'f', sizeof out->toc_fingerprint);
    std::snprintf(out->message, sizeof out->message, "checked");
    return 1;
  }
};

// The model takes over the verifier's result, reports a failure as verdict 0 with a message, and
// fills in placeholder values with verdict 1 when there is no verifier.
TEST(LauncherMedia, DiscVerdicts) {
  tw_test::TempDir dir;
  const auto disc = dir / "game.cue";
  lm_test::write_sized(disc, 2048);
  struct Case {
    const char* name;
    bool with_check;
    int answer;
    const char* path;
    int want_verdict, want_identified;
    const char* want_serial;
    const char* want_region;
    const char* want_message;
  };
  const Case cases[] = {
      {"the host's verdict", true, 1, disc.c_str(), 2, 1, "SSSSSSSSSSSSSSS", "PAL", "checked"},
      {"a verifier that fails", true, 0, disc.c_str(), 0, 0, "", "", "Disc verification failed."},
      {"no verifier at all", false, 1, disc.c_str(), 1, 1, "UNKN-00000", "NTSC-J", ""},
      {"no medium", true, 1, "", 0, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscCheck::answer = c.answer;
    FakeDiscCheck::calls = 0;
    VantleLauncherCGameInfo g = psx_info();
    if (c.with_check) g.disc_verify = FakeDiscCheck::verify;
    Model m;
    launcher_model_init(m.get(), nullptr, &g, c.path);
    EXPECT_EQ(m->disc_result.verdict, c.want_verdict);
    EXPECT_EQ(m->disc_result.identified, c.want_identified);
    EXPECT_STREQ(m->disc_result.serial, c.want_serial);
    EXPECT_STREQ(m->disc_result.region, c.want_region);
    EXPECT_STREQ(m->disc_result.message, c.want_message);
    // The verifier runs exactly once per init, and not at all for an empty path.
    EXPECT_EQ(FakeDiscCheck::calls, c.with_check && c.path[0] ? 1 : 0);
    if (c.want_verdict == 2) {
      EXPECT_EQ(std::strlen(m->disc_result.toc_fingerprint), 64u);
    }
  }
  // Clearing the medium leaves nothing behind; cartridges are not verified.
  FakeDiscCheck::answer = 1;
  VantleLauncherCGameInfo g = psx_info();
  g.disc_verify = FakeDiscCheck::verify;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, disc.c_str());
  launcher_model_set_rom(m.get(), nullptr);
  EXPECT_STREQ(m->rom_name, "(none)");
  EXPECT_EQ(m->disc_result.verdict, 0);
  EXPECT_STREQ(m->disc_result.serial, "");
  FakeDiscCheck::calls = 0;
  VantleLauncherCGameInfo cart = snes_info();
  cart.disc_verify = FakeDiscCheck::verify;
  // The same model set up again as a cartridge: a verifier and a path are both given, yet it is
  // not called.
  launcher_model_init(m.get(), nullptr, &cart, disc.c_str());
  EXPECT_EQ(FakeDiscCheck::calls, 0);
}

// For a disc system the gate needs netplay, verdict 1 and a fingerprint that is not empty; the
// steps below supply or remove one at a time. A cartridge system passes with netplay alone, even
// without a medium.
TEST(LauncherMedia, NetplayDiscGate) {
  VantleLauncherCNetplayCallbacks table;
  std::memset(&table, 0, sizeof table);
  FakeDiscCheck::answer = 1;
  tw_test::TempDir dir;
  const auto disc = dir / "game.cue";
  lm_test::write_sized(disc, 2048);
  VantleLauncherCGameInfo g = psx_info();
  g.disc_verify = FakeDiscCheck::verify;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, disc.c_str());
  EXPECT_EQ(launcher_model_netplay_disc_ok(m.get()), 0);  // no netplay
  g.netplay_available = 1;
  g.netplay = &table;
  launcher_model_init(m.get(), nullptr, &g, disc.c_str());
  EXPECT_EQ(launcher_model_netplay_disc_ok(m.get()), 0);  // verdict 2
  // Edited in place: the gate reads the stored result on each call, so no new init is needed.
  m->disc_result.verdict = 1;
  EXPECT_EQ(launcher_model_netplay_disc_ok(m.get()), 1);
  m->disc_result.toc_fingerprint[0] = '\0';
  EXPECT_EQ(launcher_model_netplay_disc_ok(m.get()), 0);
  VantleLauncherCGameInfo cart = snes_info();
  cart.netplay_available = 1;
  cart.netplay = &table;
  launcher_model_init(m.get(), nullptr, &cart, nullptr);
  EXPECT_EQ(launcher_model_netplay_disc_ok(m.get()), 1);
}

// Readiness is looked up on disk at each call, so deleting the file shows without another init.
// Choosing the missing path still counts as set, only without a size.
TEST(LauncherMedia, VanishedMedium) {
  tw_test::TempDir dir;
  const auto disc = dir / "game.cue";
  lm_test::write_sized(disc, 2048);
  const VantleLauncherCDisc discs[] = {{1, nullptr, disc.c_str()}, {2, nullptr, "/nowhere/2.cue"}};
  VantleLauncherCGameInfo g = psx_info();
  g.discs = discs;
  g.disc_count = 2;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, disc.c_str());
  EXPECT_EQ(launcher_model_disc_ready(m.get(), 0), 1);
  std::filesystem::remove(disc);
  EXPECT_EQ(launcher_model_disc_ready(m.get(), 0), 0);
  EXPECT_EQ(launcher_model_discs_ready_count(m.get()), 0);
  launcher_model_set_rom(m.get(), disc.c_str());
  EXPECT_STREQ(m->rom_size_text, "--");
  EXPECT_EQ(m->rom_set, 1);
}

#ifdef TW_DEMO_CUE
// Built only when TW_DEMO_CUE gives the path of a disc image; the result comes from zu_disc_verify
// instead of the fake.
TEST(LauncherMedia, RealVerifierOnTheDemoDisc) {
  VantleLauncherCGameInfo g = psx_info();
  g.disc_verify = zu_disc_verify;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, TW_DEMO_CUE);
  EXPECT_STREQ(m->disc_result.serial, "TWDM-00001");
  EXPECT_EQ(m->disc_result.verdict, 1);
  EXPECT_EQ(m->disc_result.identified, 1);
  EXPECT_NE(std::string(m->rom_size_text), "--");
}
#endif

}  // namespace
