// The pieces of the setup road the launcher tests walk with real components:
// a fresh project root for the demo disc (tools/make_project_root.py, whose
// build folder links the test build's libraries), a toolchain pack made
// from the machine's tools (tools/make_toolchain_pack.py), another game's
// disc, and the built product played headless until its save is on the card.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/debug/child_process.h"
#include "tests/support/testsupport.h"

namespace road_test {

namespace fs = std::filesystem;
using tw_test::read_file;
using tw_test::source_dir;

// The test build folder (the libraries the project's rebuild links).
inline fs::path test_build_dir() { return fs::path(TW_BUILD_DIR); }

inline bool make_project(const fs::path& root, std::string* log) {
  return tw_test::run_program({"python3", (source_dir() / "tools/make_project_root.py").string(),
                               root.string(), "--build", test_build_dir().string()},
                              log) == 0;
}

inline bool make_pack(const fs::path& dir, std::string* log, const fs::path& zip = {}) {
  std::vector<std::string> argv = {"python3", (source_dir() / "tools/make_toolchain_pack.py").string(),
                                   dir.string()};
  if (!zip.empty()) {
    argv.push_back("--zip");
    argv.push_back(zip.string());
  }
  return tw_test::run_program(argv, log) == 0;
}

// A disc of another game: an ISO 9660 image whose SYSTEM.CNF boots
// another serial.
inline bool make_other_disc(const fs::path& dir, fs::path* iso, std::string* log) {
  fs::create_directories(dir / "tree");
  tw_test::write_text(dir / "tree/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.99;1\r\nTCB = 4\r\n");
  tw_test::write_text(dir / "tree/SLUS_000.99", std::string(4096, 'x'));
  *iso = dir / "other.iso";
  return tw_test::run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", iso->string(), "-volid",
                               "OTHER", "-map", (dir / "tree").string(), "/", "-commit"},
                              log) == 0;
}

// The loopback release server (fixtures/release_server.py) serving a
// folder; stopped with the object.
class ReleaseServer {
 public:
  ReleaseServer() = default;
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool start(const fs::path& folder, const std::string& tag, const fs::path& work) {
    const fs::path port_file = work / "port";
    const fs::path log = work / "requests.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", (source_dir() / "tests/launcher/fixtures/release_server.py").c_str(),
               folder.c_str(), tag.c_str(), port_file.c_str(), log.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 600 && !fs::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(port_file)) return false;
    base_ = "http://127.0.0.1:" + tw_test::read_text(port_file);
    return true;
  }
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

// The save the demo writes on the first card.
inline bool card_has_demo_save(const fs::path& card) {
  std::error_code ec;
  if (!fs::is_regular_file(card, ec) || fs::file_size(card, ec) != 131072u) return false;
  const tw_test::Bytes b = read_file(card);
  return std::string(reinterpret_cast<const char*>(b.data() + 64 * 128), 21) == "SCTARNWHEEL DEMO SAVE";
}

// Plays the product headless with HOME at home until the card in the
// player-data folder holds the demo's save (the session writes the card as
// the game saves, and whole when it ends), then ends it as a window close
// does. Returns the card's path, empty when no save came; *output gets the
// program's output.
inline fs::path play_until_saved(const fs::path& exe, const fs::path& home, const fs::path& cwd,
                                 std::string* output, int timeout_ms = 120000) {
  fs::create_directories(home);
  std::vector<std::string> env = {"HOME=" + home.string(), "SDL_AUDIODRIVER=dummy", "PSX_PORTABLE", "APPIMAGE",
                                  "PSX_HEADLESS", "PSX_NO_LAUNCHER", "PSX_BIOS_HLE", "PSX_LOAD_SLOT",
                                  "TW_PROBE_FRAMES", "TW_PROBE_REPORT", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                  // The setup host forwards with --launcher: no display, so no window.
                                  "DISPLAY", "WAYLAND_DISPLAY",
                                  "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"};
  debug_test::Child child({exe.string(), "--headless"}, cwd, env);
  if (!child.started()) return {};
  fs::path card;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  child.wait_for("tarnwheel runtime: executing from PC=", timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "card1.mcd" && card_has_demo_save(it->path())) card = it->path();
    if (!card.empty()) break;
    child.wait_for("\x01never\x01", 300);  // drains the output meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  child.signal(SIGTERM);
  child.wait(60000);
  if (output) *output = child.output();
  return card;
}

}  // namespace road_test
