// Text translation in the running product: a cross-built game that shows
// Shift-JIS text through the boot ROM's printf, uploads a text picture and
// keeps a message at a fixed address, played headless from its own disc with
// translation tables in its game folder. The probe leaves the character
// output, RAM, VRAM and the "todo" report beside its report.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

std::string hex_of(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// The greeting and the message as the game holds them, and the picture.
const std::string kGreeting = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd";
const std::string kFarewell = "\x82\xb3\x82\xe6\x82\xa4\x82\xc8\x82\xe7";
const std::string kMessage = "\x82\xa0\x82\xa2\x82\xa4\x82\xa6\x82\xa8";

std::vector<uint16_t> picture(bool replaced) {
  std::vector<uint16_t> px(32);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(replaced ? 0x7C00 | i : i + 1);
  return px;
}

std::string pixels_hex(const std::vector<uint16_t>& px) {
  std::string out;
  char b[8];
  for (uint16_t p : px) {
    std::snprintf(b, sizeof b, "%02X%02X", p & 0xFF, p >> 8);
    out += b;
  }
  return out;
}

class XlateProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"xorriso", "mipsel-linux-gnu-gcc", "mipsel-linux-gnu-nm", "python3"})
      ASSERT_TRUE(have_program(p)) << "make deps installs " << p;
    for (const char* v : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_LE", "PSX_XLATE_ALLOW_NUL", "PSX_HEADLESS",
                          "PSX_NO_LAUNCHER", "TW_PROBE_ASPECT", "TW_PROBE_PADS", "TW_PROBE_SAVES"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("SDL_AUDIODRIVER", "dummy");
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    env_.set("TW_PROBE_FRAMES", "150");
    env_.set("TW_PROBE_REPORT", (dir_ / "report.txt").string());
    env_.set("TW_PROBE_DUMP", "1");
    make_game();
  }

  // The program, its disc, its game.toml and its translation table.
  void make_game() {
    std::string out;
    fs::create_directories(dir_ / "root");
    const fs::path exe = dir_ / "root/XLAT_000.01";
    ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o", exe.string(),
                           "--elf", (dir_ / "xl.elf").string(), (source_dir() / "tests/guest/xlate_text.c").string()},
                          &out),
              0)
        << out;
    write_text(dir_ / "root/SYSTEM.CNF",
               "BOOT = cdrom:\\XLAT_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
    ASSERT_EQ(run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", (dir_ / "xl.iso").string(),
                           "-volid", "XLAT", "-padding", "0", "-map", (dir_ / "root").string(), "/", "-commit"},
                          &out),
              0)
        << out;
    ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mkdisc.py").string(), "--iso",
                           (dir_ / "xl.iso").string(), "-o", (dir_ / "xl.cue").string()},
                          &out),
              0)
        << out;
    ASSERT_EQ(run_program({"mipsel-linux-gnu-nm", (dir_ / "xl.elf").string()}, &out), 0) << out;
    std::istringstream lines(out);
    std::string a, k, name;
    while (lines >> a >> k >> name) sym_[name] = uint32_t(std::stoull(a, nullptr, 16));
    ASSERT_TRUE(sym_.count("xl_message") && sym_.count("xl_separator")) << out;

    write_text(dir_ / "game.toml",
               "[game]\nname = \"Text Game\"\nid = \"XLAT-00001\"\nregion = \"NTSC-J\"\n"
               "exe = \"root/XLAT_000.01\"\ndisc = \"xl.cue\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
    fs::create_directories(dir_ / ".git");
    write_text(dir_ / "seeds.txt", "");
    fs::create_directories(dir_ / "translations");
    char addrs[160];
    std::snprintf(addrs, sizeof addrs, "ram_addr = 0x%08X\n\n[[msg_sep]]\naddr = 0x%08X\n", sym_["xl_message"],
                  sym_["xl_separator"]);
    write_text(dir_ / "translations/text.toml",
               "[[entry]]\nsrc_hex = \"" + hex_of(kGreeting) + "\"\nen = \"Hello\"\n\n"
               "[[entry]]\nsrc_hex = \"" + hex_of(kMessage) + "\"\nen = \"Msg\"\n" + addrs +
               "\n[[vram_patch]]\nx = 640\ny = 256\nw = 16\nh = 2\nsrc_hex = \"" + pixels_hex(picture(false)) +
               "\"\nen_hex = \"" + pixels_hex(picture(true)) + "\"\n");
  }

  void run() {
    const fs::path prog = dir_ / "prog";
    fs::create_directories(prog / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog / "tarnwheel");
    write_file(prog / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
    ASSERT_EQ(run_program({(prog / "tarnwheel").string(), "--headless", "--game", (dir_ / "game.toml").string(),
                           "--disc", (dir_ / "xl.cue").string(), "--memcard-dir", (dir_ / "saves").string()},
                          &log_, prog),
              0)
        << log_;
    tty_ = read_text(dir_ / "report.txt.tty");
    ram_ = read_file(dir_ / "report.txt.ram");
    vram_ = read_file(dir_ / "report.txt.vram");
    ASSERT_EQ(ram_.size(), size_t(2) << 20);
    ASSERT_GE(vram_.size(), size_t(1) << 20);
  }

  std::string ram_at(uint32_t addr, size_t n) const {
    const size_t off = addr & 0x1FFFFFu;
    return std::string(reinterpret_cast<const char*>(ram_.data()) + off, n);
  }
  std::vector<uint16_t> vram_picture() const {
    std::vector<uint16_t> px;
    for (int y = 256; y < 258; ++y)
      for (int x = 640; x < 656; ++x) {
        const size_t i = 2 * (size_t(y) * 1024 + size_t(x));
        px.push_back(uint16_t(vram_[i] | vram_[i + 1] << 8));
      }
    return px;
  }

  TempDir dir_;
  EnvGuard env_;
  std::map<std::string, uint32_t> sym_;
  std::string log_, tty_;
  Bytes ram_, vram_;
};

// The greeting through show() comes out as the table's text in full-width
// Shift-JIS (trail byte first under PSX_XLATE_LE); the farewell, without an
// entry, as it was. The message at its fixed address is rewritten in place
// as 16-bit units padded with full-width spaces, the separator becomes
// FF FF, and the text picture's pixels are replaced after its upload. In
// Japanese nothing changes.
TEST_F(XlateProduct, TablesInTheGameFolderTranslateTheRunningGame) {
  struct Case {
    const char* name;
    const char* lang;  // PSX_LANG, or null
    bool le;
    std::string greeting, message;
    uint16_t separator;
    bool picture_replaced;
  } cases[] = {
      {"en", nullptr, false, "\x82\x67\x82\x85\x82\x8c\x82\x8c\x82\x8f",
       std::string("\x6c\x82\x93\x82\x87\x82\x40\x81\x40\x81\0", 11), 0xFFFF, true},
      {"en, trail byte first", nullptr, true, "\x67\x82\x85\x82\x8c\x82\x8c\x82\x8f\x82",
       std::string("\x6c\x82\x93\x82\x87\x82\x40\x81\x40\x81\0", 11), 0xFFFF, true},
      {"jp", "jp", false, kGreeting, kMessage + std::string(1, '\0'), 0x8140, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lang) env_.set("PSX_LANG", c.lang);
    else env_.unset("PSX_LANG");
    if (c.le) env_.set("PSX_XLATE_LE", "1");
    else env_.unset("PSX_XLATE_LE");
    fs::remove_all(dir_ / "prog");
    run();
    if (HasFatalFailure()) return;
    EXPECT_NE(log_.find(c.lang ? "lang=jp apply=off" : "lang=en apply=on"), std::string::npos) << log_;
    const std::string want = c.greeting + "\n" + kFarewell + "\n";
    EXPECT_NE(tty_.find(want), std::string::npos) << hex_of(tty_);
    EXPECT_EQ(ram_at(sym_["xl_message"], c.message.size()), c.message) << hex_of(ram_at(sym_["xl_message"], 12));
    const std::string sep = ram_at(sym_["xl_separator"], 2);
    EXPECT_EQ(uint16_t(uint8_t(sep[0]) | uint8_t(sep[1]) << 8), c.separator) << hex_of(sep);
    // The game printed its message after the rewrite and saw the separator.
    EXPECT_NE(tty_.find(c.message.substr(0, 10) + "\n"), std::string::npos) << hex_of(tty_);
    EXPECT_EQ(vram_picture(), picture(c.picture_replaced));
  }
}

// With capture on, the probe's "todo" report lists the farewell (no table
// entry) and not the translated greeting; Python's json reads it.
TEST_F(XlateProduct, CaptureListsTheTextWithoutAnEntry) {
  env_.set("PSX_XLATE_CAPTURE", "1");
  run();
  if (HasFatalFailure()) return;
  std::string out;
  ASSERT_EQ(run_program({"python3", "-c",
                         "import json,sys\n"
                         "for r in json.load(open(sys.argv[1])): print(r['hex'], r['xl'], r['term'])\n",
                         (dir_ / "report.txt.todo").string()},
                        &out),
            0)
      << out << read_text(dir_ / "report.txt.todo");
  std::string lower_farewell = hex_of(kFarewell), lower_greeting = hex_of(kGreeting);
  for (auto* s : {&lower_farewell, &lower_greeting})
    for (char& ch : *s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(out.find(lower_farewell + " False nul"), std::string::npos) << out;
  EXPECT_EQ(out.find(lower_greeting), std::string::npos) << out;
  // Capture does not stop the translation.
  EXPECT_NE(tty_.find("\x82\x67\x82\x85\x82\x8c\x82\x8c\x82\x8f\n"), std::string::npos) << hex_of(tty_);
}

// The demo disc shows what it prints at the bottom of its screen, drawn
// with a font of its own. With a table beside its game.toml the line it
// says first reads as the table's text in the shown picture: the probe's
// picture of the line is the demo's font rendering of that text, where the
// run without a table shows "demo: start".
class XlateDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have_program("mipsel-linux-gnu-nm")) << "make deps installs it";
    for (const char* v : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_LE", "PSX_XLATE_ALLOW_NUL", "PSX_HEADLESS",
                          "PSX_NO_LAUNCHER", "TW_PROBE_ASPECT", "TW_PROBE_PADS", "TW_PROBE_SAVES"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("SDL_AUDIODRIVER", "dummy");
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    env_.set("TW_PROBE_FRAMES", "90");
    env_.set("TW_PROBE_DUMP", "1");
    // The demo's game.toml in a folder of its own, its paths made absolute.
    std::string toml = read_text(TW_DEMO_TOML);
    for (const char* key : {"exe = \"", "disc = \"", "seeds = \"", "out_dir = \""}) {
      const size_t at = toml.find(std::string("\n") + key);
      ASSERT_NE(at, std::string::npos) << key;
      toml.insert(at + 1 + std::string(key).size(), source_dir().string() + "/");
    }
    fs::create_directories(dir_ / "game");
    write_text(dir_ / "game/game.toml", toml);
    std::string out;
    ASSERT_EQ(run_program({"mipsel-linux-gnu-nm", std::string(TW_DEMO_DIR) + "/demo.elf"}, &out), 0) << out;
    std::istringstream lines(out);
    std::string a, k, name;
    while (lines >> a >> k >> name)
      if (name == "font") font_ = uint32_t(std::stoull(a, nullptr, 16));
    ASSERT_NE(font_, 0u) << "the demo's font in its ELF";
  }

  // Runs the demo for the probe's frames; its picture, RAM and tty.
  void run(const std::string& report) {
    const fs::path prog = dir_ / "prog";
    fs::remove_all(prog);
    fs::create_directories(prog / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog / "tarnwheel");
    write_file(prog / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
    env_.set("TW_PROBE_REPORT", (dir_ / report).string());
    ASSERT_EQ(run_program({(prog / "tarnwheel").string(), "--headless", "--game", (dir_ / "game/game.toml").string(),
                           "--disc", TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string()},
                          &log_, prog),
              0)
        << log_;
  }

  // The picture's first status line (8 rows from y 204, from x 8) as '#'
  // for a lit pixel and '.' for a dark one, rows joined by '\n'.
  std::string shown_line(const std::string& report, int width) const {
    const Bytes img = read_file(dir_ / (report + ".ppm"));
    size_t at = 0;
    for (int nl = 0; nl < 3 && at < img.size(); ++at)
      if (img[at] == '\n') ++nl;
    std::string out;
    for (int y = 204; y < 212; ++y) {
      for (int x = 8; x < 8 + width; ++x) {
        const size_t p = at + 3 * (size_t(y) * 320 + size_t(x));
        if (p + 3 > img.size()) return "short picture";
        const int r = img[p], g = img[p + 1], b = img[p + 2];
        out += r > 160 && g > 160 && b > 160 ? '#' : r < 64 && g < 64 && b < 64 ? '.' : '?';
      }
      out += '\n';
    }
    return out;
  }

  // The same rows drawn from the demo's font (read from the run's RAM):
  // 5 columns a character, bit 0 the top row, and a dark sixth.
  std::string font_line(const std::string& report, const std::string& text) const {
    const Bytes ram = read_file(dir_ / (report + ".ram"));
    std::string out;
    for (int row = 0; row < 8; ++row) {
      for (char ch : text) {
        const size_t g = (font_ & 0x1FFFFFu) + 5 * size_t(ch - 0x20);
        for (int c = 0; c < 6; ++c) out += c < 5 && g + 5 <= ram.size() && (ram[g + c] >> row & 1) ? '#' : '.';
      }
      out += '\n';
    }
    return out;
  }

  TempDir dir_;
  EnvGuard env_;
  uint32_t font_ = 0;
  std::string log_;
};

TEST_F(XlateDemo, ATableBesideGameTomlChangesTheTextOnScreen) {
  const std::string said = "demo: start", table_text = "Hello from the table!";
  run("stock.txt");
  if (HasFatalFailure()) return;
  EXPECT_EQ(shown_line("stock.txt", 6 * int(said.size())), font_line("stock.txt", said))
      << "picture in " << dir_ / "stock.txt.ppm";
  const int width = 6 * int(table_text.size());
  const std::string stock = shown_line("stock.txt", width);
  EXPECT_NE(read_text(dir_ / "stock.txt.tty").find("demo: start\n"), std::string::npos);

  fs::create_directories(dir_ / "game/translations");
  write_text(dir_ / "game/translations/demo.toml",
             "[[entry]]\nsrc_hex = \"" + hex_of(said + "\n") + "\"\nen = \"" + table_text + "\"\n");
  run("report.txt");
  if (HasFatalFailure()) return;
  EXPECT_NE(log_.find("[xlate] loaded 1 entries"), std::string::npos) << log_;
  const std::string shown = shown_line("report.txt", width);
  EXPECT_NE(shown, stock);
  EXPECT_EQ(shown, font_line("report.txt", table_text)) << "picture in " << dir_ / "report.txt.ppm";
  // The boot ROM printed the same line in full-width Shift-JIS; the other
  // lines stay as they were.
  const std::string tty = read_text(dir_ / "report.txt.tty");
  EXPECT_NE(tty.find("\x82\x67\x82\x85\x82\x8c\x82\x8c\x82\x8f\x81\x40"), std::string::npos) << hex_of(tty);
  EXPECT_EQ(tty.find("demo: start\n"), std::string::npos) << tty;
  EXPECT_NE(tty.find("demo: memory card write done\n"), std::string::npos) << tty;
}

#endif  // TW_PRODUCT_DIR

}  // namespace
