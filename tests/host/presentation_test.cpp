// The game window's arithmetic and verdicts, the icon lookup, the present
// and load-transition rings, the screenshot hand-over, the PNG writer, the
// JSON writers and the picture filters, without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/platform/image_file.h"
#include "host/frame/present_ring.h"
#include "host/frame/presentation_step.h"
#include "host/platform/psx_window_icon.h"
#include "host/frame/smooth_60.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using tw_test::EnvGuard;
using tw_test::TempDir;

// Calls the window, ring, writer and filter functions directly and compares their results with
// worked values. Pure functions are driven from tables of inputs and wanted outputs, and file work
// happens under a TempDir. Rings, switches and cached verdicts are globals of the process, so
// several tests measure from a base count taken at their start or reset the state first, and put
// switches such as g_headless and g_smooth_60fps back afterwards. The PNG tests go through
// write_png, which reads the written file back and hands its IDAT stream on to stored_blocks and
// zlib.
TEST(GameWindowSize, Table) {
  struct Case {
    // Divisions round down. In the first row the height limit of 1040 gives 1040 * 4 / 3 = 1386
    // for the width, and the height then follows from that width as 1386 * 3 / 4 = 1039, not 1040.
    // In the last row 800 * 9 / 21 gives 342.
    int w, num, den, area_w, area_h, want_w, want_h;
  } cases[] = {
      {0, 4, 3, 1920, 1040, 1386, 1039},   // too tall: fitted to the height
      {500, 4, 3, 2560, 1440, 640, 480},   // at least 640 wide
      {500, 16, 9, 2560, 1440, 640, 360},
      {0, 4, 3, 0, 0, 1280, 960},          // no usable area
      {0, 16, 9, -1, 700, 1280, 720},
      {900, 4, 3, 0, 0, 900, 675},
      {3000, 4, 3, 1920, 1080, 1440, 1080},  // capped at the area's width, then its height
      {800, 21, 9, 1920, 1080, 800, 342},
  };
  for (const Case& c : cases) {
    GameWindowSize s = game_window_size(c.w, c.num, c.den, c.area_w, c.area_h);
    EXPECT_EQ(s.w, c.want_w) << c.w << " " << c.num << ":" << c.den;
    EXPECT_EQ(s.h, c.want_h) << c.w << " " << c.num << ":" << c.den;
  }
}

// Only a negative setting means "not set", so 0 must stay 0 and not fall back to the default. The
// cap at 32767 is the largest signed 16-bit value.
TEST(GameWindowDeadzone, NegativeTakesTheDefaultAndLargeIsCapped) {
  EXPECT_EQ(game_window_deadzone(-1, 3277), 3277);
  EXPECT_EQ(game_window_deadzone(0, 3277), 0);
  EXPECT_EQ(game_window_deadzone(5000, 3277), 5000);
  EXPECT_EQ(game_window_deadzone(40000, 3277), 32767);
}

TEST(PresentCadence, EachLine) {
  // 1000 / 59.94 is 16.6834 to four decimals, the figure the wanted lines print.
  const double p = 1000.0 / 59.94;
  struct Case {
    double period;
    int vsync, interp, forced, unreliable;
    double hz;
    const char* want;
  } cases[] = {
      {0, 1, 0, 0, 1, 60, "tarnwheel: present cadence: uncapped (no pacer, no vsync)"},
      {p, 0, 0, 0, 0, 60, "tarnwheel: present cadence: wall-clock pacer (16.6834 ms/frame)"},
      {p, 1, 0, 0, 1, 60,
       "tarnwheel: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off under "
       "WSL"},
      {p, 1, 0, 0, 0, 60,
       "tarnwheel: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 60 "
       "Hz panel"},
      {p, -1, 0, 0, 0, 0,
       "tarnwheel: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host "
       "refresh unknown)"},
      {p, 1, 1, 0, 1, 60, "tarnwheel: present cadence: wall-clock pacer (16.6834 ms/frame)"},
      {p, 1, 0, 1, 1, 60, "tarnwheel: present cadence: wall-clock pacer (16.6834 ms/frame)"},
  };
  // A zero period is decided before vsync is looked at. The "driver vsync off" ending needs vsync
  // to be nonzero, with -1 counting as on, and interp and forced both 0. The unreliable flag then
  // picks the WSL wording ahead of the panel rate, and a rate of 0 reads as unknown.
  for (const Case& c : cases)
    EXPECT_EQ(present_cadence_text(c.period, c.vsync, c.interp, c.forced, c.unreliable, c.hz),
              c.want);
}

TEST(DriverVsync, WslVerdictTable) {
  TempDir tmp;
  // Plain files take the place of the kernel's version text, so the verdict does not depend on the
  // machine that runs the test.
  const fs::path plain = tmp / "plain", wsl = tmp / "wsl", ms = tmp / "ms";
  tw_test::write_text(plain, "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)\n");
  tw_test::write_text(wsl, "Linux version 5.15.90.1-microsoft-standard-WSL2\n");
  tw_test::write_text(ms, std::string(600, 'x') + "Microsoft");  // beyond the 511 bytes read
  struct Case {
    const char* trust;
    const char* interop;
    const char* distro;
    fs::path file;
    int want;
  } cases[] = {
      {nullptr, nullptr, nullptr, plain, 0},
      {nullptr, nullptr, nullptr, wsl, 1},
      {nullptr, nullptr, nullptr, ms, 0},
      {nullptr, nullptr, nullptr, tmp / "missing", 0},
      {nullptr, "/run/WSL/1_interop", nullptr, plain, 1},
      {nullptr, nullptr, "Debian", plain, 1},
      {nullptr, nullptr, "", plain, 1},  // presence is enough
      {"1", "/run/WSL/1_interop", "Debian", wsl, 0},
      {"0", nullptr, nullptr, wsl, 1},
      {"", nullptr, "Debian", plain, 1},
  };
  // Every pass sets or unsets all three variables, so neither the developer's own environment nor
  // the previous row can leak into a verdict. The rows show the order: a trust value of "1" beats
  // every WSL sign, while "0" and an empty value leave the decision to the other signs.
  for (const Case& c : cases) {
    EnvGuard env;
    if (c.trust) env.set("PSX_TRUST_DRIVER_VSYNC", c.trust);
    else env.unset("PSX_TRUST_DRIVER_VSYNC");
    if (c.interop) env.set("WSL_INTEROP", c.interop);
    else env.unset("WSL_INTEROP");
    if (c.distro) env.set("WSL_DISTRO_NAME", c.distro);
    else env.unset("WSL_DISTRO_NAME");
    EXPECT_EQ(host_driver_vsync_evaluate(c.file.c_str()), c.want)
        << (c.trust ? c.trust : "-") << " " << c.file;
  }
}

// The first verdict is not assumed, since an earlier call in the same process may already have
// fixed it. The variables are then turned so that a fresh evaluation would give the opposite:
// after 1, trust "1" would give 0; after 0, trust "0" with WSL_INTEROP present would give 1. Only
// a cached value can still match.
TEST(DriverVsync, VerdictIsCachedForTheProcess) {
  EnvGuard env;
  env.set("WSL_DISTRO_NAME", "Debian");
  const int first = host_driver_vsync_unreliable();
  env.unset("WSL_DISTRO_NAME");
  env.set("PSX_TRUST_DRIVER_VSYNC", first ? "1" : "0");
  env.set("WSL_INTEROP", first ? "" : "x");
  EXPECT_EQ(host_driver_vsync_unreliable(), first);
}

// ---- Window icon --------------------------------------------------------------

class IconLookup : public ::testing::Test {
 protected:
  // APPIMAGE has to be cleared because its folder is searched ahead of the program's, so a value
  // inherited from the shell could change the result.
  void SetUp() override {
    env_.unset("APPIMAGE");
    fs::create_directories(bin());
  }
  fs::path bin() const { return tmp_ / "game" / "bin"; }
  // The program file itself is not created. The lookup needs only the folder part of this path.
  std::string argv0() const { return (bin() / "tarnwheel").string(); }
  TempDir tmp_;
  EnvGuard env_;
};

// Icons are added from the lowest priority to the highest and the earlier ones stay in place, so
// each new match proves that its place is searched before those already filled. The order found is
// the AppImage's assets folder, then assets beside the program, the program folder, and assets one
// level up.
TEST_F(IconLookup, SearchOrder) {
  EXPECT_EQ(find_icon_png(argv0().c_str()), fs::path());
  // The ".." has to stay in the expected path. Comparing fs::path values goes by their elements
  // and does not resolve them, so the shorter game/assets spelling would not be equal.
  const fs::path third = bin() / ".." / "assets" / "tarnwheel.png";
  fs::create_directories(third.parent_path());
  tw_test::write_text(third, "png");
  EXPECT_EQ(find_icon_png(argv0().c_str()), third);
  tw_test::write_text(bin() / "tarnwheel.png", "png");
  EXPECT_EQ(find_icon_png(argv0().c_str()), bin() / "tarnwheel.png");
  fs::create_directories(bin() / "assets");
  tw_test::write_text(bin() / "assets" / "tarnwheel.png", "png");
  EXPECT_EQ(find_icon_png(argv0().c_str()), bin() / "assets" / "tarnwheel.png");
  // The AppImage's folder comes before the program's.
  fs::create_directories(tmp_ / "app" / "assets");
  tw_test::write_text(tmp_ / "app" / "assets" / "tarnwheel.png", "png");
  // The AppImage file does not exist here. The lookup uses only the folder that holds it.
  env_.set("APPIMAGE", (tmp_ / "app" / "Game.AppImage").string());
  EXPECT_EQ(find_icon_png(argv0().c_str()), tmp_ / "app" / "assets" / "tarnwheel.png");
}

TEST_F(IconLookup, DirectoryIsNotAnIcon) {
  // The directory sits at a place searched before bin/tarnwheel.png, so a mere existence check
  // would return it. The lookup must pass over it and go on to the next place.
  fs::create_directories(bin() / "assets" / "tarnwheel.png");
  tw_test::write_text(bin() / "tarnwheel.png", "png");
  EXPECT_EQ(find_icon_png(argv0().c_str()), bin() / "tarnwheel.png");
}

// The result is copied into a string before the second call, so the comparison does not rest on
// what the returned pointer refers to later. The icon written in between is one an uncached lookup
// would find.
TEST_F(IconLookup, PathIsCachedForTheProcess) {
  const std::string first = psx_window_icon_path(argv0().c_str());
  tw_test::write_text(bin() / "tarnwheel.png", "png");
  EXPECT_EQ(std::string(psx_window_icon_path(argv0().c_str())), first);
}

TEST(ImageFile, OnlyRegularFilesUpTo64MiB) {
  TempDir tmp;
  std::vector<uint8_t> bytes;
  tw_test::write_text(tmp / "ok.png", "abc");
  EXPECT_TRUE(psx_read_image_file((tmp / "ok.png").c_str(), &bytes));
  EXPECT_EQ(bytes.size(), 3u);
  tw_test::write_text(tmp / "empty.png", "");
  EXPECT_FALSE(psx_read_image_file((tmp / "empty.png").c_str(), &bytes));
  fs::create_directories(tmp / "dir.png");
  EXPECT_FALSE(psx_read_image_file((tmp / "dir.png").c_str(), &bytes));
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a reader
  // that opened it that way before checking the file type would hang the test.
  ASSERT_EQ(mkfifo((tmp / "fifo.png").c_str(), 0600), 0);
  EXPECT_FALSE(psx_read_image_file((tmp / "fifo.png").c_str(), &bytes));
  {
    // The inner scope closes the stream before the file is read, which puts the last byte on disk
    // and gives the file its full size.
    std::ofstream big(tmp / "big.png", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kPsxImageFileMaxBytes));
    big.put('x');  // sparse: 64 MiB + 1 bytes
  }
  EXPECT_FALSE(psx_read_image_file((tmp / "big.png").c_str(), &bytes));
  EXPECT_FALSE(psx_read_image_file((tmp / "missing.png").c_str(), &bytes));
  // The first read left three bytes in the vector. Finding it empty shows that a failed read does
  // not leave the old picture behind for the caller.
  EXPECT_TRUE(bytes.empty());
  PsxRgbaImage img;
  EXPECT_FALSE(psx_decode_rgba(std::vector<uint8_t>{1, 2, 3}, &img));
}

// ---- PNG writer --------------------------------------------------------------

struct Png {
  std::vector<uint8_t> bytes;
  // Payload of the IDAT chunk without its length, type and CRC, which makes it a complete zlib
  // stream.
  std::vector<uint8_t> idat;
};

Png write_png(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, const fs::path& path) {
  EXPECT_EQ(png_write_rgb_file(path.c_str(), rgb.data(), w, h), 1);
  Png p;
  p.bytes = tw_test::read_file(path);
  // Skips the 8-byte PNG signature. A chunk is a 4-byte big-endian length, a 4-byte type, the data
  // and a 4-byte CRC, so one without data takes 12 bytes and the walk moves on by 12 + len.
  size_t at = 8;
  while (at + 12 <= p.bytes.size()) {
    uint32_t len = uint32_t(p.bytes[at]) << 24 | uint32_t(p.bytes[at + 1]) << 16 |
                   uint32_t(p.bytes[at + 2]) << 8 | p.bytes[at + 3];
    // assign replaces what was there, so the helper relies on the writer putting the whole stream
    // into a single IDAT chunk.
    if (std::memcmp(&p.bytes[at + 4], "IDAT", 4) == 0)
      p.idat.assign(p.bytes.begin() + long(at) + 8, p.bytes.begin() + long(at + 8 + len));
    at += 12 + len;
  }
  return p;
}

// Stored block lengths of a zlib stream of stored blocks.
std::vector<uint16_t> stored_blocks(const std::vector<uint8_t>& z) {
  std::vector<uint16_t> lens;
  // Starts after the 2-byte zlib header. Stored blocks begin on a byte boundary, so each has a
  // 5-byte header: a flag byte, then the length and its complement, both little-endian.
  size_t at = 2;
  while (at + 5 <= z.size()) {
    uint16_t len = uint16_t(z[at + 1] | z[at + 2] << 8);
    uint16_t nlen = uint16_t(z[at + 3] | z[at + 4] << 8);
    // Deflate stores the length a second time with its bits inverted. A mismatch means the walk
    // has lost its place or the writer has put out a bad header.
    EXPECT_EQ(uint16_t(~len), nlen);
    lens.push_back(len);
    // Bit 0 marks the final block. Stopping there matters because the 4-byte checksum that follows
    // would otherwise be read as the start of another block.
    bool last = z[at] & 1;
    at += 5 + len;
    if (last) break;
  }
  return lens;
}

TEST(PngWriter, OnePixelIsOneStoredBlockOfFourBytes) {
  TempDir tmp;
  Png p = write_png({0x12, 0x34, 0x56}, 1, 1, tmp / "one.png");
  ASSERT_GE(p.idat.size(), 2u);
  // These two bytes are the zlib header: deflate with a 32 KiB window, no preset dictionary and
  // the lowest compression level.
  EXPECT_EQ(p.idat[0], 0x78);
  EXPECT_EQ(p.idat[1], 0x01);
  EXPECT_EQ(stored_blocks(p.idat), std::vector<uint16_t>{4});
  // Two header bytes, five for the block header, four of data (one filter byte and one RGB pixel)
  // and four of Adler-32 make 15.
  EXPECT_EQ(p.idat.size(), 2u + 5 + 4 + 4);
  std::vector<uint8_t> raw(4);
  uLongf n = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &n, p.idat.data(), p.idat.size()), Z_OK);
  EXPECT_EQ(raw, (std::vector<uint8_t>{0, 0x12, 0x34, 0x56}));
  if (tw_test::have_program("pngcheck")) {
    EXPECT_EQ(tw_test::run_program({"pngcheck", (tmp / "one.png").string()}), 0);
  }
}

TEST(PngWriter, LargePictureIsSeventeenBlocksAndDecodes) {
  TempDir tmp;
  const uint32_t w = 700, h = 500;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  // A repeating but uneven pattern, so that a row written at the wrong offset does not look like
  // its neighbour. The product alone moves by 2100 * 7 = 14700, or 108 modulo 256, from one row to
  // the next.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 2101);
  Png p = write_png(rgb, w, h, tmp / "big.png");
  std::vector<uint16_t> blocks = stored_blocks(p.idat);
  // A row is 1 + 700 * 3 = 2101 bytes, and 500 rows make 1050500. A stored block holds at most
  // 65535 bytes, so 16 blocks reach only 1048560 and a seventeenth has to carry the rest.
  ASSERT_EQ(blocks.size(), 17u);
  size_t total = 0;
  for (uint16_t b : blocks) total += b;
  EXPECT_EQ(total, 1050500u);
  std::vector<uint8_t> raw(1050500);
  uLongf n = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &n, p.idat.data(), p.idat.size()), Z_OK);
  ASSERT_EQ(n, 1050500u);
  // In the unpacked data a row starts with filter type 0, so its colour bytes are the input
  // unchanged. The source has no such byte, hence the row strides of 2101 and 2100.
  for (uint32_t y = 0; y < h; ++y) {
    ASSERT_EQ(raw[y * (w * 3 + 1)], 0);
    ASSERT_EQ(std::memcmp(&raw[y * (w * 3 + 1) + 1], &rgb[y * w * 3], w * 3), 0) << y;
  }
  if (tw_test::have_program("pngcheck")) {
    EXPECT_EQ(tw_test::run_program({"pngcheck", (tmp / "big.png").string()}), 0);
  }
}

TEST(PngWriter, WriteOrCloseFailureIsReported) {
  std::vector<uint8_t> rgb(64 * 64 * 3, 0x80);
  // /dev/full opens normally but fails writes for lack of space. With stdio buffering the error
  // may surface only at a flush or close, so checking the individual writes would not be enough.
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(png_write_rgb(full, rgb.data(), 64, 64), 0);
  // png_write_rgb leaves the stream open even when it fails. Closing it is the caller's job.
  std::fclose(full);
  EXPECT_EQ(png_write_rgb_file("/dev/full", rgb.data(), 64, 64), 0);
  TempDir tmp;
  EXPECT_EQ(png_write_rgb_file((tmp / "no" / "such.png").c_str(), rgb.data(), 64, 64), 0);
  EXPECT_EQ(png_write_rgb_file((tmp / "zero.png").c_str(), rgb.data(), 0, 64), 0);
}

// ---- Rings and the screenshot hand-over --------------------------------------

TEST(PresentRing, WindowOf4096) {
  // The total counts commits over the life of the process, so the checks work from this base and
  // hold even if other tests have committed entries before.
  const uint64_t base = present_ring_total();
  for (int i = 0; i < 5000; ++i) present_ring_commit(3, uint16_t(i), 240, uint16_t(i));
  const uint64_t total = present_ring_total();
  EXPECT_EQ(total, base + 5000);
  PresentRingEntry e{};
  // Indexes are absolute and start at 0, so the total itself names an entry that does not exist
  // yet. The readable range runs from total - 4096 to total - 1; its oldest entry is commit 904 of
  // this loop, and the one before has been overwritten.
  EXPECT_EQ(present_ring_get(total, &e), 0);
  ASSERT_EQ(present_ring_get(total - 1, &e), 1);
  EXPECT_EQ(e.width, 4999);
  EXPECT_EQ(e.path, 3);
  EXPECT_EQ(e.fallback, 0);
  ASSERT_EQ(present_ring_get(total - 4096, &e), 1);
  EXPECT_EQ(e.width, 5000 - 4096);
  EXPECT_EQ(present_ring_get(total - 4097, &e), 0);
  EXPECT_EQ(present_ring_get(total - 1, nullptr), 0);
}

TEST(LoadTransitions, OnlyChangesAreRecorded) {
  const uint64_t base = load_transition_total();
  load_transition_note(0, 0, 0, 0);  // no change from the start values
  load_transition_note(1, 0, 0, 0);
  load_transition_note(1, 0, 0, 5);  // run alone is no change
  // Three flags change in one call or another, but this call makes a single entry. Its run of
  // 70000 does not fit 16 bits and is held at 0xFFFF instead of wrapping to 4464.
  load_transition_note(1, 1, 1, 70000);
  // This is the third recorded change. It also returns the recorder to all zeros, the state the
  // first call of the test counts on.
  load_transition_note(0, 0, 0, 0);
  ASSERT_EQ(load_transition_total(), base + 3);
  LoadTransitionEntry e{};
  ASSERT_EQ(load_transition_get(base + 1, &e), 1);
  EXPECT_EQ(e.read, 1);
  EXPECT_EQ(e.load, 1);
  EXPECT_EQ(e.turbo, 1);
  EXPECT_EQ(e.load_run, 0xFFFF);
  EXPECT_EQ(load_transition_get(base + 3, &e), 0);
}

TEST(PresentShot, RequestTakeAndDone) {
  char buf[600];
  EXPECT_EQ(present_shot_request(nullptr), 0);
  EXPECT_EQ(present_shot_request(""), 0);
  // Requests are refused while headless or while g_vk_active is set. Both switches go back at
  // once, because the accepted requests below depend on them.
  g_headless = true;
  EXPECT_EQ(present_shot_request("/tmp/a.png"), 0);
  g_headless = false;
  g_vk_active = 1;
  EXPECT_EQ(present_shot_request("/tmp/a.png"), 0);
  g_vk_active = 0;
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);  // nothing was queued
  EXPECT_EQ(present_shot_request("/tmp/first.png"), 1);
  EXPECT_EQ(present_shot_request("/tmp/second.png"), 1);  // replaces the first
  // A call with no usable buffer must not use up the request: the next proper take still finds the
  // second path.
  EXPECT_EQ(present_shot_take(nullptr, 10), 0);
  EXPECT_EQ(present_shot_take(buf, 0), 0);
  // Eight bytes hold seven characters and the terminator. The cut-off take still consumes the
  // request, so the following one returns 0.
  ASSERT_EQ(present_shot_take(buf, 8), 1);
  EXPECT_STREQ(buf, "/tmp/se");
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
  // The buffer of 600 could hold more than 511 characters, so the limit seen here is that of the
  // stored request and not of the take.
  const std::string long_path(700, 'p');
  ASSERT_EQ(present_shot_request(long_path.c_str()), 1);
  ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
  EXPECT_EQ(std::strlen(buf), 511u);
  const uint32_t seq = present_shot_seq();
  // Any nonzero result is reported as 1, and the sequence number moves on with each finished shot,
  // which lets a waiting caller notice it.
  present_shot_done(7);
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 1);
  present_shot_done(0);
  EXPECT_EQ(present_shot_ok(), 0);
}

// ---- JSON writers ------------------------------------------------------------

TEST(LagJson, SamplesOldestFirst) {
  psx_host_lag_reset();
  char buf[1024];
  EXPECT_EQ(psx_host_lag_json(nullptr, 10), 0);
  EXPECT_EQ(psx_host_lag_json(buf, 0), 0);
  g_video_vsync = 1;
  g_low_latency_input = 1;
  int n = psx_host_lag_json(buf, sizeof buf);
  EXPECT_STREQ(buf, "\"vsync\":1,\"low_latency_input\":1,\"samples\":[]");
  EXPECT_EQ(n, int(std::strlen(buf)));
  // 65 samples written: the ring holds the newest 64.
  for (int i = 0; i < 65; ++i) {
    // The ring is filled directly, moving head and count as a circular buffer needs: head wraps
    // and count stops at the ring size. Sample 0 is overwritten by sample 64, so the output starts
    // with sample 1 (frame 101, mask 0x4000 >> 1 = 0x2000) and ends with sample 64 (frame 164,
    // mask 0x4000). A time difference of 33366 prints as 33.37 ms.
    s_lag_ring[s_lag_head] = HostLagSample{uint64_t(100 + i), uint64_t(102 + i), 1000.0 * i,
                                           1000.0 * i + 33366.0, uint16_t(0x4000 >> (i % 2))};
    s_lag_head = (s_lag_head + 1) % HOST_LAG_RING_SIZE;
    if (s_lag_count < HOST_LAG_RING_SIZE) ++s_lag_count;
  }
  static char big[16384];
  psx_host_lag_json(big, sizeof big);
  const std::string text = big;
  EXPECT_EQ(text.rfind("\"vsync\":1,\"low_latency_input\":1,\"samples\":[{\"press_frame\":101,"
                       "\"swap_frame\":103,\"frames\":2,\"ms\":33.37,\"mask\":\"0x2000\"},",
                       0),
            0u);
  EXPECT_NE(text.find("{\"press_frame\":164,\"swap_frame\":166,\"frames\":2,\"ms\":33.37,"
                      "\"mask\":\"0x4000\"}]"),
            std::string::npos);
  // A small buffer stops while fewer than 160 bytes remain.
  n = psx_host_lag_json(buf, 300);
  // Running out of room drops samples but still closes the list, so the text stays well formed.
  EXPECT_EQ(std::string(buf).back(), ']');
  EXPECT_LT(n, 300);
  g_video_vsync = 0;
  psx_host_lag_reset();
  EXPECT_EQ(s_lag_prev_host, 0xFFFF);
}

TEST(StackProfile, SamplesEvery128FramesAtZeroKb) {
  char buf[256];
  // 384 frames hold three multiples of 128. The exact count of 3 needs a process in which nothing
  // has been sampled before, since the test makes no reset.
  for (uint64_t f = 1; f <= 384; ++f) stack_profile_sample(f);
  stack_profile_json(buf, sizeof buf);
  EXPECT_STREQ(buf,
               "{\"now\":{\"f\":384,\"kb\":0},\"max_kb\":0,\"stride\":128,\"count\":3,\"samples\":["
               "{\"f\":128,\"kb\":0},{\"f\":256,\"kb\":0},{\"f\":384,\"kb\":0}]}");
  // Sampling goes on to the 600th multiple of 128, but 512 samples are kept. The first 88 drop
  // out, so the oldest left is number 89, at frame 89 * 128 = 11392.
  for (uint64_t f = 385; f <= 128 * 600; ++f) stack_profile_sample(f);
  static char big[32768];
  int n = stack_profile_json(big, sizeof big);
  const std::string text(big, size_t(n));
  EXPECT_NE(text.find("\"count\":512,"), std::string::npos);
  EXPECT_NE(text.find("\"samples\":[{\"f\":11392,\"kb\":0},"), std::string::npos);  // 89 x 128
  EXPECT_EQ(text.substr(text.size() - 20), "{\"f\":76800,\"kb\":0}]}");
}

// ---- Picture filters ---------------------------------------------------------

std::vector<uint32_t> picture(uint32_t colour, size_t n = 320 * 240) {
  // The top byte is set to 0xFF so the pictures are opaque, as the filters' results are expected
  // to be.
  return std::vector<uint32_t>(n, 0xFF000000u | colour);
}

TEST(Smooth60, SceneCutAfterARepeatIsNotBlended) {
  g_smooth_60fps = 1;
  smooth_60_reset();
  auto a = picture(0x101010), a2 = picture(0x101010), cut = picture(0xF0F0F0);
  smooth_60_present(a.data(), 320, 240, 1);
  // The same picture twice is the repeat of the test's name. The picture after it is where a blend
  // could happen, and the jump from 0x10 to 0xF0 must count as a cut and come out unchanged.
  smooth_60_present(a2.data(), 320, 240, 1);
  smooth_60_present(cut.data(), 320, 240, 1);
  EXPECT_EQ(cut[0], 0xFFF0F0F0u);
  // Not allowed (a hardware present, a 24-bit or pinned picture) resets the
  // store, so no blend follows.
  auto b = picture(0x202020), b2 = picture(0x202020), c = picture(0x303030);
  smooth_60_present(b.data(), 320, 240, 1);
  smooth_60_present(b2.data(), 320, 240, 1);
  smooth_60_present(nullptr, 0, 0, 0);
  // The step from 0x20 to 0x30 is far smaller than the cut above, so it is the reset in the call
  // before that has to keep this picture unblended.
  smooth_60_present(c.data(), 320, 240, 1);
  EXPECT_EQ(c[0], 0xFF303030u);
  g_smooth_60fps = 0;
}

// The calls depend on one another through the picture the filter keeps. 0x20 and 0x40 average to
// 0x30, and 0x40 and 0x60 to 0x50; had the filter kept its blended result 0x30, the third would be
// 0x48.
TEST(PresentedFrameBlend, EachPictureMixedWithThePrevious) {
  auto first = picture(0x202020), second = picture(0x404040), third = picture(0x606060);
  sw_frame_blend(first.data(), int(first.size()));
  EXPECT_EQ(first[0], 0xFF202020u);  // first of its size: unblended
  sw_frame_blend(second.data(), int(second.size()));
  EXPECT_EQ(second[5], 0xFF303030u);
  sw_frame_blend(third.data(), int(third.size()));
  EXPECT_EQ(third[5], 0xFF505050u);  // mixed with the unblended second
  auto other = picture(0x808080, 256 * 240);
  sw_frame_blend(other.data(), int(other.size()));
  EXPECT_EQ(other[0], 0xFF808080u);  // a new size restarts
  // One pixel more than 640 * 512 = 327680. The picture must come back as it went in.
  auto huge = picture(0x808080, 640 * 512 + 1);
  sw_frame_blend(huge.data(), int(huge.size()));
  EXPECT_EQ(huge[0], 0xFF808080u);
}

TEST(Depth24Stage, NothingWrittenBeyondTheCapacity) {
  GpuDisplayInfo info{};
  info.frame_height = 480;
  info.height = 480;
  // Room for 640 * 240 = 153600 pixels, half of what the first call's 480 lines would need. The
  // fill value is neither black nor opaque, so any write shows.
  std::vector<uint32_t> px(640 * 240, 0x12345678u);
  depth24_stage_scanout(&info, px.data(), 640, int64_t(px.size()));
  EXPECT_EQ(px[0], 0x12345678u);  // 640 x 480 does not fit: untouched
  info.frame_height = 240;
  // The frame of 240 lines now fits exactly while the picture itself has no lines. The whole frame
  // must turn opaque black, up to the last pixel of the buffer.
  info.height = 0;
  depth24_stage_scanout(&info, px.data(), 640, int64_t(px.size()));
  EXPECT_EQ(px[0], 0xFF000000u);
  EXPECT_EQ(px.back(), 0xFF000000u);
}

}  // namespace
