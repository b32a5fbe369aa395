// The product executable for the demo disc, built through the code
// generator's road (generate, then the product linked with the stand-in):
// it boots the disc headless through the bundled boot ROM with the recorded
// picture and sound, the demo's save lands in the card file, and a product
// made for one BIOS image refuses any other with its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "launcher/model/launcher_ng_capi.h"
#include "mods/mod_runtime.h"
#include "mods/mod_feature_rules.h"
#include "mods/mod_packages.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

// Runs products from a program folder of their own: a link to the binary,
// so the folder the product searches for bios/openbios.bin is prog.
class Product : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(prog_);
    for (const char* v : {"PSX_PORTABLE", "APPIMAGE", "PSX_HEADLESS", "PSX_NO_LAUNCHER", "PSX_BIOS_HLE",
                          "PSX_LOAD_SLOT", "PSX_REWIND", "TW_PROBE_FRAMES", "TW_PROBE_REPORT", "TW_PROBE_PADS",
                          "TW_PROBE_LOG", "TW_PROBE_SAVES", "TW_PROBE_LEG", "TW_PROBE_PATH", "TW_PROBE_LOAD_AT",
                          "TW_PROBE_POKE", "TW_PROBE_FATAL", "TW_PROBE_REWIND_AT", "PSX_POST_LOAD_PROBE"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("SDL_AUDIODRIVER", "dummy");
    // A child that exits on purpose is not this test's leak subject;
    // crashes and undefined behaviour still fail the run.
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Lays out the program folder: the product and, unless told otherwise,
  // the bundled boot ROM beside it.
  void install(const std::string& product, const Bytes* rom = nullptr) {
    const fs::path link = prog_ / "tarnwheel";
    fs::remove(link);
    fs::create_symlink(kBuild / product, link);
    fs::create_directories(prog_ / "bios");
    write_file(prog_ / "bios/openbios.bin", rom ? *rom : read_file(kBuild / "bios/openbios.bin"));
  }

  int run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(prog_ / "tarnwheel").string(), "--headless", "--game", TW_DEMO_TOML,
                                     "--disc", TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, &out_, prog_);
  }

  bool has(const std::string& text) const { return out_.find(text) != std::string::npos; }

  TempDir dir_;
  fs::path prog_ = dir_ / "prog";
  EnvGuard env_;
  std::string out_;
};

std::string hex8(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

TEST_F(Product, RefusesABiosItWasNotMadeFor) {
  const Bytes rom = read_file(TW_PLAYER_BIOS);
  ASSERT_EQ(rom.size(), 524288u);
  Bytes changed = rom;
  changed[0x1234] ^= 0x01;
  const fs::path other = dir_ / "other.bin", short_file = dir_ / "short.bin";
  write_file(other, changed);
  write_file(short_file, Bytes(rom.begin(), rom.begin() + 1000));

  // Made for the player's BIOS file: another image, or a file of the wrong
  // size, is named with its size and CRC-32 and the images the build takes.
  struct Case {
    fs::path bios;
    uint64_t size;
    uint32_t crc;
  } cases[] = {{other, changed.size(), crc32_compute(changed.data(), changed.size())},
               {short_file, 1000, crc32_compute(rom.data(), 1000)}};
  install("tarnwheel_demo_playerbios");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bios.string());
    EXPECT_EQ(run({"--bios", c.bios.string()}), 1) << out_;
    EXPECT_TRUE(has("BIOS Mismatch: That BIOS (" + std::to_string(c.size) + " bytes, CRC32 " + hex8(c.crc) +
                    ") is not an image this build was compiled from.\n\nThis build accepts: PLAYERBIOS (512 KB)"))
        << out_;
    EXPECT_TRUE(has("tarnwheel: no BIOS selected; exiting.\n")) << out_;
    EXPECT_FALSE(has("tarnwheel runtime: loading BIOS")) << out_;
  }

  // Made for the bundled boot ROM: a changed image beside it is not used.
  install("tarnwheel_demo", &changed);
  EXPECT_EQ(run({}), 1) << out_;
  EXPECT_TRUE(has("Bundled BIOS Missing: This build ships its own BIOS (openbios), but the bundled image is "
                  "missing or does not match."))
      << out_;
  EXPECT_TRUE(has("tarnwheel: no BIOS selected; exiting.\n")) << out_;
}

// --launcher shows the launcher even in a headless run; where its window
// cannot open (no OpenGL on SDL's dummy video driver) the run goes on with
// the settings as they were and writes none.
TEST_F(Product, ALauncherWindowThatCannotOpenLetsTheRunGoOn) {
  install("tarnwheel_demo_probe");
  env_.set("TW_PROBE_FRAMES", "20");
  env_.set("TW_PROBE_REPORT", (dir_ / "report.txt").string());
  env_.set("SDL_VIDEODRIVER", "dummy");
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  ASSERT_EQ(run({"--launcher"}), 0) << out_;
  EXPECT_TRUE(has("[launcher] SDL_CreateWindow failed")) << out_;
  EXPECT_TRUE(has("tarnwheel runtime: executing from PC=0xBFC00000\n")) << out_;
  EXPECT_FALSE(has("launcher closed")) << out_;
  EXPECT_FALSE(fs::exists(prog_ / "settings.toml"));
}

// The report of the probe build: key=value lines.
std::map<std::string, std::string> read_report(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_text(p));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

uint32_t hex(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

// Values recorded from a reviewed run of the product (the picture checked by
// eye from the report's .ppm: the cube, the ball, the MDEC picture, the
// floor and the four status lines; the sound from the SPU frames the host
// audio pump rendered).
constexpr int kFrames = 150;
constexpr uint32_t kProductVramCrc = 0x649e5e1bu;
constexpr uint32_t kProductSpuCrc = 0xad28aebau;

TEST_F(Product, BootsTheDemoDiscThroughTheBootRom) {
  install("tarnwheel_demo_probe");
  const fs::path report = dir_ / "report.txt";
  env_.set("TW_PROBE_FRAMES", std::to_string(kFrames));
  env_.set("TW_PROBE_REPORT", report.string());
  ASSERT_EQ(run({}), 0) << out_;
  EXPECT_TRUE(has("bios_boot=LLE (real intro)  image=openbios\n")) << out_;
  EXPECT_TRUE(has("tarnwheel runtime: executing from PC=0xBFC00000\n")) << out_;
  EXPECT_TRUE(has("tarnwheel runtime: execution completed")) << out_;

  auto r = read_report(report);
  ASSERT_EQ(r["frames"], std::to_string(kFrames)) << read_text(report);
  const std::string tty = read_text(report.string() + ".tty");
  EXPECT_NE(tty.find("boot: entering cdrom:\\TWDM_000.01;1 at 80010000"), std::string::npos) << tty;
  // The demo's status block: magic, frames, x, y, file size, file CRC, MDEC
  // words, pad, stage, errors, card.
  EXPECT_EQ(hex(r["status0"]), 0x4D445754u);
  EXPECT_EQ(hex(r["status8"]), 6u) << "every stage of the demo ran";
  EXPECT_EQ(hex(r["status9"]), 0u) << "no errors";
  EXPECT_GE(hex(r["status1"]), 60u);
  EXPECT_EQ(hex(r["status6"]), 1024u) << "the MDEC picture was decoded";
  const Bytes level = read_file(std::string(TW_DEMO_DIR) + "/root/DATA/LEVEL.DAT");
  EXPECT_EQ(hex(r["status4"]), level.size());
  EXPECT_EQ(hex(r["status5"]), crc32_compute(level.data(), level.size())) << "the file read from the disc";

  // Sound was rendered in step with guest time (735 frames of 44.1 kHz a
  // video frame) and was not silence.
  EXPECT_GT(std::stoull(r["spu_frames"]), uint64_t(kFrames - 10) * 735);
  EXPECT_GT(std::stoull(r["spu_energy"]), 0u);
  EXPECT_EQ(hex(r["vram_crc"]), kProductVramCrc) << "picture in " << report << ".ppm";
  EXPECT_EQ(hex(r["spu_crc"]), kProductSpuCrc);

  // The save the demo wrote, in the card file of the save folder.
  EXPECT_EQ(hex(r["status10"]), uint32_t('G'));
  // Every frame ticked autocapture, which waits for the launcher to switch
  // capture on; the frame body polls the "gcc" code provider.
  EXPECT_EQ(r["autocapture_gate"], "disabled");
  EXPECT_EQ(r["code_provider"], "gcc");
  const Bytes card = read_file(dir_ / "saves/card1.mcd");
  ASSERT_EQ(card.size(), 131072u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data() + 64 * 128), 21), "SCTARNWHEEL DEMO SAVE");
  EXPECT_EQ(card[64 * 128 + 64], uint8_t(hex(r["status5"])));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data() + 128 + 10), 16), "BATWDM-00001DEMO");
}

TEST_F(Product, RunsTheSameTwice) {
  install("tarnwheel_demo_probe");
  std::map<std::string, std::string> reports[2];
  for (auto& r : reports) {
    fs::remove_all(dir_ / "saves");
    env_.set("TW_PROBE_FRAMES", "90");
    env_.set("TW_PROBE_REPORT", (dir_ / "r.txt").string());
    ASSERT_EQ(run({}), 0) << out_;
    r = read_report(dir_ / "r.txt");
  }
  EXPECT_EQ(reports[0]["vram_crc"], reports[1]["vram_crc"]);
  EXPECT_EQ(reports[0]["spu_crc"], reports[1]["spu_crc"]);
  EXPECT_EQ(reports[0]["cycles"], reports[1]["cycles"]);
}

// ---- Savestates in the running product

// One save point of the probe's log (tests/standin/product/probe.cpp).
struct SavePointLog {
  long request_frame = -1, saved_frame = -1, loaded_frame = -1;
  std::map<std::string, std::string> context;  // exc, depth, pc, kernel, cd, dma, mdec
  std::string at_save, at_load;
  std::vector<std::string> after_save, after_load;
};

std::map<int, SavePointLog> read_probe_log(const fs::path& p, std::vector<std::string>* errors) {
  std::map<int, SavePointLog> out;
  std::istringstream lines(read_text(p));
  std::string line;
  int at_count[64] = {};
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string kind;
    int k = 0;
    w >> kind >> k;
    if (kind == "error") {
      errors->push_back(line);
      continue;
    }
    if (k < 0 || k >= 64) continue;
    SavePointLog& e = out[k];
    std::string rest;
    std::getline(w, rest);
    auto field = [&](const std::string& name) {
      const size_t at = rest.find(" " + name + "=");
      if (at == std::string::npos) return std::string();
      const size_t from = at + name.size() + 2;
      return rest.substr(from, rest.find(' ', from) - from);
    };
    if (kind == "request") {
      e.request_frame = std::stol(field("frame"));
      for (const char* f : {"exc", "depth", "pc", "kernel", "cd", "dma", "mdec"}) e.context[f] = field(f);
    } else if (kind == "saved") {
      e.saved_frame = std::stol(field("frame"));
    } else if (kind == "loaded") {
      e.loaded_frame = std::stol(field("frame"));
    } else if (kind == "at") {
      (at_count[k]++ == 0 ? e.at_save : e.at_load) = rest;
    } else if (kind == "S" || kind == "L") {
      std::istringstream r(rest);
      int i = 0;
      r >> i;
      std::string digest;
      std::getline(r, digest);
      (kind == "S" ? e.after_save : e.after_load).push_back(digest);
    }
  }
  return out;
}

const char* const kDigestParts[] = {"ram", "scratchpad", "vram", "spu_ram", "cpu", "interrupts", "timers",
                                    "cycles", "gpu", "spu", "cdrom", "dma", "sio", "mdec", "pads", "icache",
                                    "dirty_ram"};

// The parts two digests disagree on.
std::string differing_parts(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string out, u, v;
  for (const char* name : kDigestParts) {
    x >> u;
    y >> v;
    if (u != v) out += std::string(out.empty() ? "" : ",") + name;
  }
  return out;
}

// Save points over the demo's first minute: probe frame, cycles after its
// vblank and what the request must meet (tests/standin/product/probe.cpp):
// during the boot ROM's disc reads (kernel code), the demo's MDEC decode,
// its file reads through kernel calls, its DMA transfers, the vblank
// handler's run, and the frame loop's drawing and sound. A point whose frame
// has passed follows the one before at once.
const char* const kSavePoints =
    "3,0r,8+150000r,0m,0r,0+200000r,0+100000k,0d,0h,0+300000h,0+50000d,0+400000,0h,100+2000,150+450000h,"
    "300d,400+100000h,900+520000,1500+70000h,2200+300000d,3000+15000h,3550+200000";

class ProductSaves : public Product {
 protected:
  // Runs the probe build with the save-point script over the path given
  // and checks every point: served within a frame, the machine right after
  // the load equal to the machine saved, and every frame after it equal.
  void run_points(const std::string& path, const std::string& points, int leg, int frames) {
    install("tarnwheel_demo_probe");
    const fs::path log = dir_ / ("probe-" + path + ".log");
    env_.set("TW_PROBE_PADS", "1");
    env_.set("TW_PROBE_LOG", log.string());
    env_.set("TW_PROBE_SAVES", points);
    env_.set("TW_PROBE_LEG", std::to_string(leg));
    env_.set("TW_PROBE_PATH", path);
    env_.set("TW_PROBE_FRAMES", std::to_string(frames));
    env_.set("TW_PROBE_REPORT", (dir_ / "report.txt").string());
    ASSERT_EQ(run({}), 0) << out_;
    std::vector<std::string> errors;
    points_ = read_probe_log(log, &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const size_t wanted = size_t(std::count(points.begin(), points.end(), ',') + 1);
    ASSERT_EQ(points_.size(), wanted) << read_text(log);
    for (const auto& [k, e] : points_) {
      SCOPED_TRACE("save point " + std::to_string(k) + " requested at frame " + std::to_string(e.request_frame));
      ASSERT_GE(e.saved_frame, 0) << "never saved";
      EXPECT_LE(e.saved_frame - e.request_frame, 1) << "served within a frame of the request";
      ASSERT_GE(e.loaded_frame, 0) << "never loaded";
      EXPECT_EQ(differing_parts(e.at_save, e.at_load), "") << "right after the load";
      ASSERT_EQ(e.after_save.size(), size_t(leg));
      ASSERT_EQ(e.after_load.size(), size_t(leg));
      for (int i = 0; i < leg; ++i)
        EXPECT_EQ(differing_parts(e.after_save[i], e.after_load[i]), "") << i + 1 << " frames after";
      EXPECT_NE(e.after_save.front(), e.after_save.back()) << "the machine ran on";
    }
  }

  // How many save points were requested with a context field at value.
  int requested_with(const char* field, const std::string& value) const {
    int n = 0;
    for (const auto& [k, e] : points_) n += e.context.count(field) && e.context.at(field) == value;
    return n;
  }

  std::map<int, SavePointLog> points_;
};

TEST_F(ProductSaves, SlotSavesOverTheFirstMinuteResumeTheSameMachine) {
  run_points("slot", kSavePoints, 4, 3700);
  EXPECT_GE(points_.size(), 20u);
  // The moments the requests met.
  EXPECT_GE(requested_with("exc", "1"), 1) << "inside an exception handler";
  EXPECT_GE(requested_with("kernel", "1"), 1) << "inside a kernel call";
  EXPECT_GE(requested_with("cd", "1"), 1) << "during a disc read";
  EXPECT_GE(requested_with("dma", "1"), 1) << "while a DMA channel is busy";
  EXPECT_GE(requested_with("mdec", "1"), 1) << "while the MDEC decodes";
  // The player's lines: each save and load said so, and no save deferred.
  EXPECT_FALSE(has("deferring")) << out_;
  EXPECT_FALSE(has("SAVE FAILED")) << out_;
  size_t saved = 0, loaded = 0;
  for (size_t at = 0; (at = out_.find("savestate: SAVED slot 0 @ pc=0x", at)) != std::string::npos; ++at) ++saved;
  for (size_t at = 0; (at = out_.find("savestate: LOADED slot 0 -> resuming pc=0x", at)) != std::string::npos; ++at)
    ++loaded;
  EXPECT_EQ(saved, points_.size());
  EXPECT_EQ(loaded, points_.size());
  // The thumbnail beside the slot file.
  const fs::path folder = dir_ / "saves" / "openbios";
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(folder)) names.insert(f.path().filename().string());
  EXPECT_TRUE(names.count("state_80010000_slot00.pst")) << folder;
  ASSERT_TRUE(names.count("state_80010000_slot00.thumb")) << folder;
  EXPECT_EQ(fs::file_size(folder / "state_80010000_slot00.thumb"), 12u + 128 * 96 * 4);
}

TEST_F(ProductSaves, InMemorySnapshotsOverTheFirstMinuteResumeTheSameMachine) {
  run_points("raw", kSavePoints, 4, 3700);
  EXPECT_GE(points_.size(), 20u);
}

// A slot written by one run of the product is loaded by the next: the
// machine right after the load is the one saved, and it plays on as the
// first run did.
TEST_F(ProductSaves, ASlotFromAnEarlierRunResumesAfterARestart) {
  run_points("slot", "240+200000", 10, 270);
  ASSERT_EQ(points_.size(), 1u);
  const SavePointLog first = points_.at(0);

  const fs::path log = dir_ / "restart.log";
  env_.unset("TW_PROBE_SAVES");
  env_.set("TW_PROBE_LOG", log.string());
  env_.set("TW_PROBE_LOAD_AT", "30");
  env_.set("TW_PROBE_FRAMES", "60");
  ASSERT_EQ(run({}), 0) << out_;
  std::vector<std::string> errors;
  const auto second = read_probe_log(log, &errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(second.count(0), 1u) << read_text(log);
  const SavePointLog& e = second.at(0);
  EXPECT_TRUE(has("savestate: LOADED slot 0 -> resuming pc=0x")) << out_;
  EXPECT_EQ(differing_parts(e.at_save, first.at_save), "") << "the machine right after the load";
  ASSERT_EQ(e.after_load.size(), first.after_save.size());
  for (size_t i = 0; i < first.after_save.size(); ++i)
    EXPECT_EQ(differing_parts(e.after_load[i], first.after_save[i]), "") << i + 1 << " frames after";
}

// Asked for, the post-load probe follows a slot load in the product: armed
// by the load, a line for each of the first 32 vblanks, then every 15th, and
// the last of its 300 with the closing line. The demo draws every frame but
// while it reads a code overlay from the disc: those stalls are reported,
// each with the lines of the vblanks it spanned.
TEST_F(ProductSaves, PostLoadProbeFollowsASlotLoad) {
  run_points("slot", "120", 2, 130);
  ASSERT_EQ(points_.size(), 1u);
  env_.unset("TW_PROBE_SAVES");
  env_.set("TW_PROBE_LOG", (dir_ / "probe.log").string());
  env_.set("TW_PROBE_LOAD_AT", "20");
  env_.set("TW_PROBE_FRAMES", "340");
  env_.set("PSX_POST_LOAD_PROBE", "1");
  ASSERT_EQ(run({}), 0) << out_;
  ASSERT_TRUE(has("savestate: LOADED slot 0 -> resuming pc=0x")) << out_;
  EXPECT_TRUE(has("savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n"))
      << out_;
  std::set<int> stalled;
  int stalls = 0;
  for (size_t at = out_.find("post_load_probe STALL_END at #"); at != std::string::npos;
       at = out_.find("post_load_probe STALL_END at #", at + 1)) {
    int end = 0, vblanks = 0;
    ASSERT_EQ(std::sscanf(out_.c_str() + at, "post_load_probe STALL_END at #%d after %d vblanks", &end, &vblanks), 2);
    // The first read also looks both files up on the disc.
    EXPECT_LE(vblanks, 24) << "a stall longer than an overlay read";
    for (int i = end - vblanks; i < end; ++i) stalled.insert(i);
    ++stalls;
  }
  EXPECT_LE(stalls, 5) << "one stall per overlay read at most";
  std::string missing, extra;
  for (int i = 1; i <= 310; ++i) {
    const bool want = i <= 32 || (i <= 300 && i % 15 == 0) || stalled.count(i);
    if (has("post_load_probe #" + std::to_string(i) + ": live=0x") != want)
      (want ? missing : extra) += " " + std::to_string(i);
  }
  EXPECT_EQ(missing, "") << out_;
  EXPECT_EQ(extra, "") << out_;
  EXPECT_TRUE(has("post_load_probe DONE: n=300 ")) << out_;
}

// Mods on the demo disc: a package installed in the program folder's mods
// root, selected through the manager and its state file, changes the bytes
// the demo reads of DATA/LEVEL.DAT.
class ProductMods : public Product {
 protected:
  void SetUp() override {
    Product::SetUp();
    level_ = read_file(std::string(TW_DEMO_DIR) + "/root/DATA/LEVEL.DAT");
    ASSERT_GT(level_.size(), 200u);
    // Where the file lies on the disc: its bytes in the user data of the
    // BIN's Form 1 sectors.
    std::string sheet = read_text(TW_DEMO_CUE);
    const size_t q = sheet.find('"');
    bin_ = fs::path(TW_DEMO_CUE).parent_path() / sheet.substr(q + 1, sheet.find('"', q + 1) - q - 1);
    const Bytes raw = read_file(bin_);
    Bytes user;
    for (size_t at = 0; at + 2352 <= raw.size(); at += 2352) user.insert(user.end(), raw.begin() + at + 24, raw.begin() + at + 2072);
    const auto it = std::search(user.begin(), user.end(), level_.begin(), level_.end());
    ASSERT_NE(it, user.end());
    user_offset_ = uint64_t(it - user.begin());
    ASSERT_EQ(user_offset_ % 2048, 0u);
    std::string out;
    ASSERT_EQ(run_program({"sha256sum", bin_.string()}, &out), 0);
    disc_sha_ = out.substr(0, 64);
    install("tarnwheel_demo_probe");
    env_.set("TW_PROBE_FRAMES", "150");
    env_.set("TW_PROBE_REPORT", (dir_ / "report.txt").string());
  }

  // Installs the package with the given tables and selects its feature.
  void install_mod(const std::string& tables, const Bytes& head = {}) {
    const fs::path pkg = prog_ / "mods" / "installed" / "level-mod" / "1.0.0";
    fs::create_directories(pkg);
    if (!head.empty()) write_file(pkg / "head.bin", head);
    write_text(pkg / "manifest.toml",
               "format_version = 6\nid = \"level-mod\"\nversion = \"1.0.0\"\nname = \"Level\"\n"
               "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc_sha_ + "\"\n"
               "[[feature]]\nid = \"lvl\"\nname = \"Level\"\n" + tables);
    TarnwheelV4::ModPackageManager manager(prog_ / "mods");
    std::string error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.ignored_manifests.empty()) << manager.ignored_manifests.front();
    ASSERT_TRUE(manager.set_feature_enabled("level-mod", "lvl", true, &error)) << error;
    ASSERT_TRUE(manager.save_state(&error)) << error;
  }

  std::string hex_of(const uint8_t* p, size_t n) { return TarnwheelV4::hex_bytes(Bytes(p, p + n)); }
  uint64_t raw_offset(uint64_t within_file) const {
    const uint64_t u = user_offset_ + within_file;
    return (u / 2048) * 2352 + 24 + u % 2048;
  }
  std::string crc_line(const Bytes& file) {
    char line[96];
    std::snprintf(line, sizeof line, "demo: LEVEL.DAT %d bytes, crc %x\n", int(file.size()),
                  crc32_compute(file.data(), file.size()));
    return line;
  }

  Bytes level_;
  fs::path bin_;
  uint64_t user_offset_ = 0;
  std::string disc_sha_;
};

TEST_F(ProductMods, AnOverlayAndARawWriteReachTheFileTheDemoReads) {
  const Bytes head = {'P', 'A', 'T', 'C', 'H', 'E', 'D', '-', 'B', 'Y', '-', 'M', 'O', 'D', 'S', '!'};
  const uint8_t stock = level_[150];
  install_mod("[[overlay]]\nfeature = \"lvl\"\ntarget = \"disc_user\"\noffset = " + std::to_string(user_offset_ + 4) +
                  "\nfile = \"head.bin\"\nsha256 = \"" + TarnwheelV4::fingerprint_text(std::string(head.begin(), head.end())) +
                  "\"\nexpected_sha256 = \"" + TarnwheelV4::fingerprint_text(std::string(level_.begin() + 4, level_.begin() + 20)) +
                  "\"\n[[patch]]\nfeature = \"lvl\"\ntarget = \"disc_raw\"\noffset = " + std::to_string(raw_offset(150)) +
                  "\nexpected = \"" + hex_of(&stock, 1) + "\"\nreplace = \"" + hex_of(std::vector<uint8_t>{uint8_t(stock ^ 0x5A)}.data(), 1) + "\"\n",
              head);
  Bytes patched = level_;
  std::copy(head.begin(), head.end(), patched.begin() + 4);
  patched[150] ^= 0x5A;
  ASSERT_EQ(run({}), 0) << out_;
  auto r = read_report(dir_ / "report.txt");
  EXPECT_EQ(hex(r["status4"]), patched.size());
  EXPECT_EQ(hex(r["status5"]), crc32_compute(patched.data(), patched.size())) << out_;
  EXPECT_EQ(hex(r["status9"]), 0u) << "no errors";
  const std::string tty = read_text(dir_ / "report.txt.tty");
  EXPECT_NE(tty.find(crc_line(patched)), std::string::npos) << tty;
}

TEST_F(ProductMods, AWriteWhoseGuardFailsLeavesTheStockFile) {
  const uint8_t stock = level_[150];
  install_mod("[[patch]]\nfeature = \"lvl\"\ntarget = \"disc_raw\"\noffset = " + std::to_string(raw_offset(150)) +
              "\nexpected = \"" + hex_of(std::vector<uint8_t>{uint8_t(stock ^ 1)}.data(), 1) + "\"\nreplace = \"00\"\n");
  ASSERT_EQ(run({}), 0) << out_;
  EXPECT_TRUE(has("tarnwheel: disc mod plan ")) << out_;
  EXPECT_TRUE(has(" (expected-byte guard failed; disc overlay disabled)\n")) << out_;
  auto r = read_report(dir_ / "report.txt");
  EXPECT_EQ(hex(r["status5"]), crc32_compute(level_.data(), level_.size()));
  EXPECT_NE(read_text(dir_ / "report.txt.tty").find(crc_line(level_)), std::string::npos);
}

TEST_F(ProductMods, APlanThatCannotCommitStopsTheLaunch) {
  const Bytes head(16, 'x');
  install_mod("[[overlay]]\nfeature = \"lvl\"\ntarget = \"disc_user\"\noffset = " + std::to_string(user_offset_) +
                  "\nfile = \"head.bin\"\nsha256 = \"" + TarnwheelV4::fingerprint_text(std::string(16, 'x')) +
                  "\"\nexpected_sha256 = \"" + std::string(64, '0') + "\"\n",
              head);
  EXPECT_EQ(run({}), 1) << out_;
  EXPECT_TRUE(has("tarnwheel: cannot launch with selected mods: level-mod/lvl: stock overlay range checksum failed\n"))
      << out_;
}

TEST_F(ProductMods, ALegacyDerivedDiscIsBuiltOnceAndBooted) {
  if (!have_program("xdelta3")) GTEST_SKIP() << "xdelta3 not installed";
  const std::string head = "DERIVED-DISC-MOD";
  Bytes changed = read_file(bin_);
  Bytes patched = level_;
  for (size_t k = 0; k < head.size(); ++k) {
    changed[raw_offset(4 + k)] = uint8_t(head[k]);
    patched[4 + k] = uint8_t(head[k]);
  }
  write_file(dir_ / "changed.bin", changed);
  const fs::path pkg = prog_ / "mods" / "installed" / "old-mod" / "1.0.0";
  fs::create_directories(pkg);
  std::string out;
  ASSERT_EQ(run_program({"xdelta3", "-e", "-f", "-s", bin_.string(), (dir_ / "changed.bin").string(),
                         (pkg / "p.vcdiff").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"sha256sum", (pkg / "p.vcdiff").string(), (dir_ / "changed.bin").string()}, &out), 0);
  const std::string patch_sha = out.substr(0, 64), out_sha = out.substr(out.find('\n') + 1, 64);
  write_text(pkg / "manifest.toml",
             "format_version = 6\nid = \"old-mod\"\nversion = \"1.0.0\"\nname = \"Old\"\n"
             "[[target]]\ngame_id = \"*\"\n[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + patch_sha +
                 "\"\noutput_size = " + std::to_string(changed.size()) + "\noutput_sha256 = \"" + out_sha + "\"\n");
  {
    TarnwheelV4::ModPackageManager manager(prog_ / "mods");
    std::string error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.set_enabled("old-mod", true, &error)) << error;
    ASSERT_TRUE(manager.save_state(&error)) << error;
  }
  env_.set("TARNWHEEL_XDELTA3", "/usr/bin/xdelta3");
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first run" : "second run");
    ASSERT_EQ(run({}), 0) << out_;
    EXPECT_EQ(has("tarnwheel: building derived disc for old-mod...\n"), first) << out_;
    EXPECT_EQ(has("tarnwheel: cached derived disc " + (prog_ / "mods" / "cache").string()), first) << out_;
    EXPECT_TRUE(has("; mounting private mod cache " + (prog_ / "mods" / "cache").string())) << out_;
    auto r = read_report(dir_ / "report.txt");
    EXPECT_EQ(hex(r["status5"]), crc32_compute(patched.data(), patched.size()));
    EXPECT_NE(read_text(dir_ / "report.txt.tty").find(crc_line(patched)), std::string::npos);
  }
}

#endif

}  // namespace

// Where a text lies in the demo's RAM: found in the bytes of the ELF's
// loaded segments, at that segment's address.
uint32_t demo_text_address(const std::string& text) {
  const Bytes elf = read_file(std::string(TW_DEMO_DIR) + "/demo.elf");
  auto u32 = [&](size_t at) {
    return at + 4 <= elf.size() ? uint32_t(elf[at]) | uint32_t(elf[at + 1]) << 8 | uint32_t(elf[at + 2]) << 16 |
                                      uint32_t(elf[at + 3]) << 24
                                : 0u;
  };
  auto u16 = [&](size_t at) { return at + 2 <= elf.size() ? uint32_t(elf[at]) | uint32_t(elf[at + 1]) << 8 : 0u; };
  const uint32_t phoff = u32(28), phentsize = u16(42), phnum = u16(44);
  for (uint32_t i = 0; i < phnum; ++i) {
    const size_t ph = phoff + size_t(i) * phentsize;
    if (u32(ph) != 1) continue;  // PT_LOAD
    const uint32_t offset = u32(ph + 4), vaddr = u32(ph + 8), filesz = u32(ph + 16);
    if (size_t(offset) + filesz > elf.size()) continue;
    const auto begin = elf.begin() + offset, end = begin + filesz;
    const auto it = std::search(begin, end, text.begin(), text.end());
    if (it != end) return vaddr + uint32_t(it - begin);
  }
  return 0;
}

// From a ZIP to a changed demo: the archive (made by Python's zipfile) is
// installed and its feature selected; the product applies the guest-memory
// write when the demo's entry point is entered, and the demo prints the
// changed text.
TEST_F(ProductMods, AZippedMemoryWriteChangesTheRunningDemo) {
  const uint32_t start = demo_text_address("demo: start\n");
  ASSERT_NE(start, 0u);
  struct Case {
    const char* name;
    const char* expected;
    bool applied;
  } cases[] = {{"guard matches", "64656d6f", true}, {"guard differs", "64656d70", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prog_ / "mods");
    const fs::path src = dir_ / "zip-src";
    fs::remove_all(src);
    fs::create_directories(src);
    write_text(src / "manifest.toml",
               "format_version = 6\nid = \"text-mod\"\nversion = \"1.0.0\"\nname = \"Text\"\n"
               "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc_sha_ + "\"\n"
               "[[feature]]\nid = \"txt\"\nname = \"Text\"\n"
               "[[patch]]\nfeature = \"txt\"\ntarget = \"main_exe\"\naddress = " + std::to_string(start) +
               "\nexpected = \"" + c.expected + "\"\nreplace = \"6d6f6473\"\n");
    const fs::path zip = dir_ / "text-mod.zip";
    ASSERT_EQ(run_program({"python3", "-c",
                           "import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    z.write(sys.argv[2], 'manifest.toml')\n",
                           zip.string(), (src / "manifest.toml").string()}),
              0);
    TarnwheelV4::ModPackageManager manager(prog_ / "mods");
    std::string error, id, version;
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.install_archive(zip, &id, &version, &error)) << error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.set_feature_enabled("text-mod", "txt", true, &error)) << error;
    ASSERT_TRUE(manager.save_state(&error)) << error;
    ASSERT_EQ(run({}), 0) << out_;
    const std::string tty = read_text(dir_ / "report.txt.tty");
    if (c.applied) {
      EXPECT_TRUE(has("tarnwheel: applied mod plan ")) << out_;
      EXPECT_NE(tty.find("mods: start\n"), std::string::npos) << tty;
      EXPECT_EQ(tty.find("demo: start\n"), std::string::npos) << tty;
    } else {
      char line[96];
      std::snprintf(line, sizeof line, " rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                    start + 3);
      EXPECT_TRUE(has(line)) << out_;
      EXPECT_FALSE(has("tarnwheel: applied mod plan ")) << out_;
      EXPECT_NE(tty.find("demo: start\n"), std::string::npos) << tty;
    }
  }
}

// The bytes the demo's ELF loads at a guest address.
Bytes demo_bytes(uint32_t address, size_t n) {
  const Bytes elf = read_file(std::string(TW_DEMO_DIR) + "/demo.elf");
  auto u32 = [&](size_t at) {
    return at + 4 <= elf.size() ? uint32_t(elf[at]) | uint32_t(elf[at + 1]) << 8 | uint32_t(elf[at + 2]) << 16 |
                                      uint32_t(elf[at + 3]) << 24
                                : 0u;
  };
  const uint32_t phoff = u32(28), phentsize = u32(42) & 0xFFFF, phnum = u32(44) & 0xFFFF;
  for (uint32_t i = 0; i < phnum; ++i) {
    const size_t ph = phoff + size_t(i) * phentsize;
    const uint32_t offset = u32(ph + 4), vaddr = u32(ph + 8), filesz = u32(ph + 16);
    if (u32(ph) != 1 || address < vaddr || address + n > uint64_t(vaddr) + filesz) continue;
    const size_t at = offset + (address - vaddr);
    if (at + n <= elf.size()) return Bytes(elf.begin() + at, elf.begin() + at + n);
  }
  return {};
}

// A symbol's address in the demo's ELF, as the cross toolchain's nm lists it.
uint32_t demo_symbol(const std::string& name) {
  std::string out;
  if (run_program({"mipsel-linux-gnu-nm", std::string(TW_DEMO_DIR) + "/demo.elf"}, &out) != 0) return 0;
  std::istringstream lines(out);
  std::string value, kind, symbol;
  while (lines >> value >> kind >> symbol)
    if (symbol == name) return uint32_t(std::stoull(value, nullptr, 16));
  return 0;
}

// Zips every file of a folder with Python's zipfile, names relative to it.
void zip_folder(const fs::path& folder, const fs::path& zip) {
  ASSERT_EQ(run_program({"python3", "-c",
                         "import os, sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    for name in sorted(os.listdir(sys.argv[2])):\n"
                         "        z.write(os.path.join(sys.argv[2], name), name)\n",
                         zip.string(), folder.string()}),
            0);
}

// Pixels of the probe's screenshot within 12 of a colour on each channel.
int pixels_near(const fs::path& ppm, int r, int g, int b) {
  const Bytes img = read_file(ppm);
  size_t at = 0;
  for (int lines = 0; lines < 3 && at < img.size(); ++at)
    if (img[at] == '\n') ++lines;
  int n = 0;
  for (; at + 3 <= img.size(); at += 3)
    n += std::abs(img[at] - r) <= 12 && std::abs(img[at + 1] - g) <= 12 && std::abs(img[at + 2] - b) <= 12;
  return n;
}

// The player's whole road on the demo, through the launcher's provider
// table: two zipped packages installed, their features switched on and an
// option set, committed on the demo's disc, then the product run. The text,
// a colour of the cube's face table and the bytes of LEVEL.DAT change, and
// the fast-loading plugin selects 8x load acceleration.
TEST_F(ProductMods, ZippedPackagesThroughTheProviderChangeTheDemo) {
  const uint32_t start = demo_text_address("demo: start\n"), faces = demo_symbol("face_rgb");
  ASSERT_NE(start, 0u);
  ASSERT_NE(faces, 0u) << "mipsel-linux-gnu-nm finds the face table";
  const Bytes stock_faces = demo_bytes(faces, 96);
  ASSERT_EQ(stock_faces.size(), 96u);
  // Every vertex of every face one colour: 0xBBGGRR = (R 0x80, G 0x40, B 0x10).
  Bytes new_faces;
  for (int i = 0; i < 24; ++i) new_faces.insert(new_faces.end(), {0x80, 0x40, 0x10, 0x00});
  const Bytes head = {'Z', 'I', 'P', 'P', 'E', 'D', '-', 'L', 'E', 'V', 'E', 'L', '-', 'M', 'O', 'D'};

  const fs::path a = dir_ / "pkg-a", b = dir_ / "pkg-b";
  fs::create_directories(a);
  fs::create_directories(b);
  write_file(a / "head.bin", head);
  write_text(a / "manifest.toml",
             "format_version = 6\nid = \"demo-look\"\nversion = \"1.0.0\"\nname = \"Demo look\"\n"
             "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc_sha_ + "\"\n"
             "[[feature]]\nid = \"text\"\nname = \"Text\"\n[[feature]]\nid = \"faces\"\nname = \"Faces\"\n"
             "[[feature]]\nid = \"level\"\nname = \"Level\"\n"
             "[[patch]]\nfeature = \"text\"\ntarget = \"main_exe\"\naddress = " + std::to_string(start) +
             "\nexpected = \"64656d6f\"\nreplace = \"6d6f6473\"\n"
             "[[patch]]\nfeature = \"faces\"\ntarget = \"main_exe\"\naddress = " + std::to_string(faces) +
             "\nexpected = \"" + hex_of(stock_faces.data(), 96) + "\"\nreplace = \"" + hex_of(new_faces.data(), 96) +
             "\"\n[[overlay]]\nfeature = \"level\"\ntarget = \"disc_user\"\noffset = " + std::to_string(user_offset_ + 4) +
             "\nfile = \"head.bin\"\nsha256 = \"" + TarnwheelV4::fingerprint_text(std::string(head.begin(), head.end())) +
             "\"\nexpected_sha256 = \"" +
             TarnwheelV4::fingerprint_text(std::string(level_.begin() + 4, level_.begin() + 20)) + "\"\n");
  write_text(b / "manifest.toml",
             "format_version = 6\nid = \"psx.enhancement.fast-loading\"\nversion = \"1.0.0\"\nname = \"Fast loading\"\n"
             "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"fast-loading\"\nname = \"Fast loading\"\n"
             "[[option]]\nfeature = \"fast-loading\"\nid = \"multiplier\"\nlabel = \"Multiplier\"\ntype = \"integer\"\n"
             "min = 1\nmax = 16\ndefault = 4\n"
             "[[plugin]]\nfeature = \"fast-loading\"\nid = \"psx.fast-loading\"\n");
  zip_folder(a, dir_ / "a.zip");
  zip_folder(b, dir_ / "b.zip");

  // The provider over the runtime initialised as the product does it.
  std::string fingerprint;
  {
    std::string error;
    ASSERT_TRUE(TarnwheelV4::mod_runtime_initialize(prog_ / "mods", "TWDM-00001", 0x80010000u, "", &error)) << error;
    const VantleLauncherCModProvider* p = TarnwheelV4::mod_runtime_launcher_provider();
    ASSERT_EQ(p->install(p->ctx, (dir_ / "a.zip").c_str()), 1) << p->error(p->ctx);
    ASSERT_EQ(p->install(p->ctx, (dir_ / "b.zip").c_str()), 1) << p->error(p->ctx);
    for (const char* f : {"text", "faces", "level"})
      ASSERT_EQ(p->feature_enable(p->ctx, "demo-look", f, 1), 1) << p->error(p->ctx);
    ASSERT_EQ(p->feature_enable(p->ctx, "psx.enhancement.fast-loading", "fast-loading", 1), 1) << p->error(p->ctx);
    ASSERT_EQ(p->feature_set_option(p->ctx, "psx.enhancement.fast-loading", "fast-loading", "multiplier", "8"), 1)
        << p->error(p->ctx);
    ASSERT_EQ(p->commit(p->ctx, TW_DEMO_CUE), 1) << p->error(p->ctx);
    fingerprint = TarnwheelV4::state().committed.fingerprint;
    TarnwheelV4::state() = TarnwheelV4::RuntimeMods();
  }
  ASSERT_EQ(fingerprint.size(), 64u);

  // The shipped demo first, for the picture to compare with.
  const fs::path stock_report = dir_ / "stock.txt";
  {
    const fs::path mods = prog_ / "mods", aside = dir_ / "mods-aside";
    fs::rename(mods, aside);
    env_.set("TW_PROBE_REPORT", stock_report.string());
    ASSERT_EQ(run({}), 0) << out_;
    fs::rename(aside, mods);
    env_.set("TW_PROBE_REPORT", (dir_ / "report.txt").string());
  }

  ASSERT_EQ(run({}), 0) << out_;
  EXPECT_TRUE(has("tarnwheel: applied mod plan " + fingerprint + "\n")) << out_;
  EXPECT_TRUE(has("tarnwheel: mod selected 8x load acceleration (0 release frames)\n")) << out_;
  const std::string tty = read_text(dir_ / "report.txt.tty");
  EXPECT_NE(tty.find("mods: start\n"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("demo: start\n"), std::string::npos) << tty;
  Bytes patched = level_;
  std::copy(head.begin(), head.end(), patched.begin() + 4);
  EXPECT_NE(tty.find(crc_line(patched)), std::string::npos) << tty;
  auto r = read_report(dir_ / "report.txt");
  EXPECT_EQ(hex(r["status9"]), 0u) << "no errors";
  const int now = pixels_near(dir_ / "report.txt.ppm", 0x80, 0x40, 0x10);
  const int before = pixels_near(stock_report.string() + ".ppm", 0x80, 0x40, 0x10);
  EXPECT_GT(now, 2000) << "the cube's faces in the new colour: " << dir_ / "report.txt.ppm";
  EXPECT_LT(before, now / 10) << stock_report.string() + ".ppm";
}

// A derived-disc package, zipped and installed through the provider, boots
// its image.
TEST_F(ProductMods, AZippedDerivedDiscThroughTheProviderBoots) {
  if (!have_program("xdelta3")) GTEST_SKIP() << "xdelta3 not installed";
  const std::string head = "ZIPPED-DERIVED!!";
  Bytes changed = read_file(bin_);
  Bytes patched = level_;
  for (size_t k = 0; k < head.size(); ++k) {
    changed[raw_offset(4 + k)] = uint8_t(head[k]);
    patched[4 + k] = uint8_t(head[k]);
  }
  write_file(dir_ / "changed.bin", changed);
  const fs::path src = dir_ / "pkg";
  fs::create_directories(src);
  std::string out;
  ASSERT_EQ(run_program({"xdelta3", "-e", "-f", "-s", bin_.string(), (dir_ / "changed.bin").string(),
                         (src / "p.vcdiff").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"sha256sum", (src / "p.vcdiff").string(), (dir_ / "changed.bin").string()}, &out), 0);
  const std::string patch_sha = out.substr(0, 64), out_sha = out.substr(out.find('\n') + 1, 64);
  write_text(src / "manifest.toml",
             "format_version = 6\nid = \"old-mod\"\nversion = \"1.0.0\"\nname = \"Old\"\n"
             "[[target]]\ngame_id = \"*\"\n[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + patch_sha +
                 "\"\noutput_size = " + std::to_string(changed.size()) + "\noutput_sha256 = \"" + out_sha + "\"\n");
  zip_folder(src, dir_ / "old.zip");
  env_.set("TARNWHEEL_XDELTA3", "/usr/bin/xdelta3");
  {
    std::string error;
    ASSERT_TRUE(TarnwheelV4::mod_runtime_initialize(prog_ / "mods", "TWDM-00001", 0x80010000u, "", &error)) << error;
    const VantleLauncherCModProvider* p = TarnwheelV4::mod_runtime_launcher_provider();
    ASSERT_EQ(p->install(p->ctx, (dir_ / "old.zip").c_str()), 1) << p->error(p->ctx);
    ASSERT_EQ(p->feature_enable(p->ctx, "old-mod", "legacy", 1), 1) << p->error(p->ctx);
    ASSERT_EQ(p->commit(p->ctx, TW_DEMO_CUE), 1) << p->error(p->ctx);
    TarnwheelV4::state() = TarnwheelV4::RuntimeMods();
  }
  ASSERT_EQ(run({}), 0) << out_;
  EXPECT_TRUE(has("; mounting private mod cache " + (prog_ / "mods" / "cache").string())) << out_;
  EXPECT_NE(read_text(dir_ / "report.txt.tty").find(crc_line(patched)), std::string::npos);
}
