/*
 * Checks how load_game_config turns a game.toml into a GameConfig, and which error text or
 * exception type a bad file gives. The tests write a project into a temporary folder through
 * Project, load it, and compare the fields or the caught message. File text is joined from kGame,
 * kRecompiler and extra keys, and the place where a key is appended decides its TOML table.
 * Further tests call parse_hex, find_project_root and derive_out_stem directly. Executable headers
 * come from make_exe in one test and from a real cross compiler in another.
 */
#include "config/config_loader.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <toml.hpp>

#include "config/toml_guard.h"
#include "tests/support/testsupport.h"

using namespace tw_test;
using TarnwheelV4::GameConfig;
using TarnwheelV4::load_game_config;

namespace {

// Ends inside [game], so keys appended directly after it belong to that table until another header
// follows. Numbers are hexadecimal text: load_address reads as 0x80010000 and text_size as 0x2000.
// With both present, a load succeeds without an executable on disk.
const std::string kGame =
    "[game]\nname = \"Test Game\"\nexe = \"bin/MAIN.EXE\"\nload_address = \"80010000\"\ntext_size = \"2000\"\n";
// Supplies seeds, which the reader insists on, and leaves [recompiler] open for appended keys.
// Extra [game] keys have to be joined in before this string.
const std::string kRecompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";

// A project folder (marked by .git) holding game.toml at `rel`.
struct Project {
  TempDir dir;
  fs::path config;
  explicit Project(const std::string& text, const std::string& rel = "game.toml") {
    fs::create_directory(dir / ".git");
    config = dir.path() / rel;
    // Needed when rel names subfolders, as in games/one/game.toml. For the default name the parent
    // is the temporary folder itself and nothing is created.
    fs::create_directories(config.parent_path());
    write_text(config, text);
  }
  // Reads the file again on each call, so a test can ask for error() first and load() afterwards,
  // or write an executable after construction and still have it seen.
  GameConfig load() const { return load_game_config(config); }
  // The message of the std::runtime_error the load throws, "@" standing for
  // the configuration path.
  std::string error() const {
    // Turns std::runtime_error alone into text. A missing required key raises std::out_of_range,
    // which is a logic_error and passes through here, so tests of such exceptions call load()
    // inside EXPECT_THROW.
    try {
      load();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  }
  // Works on a copy, so the table entry keeps its @ while the result holds the real path, which
  // depends on the temporary folder. A message without @ comes back unchanged.
  std::string expand(std::string msg) const {
    for (size_t at = msg.find('@'); at != std::string::npos; at = msg.find('@', at + 1)) {
      msg.replace(at, 1, config.string());
    }
    return msg;
  }
};

// A key of `parts` dotted parts: "k0.k1.k2...".
std::string dotted_key(int parts) {
  // The result holds parts - 1 dots: three parts give k0.k1.k2 with two dots. A limit of n dots is
  // therefore met exactly by n + 1 parts and passed by n + 2, which is why callers add 1 or 2 to
  // the limit constant.
  std::string key = "k0";
  for (int i = 1; i < parts; ++i) key += ".k" + std::to_string(i);
  return key;
}

// Builds a PS-X EXE image in memory: a 2048-byte header followed by size zero bytes of text. The
// two stack arguments go to separate header words, so a test can tell which of them the loader
// reads.
Bytes make_exe(uint32_t pc, uint32_t addr, uint32_t size, uint32_t stack48, uint32_t word56) {
  ByteBuilder b;
  // After the magic, the four words fill offsets 16 to 31: pc at 16, a zero at 20, the load
  // address at 24 and the text size at 28.
  b.str("PS-X EXE").pad_to(16).le32(pc).le32(0).le32(addr).le32(size);
  // Offsets 48, 52 and 56 receive stack48, a zero and word56. With size 0x1234 the finished image
  // is 2048 + 4660 bytes long.
  b.pad_to(48).le32(stack48).le32(0).le32(word56).pad_to(2048).fill(size, 0);
  return b.take();
}

}  // namespace

TEST(GameConfigReader, MinimalFileTakesEveryDefault) {
  Project p(kGame + kRecompiler);
  const GameConfig c = p.load();
  EXPECT_EQ(c.config_path, p.config);
  EXPECT_EQ(c.project_root, p.dir.path());
  EXPECT_EQ(c.name, "Test Game");
  EXPECT_EQ(c.id, "");
  EXPECT_EQ(c.players, 1);
  // The executable was not written to disk. Its path is still joined to the project root, and the
  // load does not object, because the address and text size are in the file.
  EXPECT_EQ(c.exe, p.dir.path() / "bin/MAIN.EXE");
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010000u);  // no executable: the load address
  EXPECT_EQ(c.text_size, 0x2000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
  EXPECT_TRUE(c.discs.empty());
  EXPECT_FALSE(c.has_disc_crc);
  EXPECT_FALSE(c.require_cue);
  EXPECT_FALSE(c.has_required_leadout_lba);
  EXPECT_EQ(c.local_viewport, "");
  EXPECT_EQ(c.seeds, p.dir.path() / "seeds.txt");
  EXPECT_EQ(c.bios_thunks, fs::path());
  EXPECT_EQ(c.bios_config, fs::path());
  EXPECT_EQ(c.out_dir, p.dir.path() / "generated");
  EXPECT_TRUE(c.strict);
  EXPECT_EQ(c.discovery, "whole-image");
  // Derived from the exe file name by dropping its .EXE ending, since out_stem is not set.
  EXPECT_EQ(c.out_stem, "MAIN");
  EXPECT_TRUE(c.patches.empty());
  EXPECT_FALSE(c.offer_vulkan);
  EXPECT_FALSE(c.load_charge_batch);
  EXPECT_EQ(c.vsync_query_func, 0u);
  // Widescreen tables keep their defaults.
  EXPECT_TRUE(c.native_wide);
  EXPECT_TRUE(c.offer);
  EXPECT_EQ(c.bg2d_layer_base, 0x800971F8u);
  EXPECT_EQ(c.bg2d_ring_cols, 64u);
  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // comma in the list would otherwise split the macro argument in two.
  EXPECT_EQ(c.cull_screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
  EXPECT_EQ(c.cull_screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
}

TEST(GameConfigReader, FileLevelFailures) {
  TempDir dir;
  try {
    load_game_config(dir / "nothing.toml");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "game config not found: " + (dir / "nothing.toml").string());
  }
  // A directory exists, so it is not "not found", but it is no file either.
  fs::create_directory(dir / "game.toml");
  EXPECT_THROW(load_game_config(dir / "game.toml"), std::runtime_error);
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test. The
  // assertion matters too: if the FIFO were not created, the load below would throw for a missing
  // file and the check would pass for the wrong reason.
  ASSERT_EQ(mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  EXPECT_THROW(load_game_config(dir / "fifo.toml"), std::runtime_error);

  struct Case {
    std::string text, error;
  };
  // Each text is a whole file and @ in the error stands for its path. The nesting case uses 200
  // brackets against a bound of 64, the header case has one dot more than allowed, and the size
  // case adds 16 MiB of blanks to otherwise normal text, which puts it just over the limit.
  const Case cases[] = {
      {"[recompiler]\nseeds = \"s\"\n", "@: missing [game] (or [program]) block"},
      {kGame, "@: missing [recompiler] block"},
      {kGame + "[recompiler]\nout_dir = \"x\"\n", "@: [recompiler] missing 'seeds' field"},
      // [game] and [netplay] are checked before the missing [recompiler].
      {kGame + "[netplay]\nlocal_viewport = \"horizontal\"\n",
       "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
      {"[game]\nname = \"G\"\n" + kRecompiler, "@: [game] missing 'exe' or 'rom' field"},
      // The limits of every TOML reader hold here too.
      {"x = " + std::string(200, '[') + std::string(200, ']') + "\n" + kGame + kRecompiler,
       "TOML syntax error in @: arrays and inline tables nest deeper than 64 levels"},
      {dotted_key(20000) + " = 1\n" + kGame + kRecompiler,
       "TOML syntax error in @: a line holds more than 128 dots in keys"},
      {"[" + dotted_key(TarnwheelV4::kTomlMaxKeyDotsPerLine + 2) + "]\n" + kGame + kRecompiler,
       "TOML syntax error in @: a line holds more than 128 dots in keys"},
      {kGame + kRecompiler + "# " + std::string(size_t{16} << 20, ' ') + "\n",
       "TOML syntax error in @: the file is larger than 16 MiB"},
      // The TOML library reads past its buffer on a bad byte in a quoted key.
      {"'\x8d'' = 1\n" + kGame + kRecompiler, "TOML syntax error in @: the file is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Project p(c.text);
    EXPECT_EQ(p.error(), p.expand(c.error)) << c.text;
  }
  // The header lacks its closing bracket. The rest of the message is the TOML library's own
  // wording, so the check below compares the prefix alone; rfind with start position 0 returns 0
  // exactly when the text begins with it.
  Project bad(kGame + kRecompiler + "[netplay\n");
  EXPECT_EQ(bad.error().rfind(bad.expand("TOML syntax error in @: "), 0), 0u) << bad.error();
  // Nesting within the bound, and brackets inside strings and comments, are fine.
  const size_t deepest = TarnwheelV4::kTomlMaxNesting;
  // The array reaches the permitted depth exactly. The runs of 300 brackets sit in a basic string,
  // a multi-line literal string and a comment, so a scanner that counted characters without
  // following TOML quoting would refuse this file.
  Project nested("x = " + std::string(deepest, '[') + std::string(deepest, ']') + "\ns = \"" + std::string(300, '[') +
                 "\"\nm = '''\n" + std::string(300, '{') + "'''\n# " + std::string(300, '[') + "\n" + kGame +
                 kRecompiler);
  EXPECT_NO_THROW(nested.load());
  // One part more than the dot limit gives exactly the permitted number of dots, the accepted
  // neighbour of the refused header case above.
  Project dotted(dotted_key(TarnwheelV4::kTomlMaxKeyDotsPerLine + 1) + " = 1\n" + kGame + kRecompiler);
  EXPECT_NO_THROW(dotted.load());
}

TEST(GameConfigReader, TomlLibraryErrorsTravelUnwrapped) {
  // A missing required key and a wrong TOML type are the library's own errors.
  Project missing("[game]\nexe = \"a\"\nload_address = \"0\"\ntext_size = \"0\"\n" + kRecompiler);
  EXPECT_THROW(missing.load(), std::out_of_range);
  // The players line still falls inside [game], because kRecompiler's header comes after it.
  Project wrong_type(kGame + "players = \"two\"\n" + kRecompiler);
  EXPECT_THROW(wrong_type.load(), toml::type_error);
  // An integer is refused even though 1 would also be valid hexadecimal: address keys have to be
  // TOML strings.
  Project hex_as_int("[game]\nname = \"G\"\nexe = \"a\"\nload_address = 1\ntext_size = \"0\"\n" + kRecompiler);
  EXPECT_THROW(hex_as_int.load(), toml::type_error);
  // The line lands in [recompiler], so patch is an array whose element is an integer where a table
  // is needed.
  Project patch_not_table(kGame + kRecompiler + "patch = [1]\n");
  EXPECT_THROW(patch_not_table.load(), toml::type_error);
}

TEST(GameConfigReader, GameOrProgramTable) {
  // Uses the alternative spellings: [program] in place of [game] and rom in place of exe. The .bin
  // ending is dropped from the output stem just as .EXE is.
  Project program("[program]\nname = \"P\"\nrom = \"game.bin\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n" +
                  kRecompiler);
  GameConfig c = program.load();
  EXPECT_EQ(c.name, "P");
  EXPECT_EQ(c.exe, program.dir.path() / "game.bin");
  EXPECT_EQ(c.out_stem, "game");

  // With both spellings present, [game] wins over [program] and exe wins over rom. The [program]
  // table here lacks the address and size keys, which does no harm because it is not used.
  Project both(kGame + "rom = \"other.bin\"\n[program]\nname = \"ignored\"\n" + kRecompiler);
  c = both.load();
  EXPECT_EQ(c.name, "Test Game");
  EXPECT_EQ(c.exe, both.dir.path() / "bin/MAIN.EXE");
}

TEST(GameConfigReader, IdentityDiscsAndNetplay) {
  // Mixes values that are kept as written with values that are changed. The negative players count
  // and the empty list entries stay, whereas hash texts and viewport names are lower-cased. The
  // list under discs takes precedence over the single disc key, and required_tracks is 2^32 + 2,
  // which keeps just its low half, 2.
  Project p(kGame +
            "id = \"SLUS-00001\"\nregion = \"NTSC-U\"\nplayers = -3\ndiscs = [\"d1.cue\", \"/abs/d2.cue\"]\n"
            "disc = \"ignored.cue\"\ndisc_serials = [\"SLUS-00001\", \"\"]\ndisc_crc = \"0xDEADbeef\"\n"
            "disc_sha1 = \"ABCDEF\"\n"
            "[netplay]\nrequire_cue = true\nguest_memcard_default = true\nrequired_tracks = 4294967298\n"
            "required_leadout_lba = 1234\nrequired_disc_fp = \"FFAA\"\nrequired_disc_fps = [\"AB\", \"\"]\n"
            "local_viewport = \"Vertical_Split\"\nlocal_viewport_aspect = \"ADAPTIVE\"\n" +
            kRecompiler);
  const GameConfig c = p.load();
  EXPECT_EQ(c.id, "SLUS-00001");
  EXPECT_EQ(c.region, "NTSC-U");
  EXPECT_EQ(c.players, -3);
  // The relative disc is joined to the project root and the absolute one is left alone.
  EXPECT_EQ(c.discs, (std::vector<fs::path>{p.dir.path() / "d1.cue", "/abs/d2.cue"}));
  EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS-00001", ""}));
  EXPECT_TRUE(c.has_disc_crc);
  EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
  EXPECT_EQ(c.disc_sha1, "abcdef");
  EXPECT_TRUE(c.require_cue);
  EXPECT_TRUE(c.guest_memcard_default);
  EXPECT_EQ(c.required_tracks, 2);  // low 32 bits
  EXPECT_TRUE(c.has_required_leadout_lba);
  EXPECT_EQ(c.required_leadout_lba, 1234);
  EXPECT_EQ(c.required_disc_fp, "ffaa");
  EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"ab", ""}));
  EXPECT_EQ(c.local_viewport, "vertical_split");
  EXPECT_EQ(c.local_viewport_aspect, "adaptive");

  // Without a discs list, the single disc key becomes a list of one.
  Project single(kGame + "disc = \"one.bin\"\n" + kRecompiler);
  EXPECT_EQ(single.load().discs, (std::vector<fs::path>{single.dir.path() / "one.bin"}));

  struct Case {
    std::string netplay, error;
  };
  // Empty strings count as not set, so an empty aspect does not demand a viewport. Names are
  // lower-cased before they are tested, which is why SPLIT is reported as 'split'.
  const Case cases[] = {
      {"local_viewport = \"\"\nlocal_viewport_aspect = \"\"\n", ""},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"16:9\"\n", ""},
      {"local_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n",
       "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"},
      {"local_viewport_aspect = \"21:9\"\n", "[netplay] local_viewport_aspect requires local_viewport"},
      {"local_viewport = \"SPLIT\"\n", "[netplay] local_viewport must be \"vertical_split\", got 'split'"},
  };
  for (const Case& c : cases) {
    Project q(kGame + "[netplay]\n" + c.netplay + kRecompiler);
    EXPECT_EQ(q.error(), c.error.empty() ? "(no error)" : c.error) << c.netplay;
  }
}

TEST(GameConfigReader, ExecutableHeaderFillsMissingNumbers) {
  // Leaves out the four numbers, so each case decides which come from keys, from the header or
  // from a default. The table stays open for those keys.
  const std::string head = "[game]\nname = \"G\"\nexe = \"MAIN.EXE\"\n";
  // The last four members are the expected results. Error cases leave them at zero and they are
  // not read.
  struct Case {
    const char* what;
    std::string keys;
    bool with_exe;
    uint32_t word56;
    std::string error;
    uint32_t load = 0, entry = 0, size = 0, stack = 0;
  };
  // A key beats the header, number by number: in the second case the load address is the key's
  // 0x80020000 while the entry point is still the header's 0x80010100. The header size 0x1234 is
  // rounded up to whole 4 KiB units, giving 0x2000. The word 0x1FFF00 at offset 56 becomes
  // 0x801FFF00, and a zero there gives the default stack 0x801FFFF0.
  const Case cases[] = {
      {"all four given, no executable",
       "load_address = \"80020000\"\nentry_pc = \"80020010\"\ntext_size = \"3000\"\nstack_base = \"801FF000\"\n",
       false, 0, "", 0x80020000, 0x80020010, 0x3000, 0x801FF000},
      {"load only, header supplies the rest", "load_address = \"80020000\"\n", true, 0, "", 0x80020000, 0x80010100,
       0x2000, 0x801FFFF0},
      {"stack from the word at offset 56, normalised", "", true, 0x1FFF00, "", 0x80010000, 0x80010100, 0x2000,
       0x801FFF00},
      {"text size only, no executable", "text_size = \"1000\"\n", false, 0,
       "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
      {"load only, no executable", "load_address = \"80010000\"\n", false, 0,
       "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
      {"load and size, no executable", "load_address = \"80010000\"\ntext_size = \"1000\"\n", false, 0, "",
       0x80010000, 0x80010000, 0x1000, 0x801FFFF0},
  };
  for (const Case& c : cases) {
    Project p(head + c.keys + kRecompiler);
    // Stack base at offset 48 deliberately differs from the word at 56.
    if (c.with_exe) write_file(p.dir / "MAIN.EXE", make_exe(0x80010100, 0x80010000, 0x1234, 0x801FE000, c.word56));
    if (!c.error.empty()) {
      EXPECT_EQ(p.error(), c.error) << c.what;
      continue;
    }
    const GameConfig g = p.load();
    EXPECT_EQ(g.load_address, c.load) << c.what;
    EXPECT_EQ(g.entry_pc, c.entry) << c.what;
    EXPECT_EQ(g.text_size, c.size) << c.what;
    EXPECT_EQ(g.stack_base, c.stack) << c.what;
  }
}

TEST(GameConfigReader, ExecutableBuiltByCrossToolchain) {
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  // No address or size keys are given, so the load can succeed only if the header of the built
  // executable is read.
  Project p("[game]\nname = \"G\"\nexe = \"build/prog.exe\"\n" + kRecompiler);
  fs::create_directories(p.dir / "build");
  std::string out;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-o",
                         (p.dir / "build/prog.exe").string(), "--psxexe=--stack=0x801FFF00",
                         (source_dir() / "tests/guest/exe_fixture.c").string()},
                        &out),
            0)
      << out;
  const GameConfig c = p.load();
  const Bytes exe = read_file(p.dir / "build/prog.exe");
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, load_le32(&exe[16]));
  // The header takes 2048 bytes, and the remainder is rounded up to a multiple of 0x1000 as the
  // loader does; a remainder of 0x1001 would give 0x2000.
  EXPECT_EQ(c.text_size, (exe.size() - 2048 + 0xFFF) & ~0xFFFu);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);  // the offset-56 word is 0 there
  EXPECT_EQ(c.out_stem, "prog");
}

TEST(GameConfigReader, ParseHexReadsLikeTheCLibrary) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  // Leading blanks, a sign and a 0x prefix are accepted, and reading stops at the first character
  // that is no hex digit. Thus 0x1234g gives 0x1234, a bare 0x gives the 0 before the x, and -1
  // wraps to all ones.
  const Case good[] = {{"  +0X1f", 0x1F},      {"-1", ~0ull},   {"1f00", 0x1F00}, {"0x1f00", 0x1F00},
                       {"0x", 0},              {"0x1234g", 0x1234}, {"123456789", 0x123456789},
                       {"FFFFFFFFFFFFFFFF", ~0ull}};
  for (const Case& c : good) EXPECT_EQ(TarnwheelV4::parse_hex(c.text, "f"), c.want) << c.text;
  // These hold no digit at all, or, with 17 digits, a value beyond 64 bits. Both kinds give the
  // same message, with the field name passed in.
  for (std::string bad : {"", "zz", "12345678901234567", "  ", "-"}) {
    try {
      TarnwheelV4::parse_hex(bad, "game.disc_crc");
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "config field 'game.disc_crc': expected hex string, got '" + bad + "' (stoul)");
    }
  }
  Project bad(kGame + "disc_crc = \"zz\"\n" + kRecompiler);
  EXPECT_EQ(bad.error(), "config field 'game.disc_crc': expected hex string, got 'zz' (stoul)");
}

// Every address-valued key of game.toml takes a whole hexadecimal text of at
// most 32 bits and nothing else: a text the C library would read part of, or
// a value it would cut to its low half, ends the load naming table and key.
TEST(GameConfigReader, AddressKeysTakeWholeHexOf32BitsOnly) {
  struct Form {
    std::string text;
    bool good;
    uint32_t want;
  };
  // Size is judged by value and not by length: sixteen digits with leading zeros pass, while
  // 100000000 needs 33 bits and fails. Signs, blanks and trailing characters, which parse_hex
  // accepts when called directly, are refused here.
  const Form forms[] = {
      {"80010000", true, 0x80010000u},   {"0x80010000", true, 0x80010000u}, {"0X8001000a", true, 0x8001000Au},
      {"0000000080010000", true, 0x80010000u}, {"FFFFFFFF", true, 0xFFFFFFFFu}, {"0", true, 0},
      {"0xZZ", false, 0},   {"0x180010010", false, 0}, {"100000000", false, 0}, {"", false, 0},
      {"0x", false, 0},     {"-1", false, 0},          {"+10", false, 0},       {" 80010000", false, 0},
      {"80010000 ", false, 0}, {"0x1234g", false, 0},  {"8001_0000", false, 0}, {"x10", false, 0},
  };
  // Where a key sits, with @ for its text, and what the reader made of it.
  struct Key {
    std::string label;
    std::function<std::string(const std::string&)> toml;
    std::function<uint32_t(const GameConfig&)> got;
  };
  // Omits load_address so that the first key below can supply it; adding it to kGame would define
  // the key twice, which TOML forbids.
  const std::string game_head = "[game]\nname = \"G\"\nexe = \"a\"\ntext_size = \"2000\"\n";
  // One key stands for each kind of place: plain values, lists and array-of-tables entries. The
  // hot_funcs entry puts a good address first and the tested text second, so elements after the
  // first are shown to be checked too.
  const Key keys[] = {
      {"game.load_address", [&](const std::string& t) { return game_head + "load_address = \"" + t + "\"\n" + kRecompiler; },
       [](const GameConfig& c) { return c.load_address; }},
      {"game.disc_crc", [](const std::string& t) { return kGame + "disc_crc = \"" + t + "\"\n" + kRecompiler; },
       [](const GameConfig& c) { return c.disc_crc; }},
      {"recompiler.hot_funcs",
       [](const std::string& t) { return kGame + kRecompiler + "hot_funcs = [\"80010000\", \"" + t + "\"]\n"; },
       [](const GameConfig& c) { return c.hot_funcs.at(1); }},
      {"recompiler.patch.expected",
       [](const std::string& t) {
         return kGame + kRecompiler + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"" + t +
                "\"\nreplacement = \"0\"\n";
       },
       [](const GameConfig& c) { return c.patches.at(0).expected; }},
      {"runtime.overlay_native_block",
       [](const std::string& t) { return kGame + kRecompiler + "[runtime]\noverlay_native_block = [\"" + t + "\"]\n"; },
       [](const GameConfig& c) { return c.runtime.overlay_native_block.at(0); }},
  };
  for (const Key& k : keys) {
    for (const Form& f : forms) {
      SCOPED_TRACE(k.label + " = '" + f.text + "'");
      Project p(k.toml(f.text));
      if (f.good) {
        EXPECT_EQ(p.error(), "(no error)");
        // The expectation above records a failure and carries on. Without this test, load() would
        // then throw out of the loop and the remaining forms would not run.
        if (p.error() == "(no error)") {
          EXPECT_EQ(k.got(p.load()), f.want);
        }
      } else {
        EXPECT_EQ(p.error(), "config field '" + k.label + "': expected hex string, got '" + f.text + "' (stoul)");
      }
    }
  }
}

TEST(GameConfigReader, ProjectRootSearch) {
  TempDir dir;
  fs::path deep = dir.path();
  std::vector<fs::path> levels;  // levels[k]: k+1 levels below the top
  // The append changes deep itself and a copy is stored, so levels[0] is d0 under the top and
  // levels[7] equals deep, the folder of the configuration path.
  for (int i = 0; i < 8; ++i) levels.push_back(deep /= std::string("d").append(std::to_string(i)));
  fs::create_directories(deep);
  const fs::path config = deep / "game.toml";

  // Eight directories are examined: the file's own and seven parents.
  fs::create_directory(dir / ".git");
  // The marked top folder is the ninth directory counting from the file's own, one too far, so the
  // search falls back to the folder of the file.
  EXPECT_EQ(TarnwheelV4::find_project_root(config), deep);
  fs::create_directory(levels[0] / ".git");
  EXPECT_EQ(TarnwheelV4::find_project_root(config), levels[0]);
  // Any kind of entry counts, a directory named CMakeLists.txt or a dangling link too.
  fs::create_directory(levels[4] / "CMakeLists.txt");
  EXPECT_EQ(TarnwheelV4::find_project_root(config), levels[4]);
  // The link target does not exist, so an existence test that follows links would overlook this
  // marker. The entry itself has to count.
  fs::create_symlink(dir / "missing", levels[6] / ".gitignore");
  EXPECT_EQ(TarnwheelV4::find_project_root(config), levels[6]);
  // A relative path is made absolute first.
  EXPECT_EQ(TarnwheelV4::find_project_root("game.toml"), TarnwheelV4::find_project_root(fs::current_path() / "x"));
}

TEST(GameConfigReader, DeriveOutStem) {
  // One .exe or .bin ending is removed, whatever its case, and other endings stay. Hence
  // game.bin.exe keeps its .bin, .BIN becomes empty, and bin has no dot and is unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"MAIN.EXE", "MAIN"}, {"game.bin", "game"},      {".BIN", ""},         {"game.bin.exe", "game.bin"},
      {"CODE.DAT", "CODE.DAT"}, {"bin", "bin"},         {"x.bin2", "x.bin2"}, {"code.elf", "code.elf"},
      {"Main.Exe", "Main"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(TarnwheelV4::derive_out_stem(in), out) << in;
}

TEST(GameConfigReader, PathsResolveAgainstProjectRoot) {
  // The file sits two folders below the .git marker, so resolving against its own folder would
  // give games/one/cfg/seeds.txt. Absolute paths are kept, and an explicit out_stem replaces the
  // one derived from MAIN.EXE.
  Project p(kGame + "[recompiler]\nseeds = \"cfg/seeds.txt\"\nbios_thunks = \"/abs/thunks.toml\"\n"
                    "bios_config = \"bios.toml\"\nout_stem = \"custom\"\nstrict = false\n"
                    "discovery = \"reachable\"\n",
            "games/one/game.toml");
  const GameConfig c = p.load();
  const fs::path root = p.dir.path();
  EXPECT_EQ(c.project_root, root);
  EXPECT_EQ(c.exe, root / "bin/MAIN.EXE");
  EXPECT_EQ(c.seeds, root / "cfg/seeds.txt");
  EXPECT_EQ(c.bios_thunks, fs::path("/abs/thunks.toml"));
  EXPECT_EQ(c.bios_config, root / "bios.toml");
  EXPECT_EQ(c.out_dir, root / "generated");
  EXPECT_EQ(c.out_stem, "custom");
  EXPECT_FALSE(c.strict);
  EXPECT_EQ(c.discovery, "reachable");
}

TEST(GameConfigReader, RecompilerTableChecks) {
  // Makes one complete [[recompiler.patch]] entry and leaves it open, so a key appended to the
  // result belongs to that entry.
  auto patch = [](const std::string& id, const std::string& addr) {
    return "[[recompiler.patch]]\nid = \"" + id + "\"\naddress = \"" + addr +
           "\"\nexpected = \"0\"\nreplacement = \"1\"\n";
  };
  struct Case {
    std::string rest, error;
  };
  // Unlike the netplay names, discovery is compared with its case. Patch addresses are compared by
  // physical address: 0x80012340, 0xA0012340 and 0x00012340 all reduce to 0x00012340, so two
  // patches through different segments would change the same word.
  const Case cases[] = {
      {"discovery = \"Reachable\"\n", "@: [recompiler].discovery must be 'whole-image' or 'reachable'"},
      {patch("", "80012340"), "recompiler.patch.id must not be empty"},
      {patch("a", "80012340") + patch("a", "80012342"),
       "@: recompiler patch 'a' address 0x80012342 is not instruction-aligned"},
      {patch("a", "80012340") + patch("a", "80012344"), "@: duplicate [[recompiler.patch]] id 'a'"},
      {patch("a", "80012340") + patch("b", "00012340"),
       "@: duplicate [[recompiler.patch]] physical address 0x00012340 (KUSEG/KSEG aliases are one site)"},
      {patch("a", "80012340") + patch("b", "A0012340"),
       "@: duplicate [[recompiler.patch]] physical address 0x00012340 (KUSEG/KSEG aliases are one site)"},
      {patch("a", "zz"), "config field 'recompiler.patch.address': expected hex string, got 'zz' (stoul)"},
      {"hot_funcs = [\"1\", \"q\"]\n", "config field 'recompiler.hot_funcs': expected hex string, got 'q' (stoul)"},
      {"[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\n",
       "@: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
       "must be set together"},
      {"[data_shards]\nfuncs = [\"x\"]\n", "config field 'data_shards.funcs': expected hex string, got 'x' (stoul)"},
  };
  for (const Case& c : cases) {
    Project p(kGame + kRecompiler + c.rest);
    EXPECT_EQ(p.error(), p.expand(c.error)) << c.rest;
  }

  // The note follows the first patch and so belongs to it. The second address is one instruction
  // further on and therefore no duplicate, and it is stored with its segment bits as written.
  Project ok(kGame + kRecompiler + patch("a", "80012340") + "note = \"why\"\n" + patch("b", "A0012344"));
  const GameConfig c = ok.load();
  ASSERT_EQ(c.patches.size(), 2u);
  EXPECT_EQ(c.patches[0].id, "a");
  EXPECT_EQ(c.patches[0].address, 0x80012340u);
  EXPECT_EQ(c.patches[0].expected, 0u);
  EXPECT_EQ(c.patches[0].replacement, 1u);
  EXPECT_EQ(c.patches[0].note, "why");
  EXPECT_EQ(c.patches[1].address, 0xA0012344u);
}

TEST(GameConfigReader, FunctionListsAndVsyncQuery) {
  Project p(kGame + kRecompiler +
            "hot_funcs = [\"80020000\", \"80010000\", \"80020000\"]\nmod_function_entry_funcs = [\"5\"]\n"
            "load_charge_batch = true\n"
            "[video]\noffer_vulkan = true\n[data_shards]\nfuncs = [\"80030000\"]\n"
            "[load_accel.vsync_query]\nfunc = \"80040000\"\ncounter_addr = \"1\"\ngpustat_ptr_addr = \"2\"\n"
            "timer1_ptr_addr = \"3\"\ntimer1_cache_addr = \"4\"\nevent_horizon_sites = [\"10\", \"20\"]\n"
            "event_horizon_extra_sites = [\"30\"]\nevent_horizon_any = true\n");
  GameConfig c = p.load();
  EXPECT_EQ(c.hot_funcs, (std::vector<uint32_t>{0x80020000, 0x80010000, 0x80020000}));  // file order, repeats kept
  // No batch list was given, so turning load_charge_batch on takes over the hot functions, repeats
  // included.
  EXPECT_EQ(c.load_charge_batch_funcs, c.hot_funcs);
  EXPECT_EQ(c.mod_function_entry_funcs, (std::vector<uint32_t>{5}));
  EXPECT_TRUE(c.offer_vulkan);
  EXPECT_EQ(c.data_shard_funcs, (std::vector<uint32_t>{0x80030000}));
  EXPECT_EQ(c.vsync_query_func, 0x80040000u);
  EXPECT_EQ(c.vsync_query_counter_addr, 1u);
  EXPECT_EQ(c.vsync_query_gpustat_ptr_addr, 2u);
  EXPECT_EQ(c.vsync_query_timer1_ptr_addr, 3u);
  EXPECT_EQ(c.vsync_query_timer1_cache_addr, 4u);
  EXPECT_EQ(c.vsync_query_event_horizon_sites, (std::vector<uint32_t>{0x10, 0x20}));
  EXPECT_EQ(c.vsync_query_event_horizon_extra_sites, (std::vector<uint32_t>{0x30}));
  EXPECT_TRUE(c.vsync_query_event_horizon_any);

  // Explicit list wins; batching off leaves an empty list empty; without the
  // five keys the horizon lists are not even read.
  Project q(kGame + kRecompiler +
            "hot_funcs = [\"1\"]\nload_charge_batch_funcs = [\"2\"]\nload_charge_batch = true\n"
            "[load_accel.vsync_query]\nevent_horizon_sites = [\"not hex\"]\n");
  c = q.load();
  EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{2}));
  EXPECT_TRUE(c.vsync_query_event_horizon_sites.empty());
  Project r(kGame + kRecompiler + "hot_funcs = [\"1\"]\nload_charge_batch_funcs = []\n");
  EXPECT_TRUE(r.load().load_charge_batch_funcs.empty());
  Project s(kGame + kRecompiler + "load_charge_batch = true\n");
  EXPECT_TRUE(s.load().load_charge_batch_funcs.empty());
}
