// The ROM patch box's Browse button with the desktop's real file dialog:
// zenity on a private Xvfb, answered with xdotool as a player would (the
// path typed into the dialog, then Return). The box runs in a forked child
// on a headless ImGui context; the parent answers the dialog and reads back
// what reached the model; the setup wizard's BIOS request, the mod
// packages page's install and the memory card tile's "New" (a formatted
// 128 KiB card the tile counts empty) likewise. Every wait has a deadline: a dialog that never
// shows or never closes fails the test instead of holding the runner.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "launcher/pages/launcher_game_panels.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/mods/mod_pages.h"
#include "launcher/mods/mod_install_job.h"
#include "launcher/setup/setup_pages.h"
#include "mods/mod_runtime.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/launcher/xvfb.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Select ROM patch";
constexpr const char* kBiosTitle = "Select PlayStation BIOS (SCPH1001.BIN)";

// The child: draws the patch box, finds the Browse button by hovering,
// clicks it (the dialog runs inside the click) and prints the model's patch
// path.
[[noreturn]] void run_patch_box(int out_fd) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  info.rom_patch_available = 1;
  VantleLauncherCSettings settings = lm_test::zero_settings();
  launcher_model_init(m.get(), &settings, &info, nullptr);
  HeadlessImGui ui(800, 400);
  const LauncherTheme t = launcher_theme_for_system("psx");
  const auto draw = [&] { draw_rom_patch(m.get(), t); };
  ui.frame(draw);
  ImVec2 browse{};
  const bool found = ui.find_item("##rom_patch", launcher_i18n_text("Browse..."), draw, &browse);
  std::string line = "no-button\n";
  if (found) {
    ui.click(browse.x, browse.y, [&] {
      draw();
      return false;
    });
    line = std::string("patch=") + m->settings.rom_patch_path + "\nenabled=" +
           std::to_string(m->settings.rom_patch_enabled) + "\n";
  }
  if (write(out_fd, line.data(), line.size()) < 0) _exit(3);
  _exit(0);
}

// Runs argv with the display set; its exit status.
int x_tool(const std::string& display, std::vector<std::string> argv, std::string* out = nullptr) {
  argv.insert(argv.begin(), {"env", "DISPLAY=" + display});
  return run_program(argv, out);
}

// The setup wizard's BIOS request with the desktop's dialog: the answer is
// applied by the request's kind, and the built-in browser stays closed.
[[noreturn]] void run_bios_request(int out_fd) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  VantleLauncherCSettings settings = lm_test::zero_settings();
  launcher_model_init(m.get(), &settings, &info, nullptr);
  request_bios_picker(m.get(), kBiosTitle, true);
  const std::string line = std::string("bios=") + m->settings.bios_path +
                           "\nbrowser=" + std::to_string(builtin_rom_picker_open() ? 1 : 0) + "\n";
  if (write(out_fd, line.data(), line.size()) < 0) _exit(3);
  _exit(0);
}

// The mods root and the package archive of the install test, set before
// the fork.
fs::path g_mods_root, g_mod_disc;

// The mod packages page over the system's own provider and manager: its
// install button pressed (the dialog runs inside the press); prints the
// page's result line and what the manager then lists.
[[noreturn]] void run_mod_install(int out_fd) {
  std::string line;
  std::string error;
  if (!TarnwheelV4::mod_runtime_initialize(g_mods_root, "SLUS-00001", 0x80010000u, "", &error)) {
    line = "init=" + error + "\n";
  } else {
    lm_test::Model m;
    VantleLauncherCGameInfo info = lm_test::psx_info();
    VantleLauncherCSettings settings = lm_test::zero_settings();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    snprintf(m->rom_path, sizeof m->rom_path, "%s", g_mod_disc.c_str());
    const VantleLauncherCModProvider* p = TarnwheelV4::mod_runtime_launcher_provider();
    m->mod_provider = p;
    HeadlessImGui ui(1280, 720);
    const LauncherTheme t = launcher_theme_for_system("psx");
    launcher_theme_set_current(&t);
    const auto draw = [&] { draw_mod_packages(m.get(), t); };
    ui.frame(draw);
    // Pressed as a gamepad would: activated by its id, then two frames.
    ImGuiWindow* w = ImGui::FindWindowByName("headless");
    if (w) ImGui::ActivateItem(ImHashStr("Install .plinth###install", 0, w->ID));
    ui.frame(draw);
    ui.frame(draw);
    // The install runs beside the window: frames go on until the page has
    // collected its result.
    for (int i = 0; i < 12000 && mod_install_job_running(); ++i) {
      usleep(10 * 1000);
      ui.frame(draw);
    }
    line = std::string("status=") + m->mod_status + "\npackages=" + std::to_string(p->package_count(p->ctx)) + "\n";
    VantleLauncherCModPackage pk{};
    if (p->package_count(p->ctx) > 0 && p->package_get(p->ctx, 0, &pk))
      line += std::string("package=") + pk.id + " " + pk.version + "\n";
    launcher_theme_set_current(nullptr);
  }
  if (write(out_fd, line.data(), line.size()) < 0) _exit(3);
  _exit(0);
}

// The memory-card tile's "New": the child hovers over the tile until the
// button answers, clicks it (the save dialog runs inside the click) and
// prints the slot's card path and the count the tile shows.
[[noreturn]] void run_new_card(int out_fd) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  VantleLauncherCSettings settings = lm_test::zero_settings();
  settings.memcard_enabled[0] = 1;
  launcher_model_init(m.get(), &settings, &info, nullptr);
  HeadlessImGui ui(800, 600);
  const LauncherTheme t = launcher_theme_for_system("psx");
  launcher_theme_set_current(&t);
  const auto draw = [&] { draw_memcard_slot(m.get(), t, 0); };
  ui.frame(draw);
  // The tile pushes its slot number before its buttons.
  ImGuiWindow* w = ImGui::FindWindowByName("headless");
  const int slot = 0;
  const ImGuiID id = ImHashStr(launcher_i18n_text("New"), 0, ImHashData(&slot, sizeof slot, w->ID));
  std::string line = "no-button\n";
  for (float y = 0; y < 600 && line == "no-button\n"; y += 4.0f)
    for (float x = 0; x < 800; x += 8.0f) {
      ui.mouse(x, y, false);
      ui.frame(draw);
      if (GImGui->HoveredId != id) continue;
      ui.click(x, y, [&] {
        draw();
        return false;
      });
      line = std::string("card=") + m->settings.memcard_path[0] + "\nused=" +
             std::to_string(game_panels::used_count(launcher_model_memcard_blocks_used(m.get(), 0))) + "\n";
      break;
    }
  if (write(out_fd, line.data(), line.size()) < 0) _exit(3);
  _exit(0);
}

// Runs child_body in a forked child on the private display, answers the
// dialog whose title matches the pattern `title` by typing `answer` and Return, and gives back what
// the child printed. Every wait has a deadline.
void answer_dialog(const Xvfb& x, const TempDir& dir, void (*child_body)(int), const char* title,
                   const std::string& answer, std::string* said) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own group, so a timeout ends the dialog too.
    setpgid(0, 0);
    close(fds[0]);
    setenv("DISPLAY", x.name().c_str(), 1);
    setenv("HOME", dir.path().c_str(), 1);  // the dialog's recent-files list stays here
    setenv("PATH", "/usr/bin:/bin", 1);
    unsetenv("XDG_SESSION_DESKTOP");
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("VANTLE_UI_BUILTIN_FILE_PICKER");
    child_body(fds[1]);
  }
  setpgid(child, child);
  close(fds[1]);
  struct Reaper {
    pid_t pid;
    int fd;
    bool done = false;
    ~Reaper() {
      if (!done) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      close(fd);
    }
  } reaper{child, fds[0]};
  const auto printed = [&] {
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  };

  // The dialog's window, polled until it shows (no blocking --sync wait). A
  // child that ends first never opened it: what it printed says why.
  std::string window;
  int early_status = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(60); window.empty() && Clock::now() < end;) {
    std::string out;
    if (x_tool(x.name(), {"xdotool", "search", "--onlyvisible", "--name", title}, &out) == 0) {
      const size_t nl = out.find('\n');
      window = out.substr(0, nl);
    }
    if (!window.empty()) break;
    if (waitpid(child, &early_status, WNOHANG) == child) {
      reaper.done = true;
      FAIL() << "the picker ended without showing the file dialog (status " << early_status << "): " << printed();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(window.empty()) << "the file dialog never showed";
  EXPECT_EQ(x_tool(x.name(), {"xdotool", "windowfocus", window}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The location field opened first, so no typed byte is lost to its opening.
  EXPECT_EQ(x_tool(x.name(), {"xdotool", "key", "--window", window, "ctrl+l"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(x_tool(x.name(), {"xdotool", "type", "--delay", "40", answer}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(x_tool(x.name(), {"xdotool", "key", "Return"}), 0);

  int status = 0;
  pid_t got = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(60); got == 0 && Clock::now() < end;) {
    got = waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(got, child) << "the dialog did not close";
  reaper.done = true;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  *said += printed();
}

bool tools_missing() { return !have_program("zenity") || !have_program("xdotool") || !have_program("Xvfb"); }

TEST(ZenityPicker, ThePathTypedIntoTheDialogReachesTheModel) {
  if (tools_missing()) GTEST_SKIP() << "zenity, xdotool or Xvfb missing";
  Xvfb x(1024, 768);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path patch = dir / "fix.ips";
  write_text(patch, "PATCHEOF");
  std::string said;
  answer_dialog(x, dir, run_patch_box, kTitle, patch.string(), &said);
  EXPECT_EQ(said, "patch=" + patch.string() + "\nenabled=1\n");
}

TEST(ZenityPicker, TheWizardsBiosRequestTakesTheDialogsAnswer) {
  if (tools_missing()) GTEST_SKIP() << "zenity, xdotool or Xvfb missing";
  Xvfb x(1024, 768);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path bios = dir / "SCPH1001.BIN";
  write_text(bios, std::string(512 * 1024, '\0'));
  std::string said;
  // xdotool takes the name as a pattern: the title up to its parenthesis.
  answer_dialog(x, dir, run_bios_request, "^Select PlayStation BIOS ", bios.string(), &said);
  EXPECT_EQ(said, "bios=" + bios.string() + "\nbrowser=0\n");
}

// A mod package installed through the packages page with the desktop's
// dialog: a .plinth made by zip, its path typed into zenity, the manager
// installs it and the page says so.
TEST(ZenityPicker, AModPackageInstalledThroughTheDialog) {
  if (tools_missing()) GTEST_SKIP() << "zenity, xdotool or Xvfb missing";
  ASSERT_TRUE(have_program("zip"));
  Xvfb x(1024, 768);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path src = dir / "pkg";
  fs::create_directories(src);
  write_text(src / "manifest.toml",
             "format_version = 6\nid = \"demo\"\nversion = \"1.0.0\"\nname = \"Demo Mod\"\nauthor = \"Ann\"\n"
             "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"a\"\nname = \"Alpha\"\n");
  // zip picks its format by the name: a .zip, then renamed.
  ASSERT_EQ(run_program({"zip", "-q", "-j", (dir / "tmp.zip").string(), (src / "manifest.toml").string()}), 0);
  const fs::path archive = dir / "demo-1.0.0.plinth";
  fs::rename(dir / "tmp.zip", archive);
  g_mods_root = dir / "mods";
  g_mod_disc = dir / "game.bin";
  fs::create_directories(g_mods_root);
  write_file(g_mod_disc, Bytes(4096, 0));
  std::string said;
  answer_dialog(x, dir, run_mod_install, "^Install Mod Package", archive.string(), &said);
  EXPECT_EQ(said, "status=Package installed. Changes apply when you press PLAY.\npackages=1\npackage=demo 1.0.0\n");
}

TEST(ZenityPicker, NewCardNamedInTheSaveDialogIsFormattedAndEmpty) {
  if (tools_missing()) GTEST_SKIP() << "zenity, xdotool or Xvfb missing";
  Xvfb x(1024, 768);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  TempDir dir;
  const fs::path card = dir / "fresh.mcd";
  std::string said;
  answer_dialog(x, dir, run_new_card, "^Create new memory card", card.string(), &said);
  EXPECT_EQ(said, "card=" + card.string() + "\nused=0\n");
  ASSERT_TRUE(fs::exists(card));
  EXPECT_EQ(fs::file_size(card), 128u * 1024u);
  const Bytes data = read_file(card);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 2), "MC");  // a formatted card's header frame
}

}  // namespace
