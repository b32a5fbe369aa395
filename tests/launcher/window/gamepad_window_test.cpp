// The controller view with an SDL virtual gamepad as player 1's source, in
// the launcher window (Xvfb, Mesa): the PlayStation gamepad table, renaming
// and deleting the pad's profile; the SNES 3 x 4 grid and its profile
// buttons, the N64 3 x 6 grid with the Transfer Pak tile and an Auto Map run
// that waits for the held pad and ends on Escape, and the NES Zapper
// section. Each console is one launcher run steered from its frames; the
// pictures are read back by the theme's colours inside the rectangles ImGui
// reports, and the binding files the run wrote are read.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/shell/launcher_debug.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/launcher/window/screen_steer.h"
#include "tests/launcher/window/test_pad.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using screen_steer::count_near;
using screen_steer::near;
using screen_steer::of;
using screen_steer::rgb;
using screen_steer::Rgb;
using tw_test::TempDir;

namespace {

// ---- In the launcher child: the pad, the steps, the shots.

SDL_Joystick* s_pad = nullptr;
std::string s_shot;  // taken before the next present

// Attaches a virtual game controller with every button and axis, keeps it
// open so the steps can press it, and makes it player 1's source.
void attach_pad(LauncherModel* m) {
  // The window reads a pad id of 0 as "no pad": a plain joystick attached
  // and gone first takes that id.
  const int first = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 1, 1, 0);
  if (first >= 0) SDL_JoystickDetachVirtual(first);
  s_pad = attach_test_pad(m);
}

// The last drawn child window whose name holds part (children are named
// "<parent>/<id>_<hash>").
ImGuiWindow* child(const char* part) {
  ImGuiWindow* w = nullptr;
  for (ImGuiWindow* c : GImGui->Windows)
    if (strstr(c->Name, part) && c->WasActive) w = c;
  return w;
}

void print_rect(const char* key, ImGuiWindow* w) {
  if (!w) return;
  printf("%s=%d,%d,%d,%d\n", key, int(w->Pos.x), int(w->Pos.y), int(w->Pos.x + w->Size.x),
         int(w->Pos.y + w->Size.y));
}

// The table `id` drawn directly in child window `part`: columns and rows,
// and its box as key_box.
void print_table(const char* key, const char* part, const char* id) {
  ImGuiWindow* w = child(part);
  ImGuiTable* t = w ? ImGui::TableFindByID(ImHashStr(id, 0, w->ID)) : nullptr;
  if (!t) {
    printf("%s=none\n", key);
    return;
  }
  printf("%s=%dx%d\n", key, t->ColumnsCount, t->CurrentRow + 1);
  printf("%s_box=%d,%d,%d,%d\n", key, int(t->OuterRect.Min.x), int(t->OuterRect.Min.y), int(t->OuterRect.Max.x),
         int(t->OuterRect.Max.y));
}

// The right edge of the rightmost thing drawn in table `id` of child window
// `part`: its columns' right edges and their cells' contents (the draw list
// clips them to the view, so read ImGui's own boxes).
void print_slots_right(const char* part, const char* id) {
  ImGuiWindow* w = child(part);
  ImGuiTable* t = w ? ImGui::TableFindByID(ImHashStr(id, 0, w->ID)) : nullptr;
  if (!t) return;
  float right = t->OuterRect.Max.x;
  for (int c = 0; c < t->ColumnsCount; ++c)
    right = std::max({right, t->Columns[c].MaxX, t->Columns[c].ContentMaxXUnfrozen});
  printf("slots_right=%d\n", int(right));
}

// The item `label` drawn directly in child window `part`.
ImGuiID item_in(const char* part, const char* label) {
  ImGuiWindow* w = child(part);
  return w ? ImHashStr(label, 0, w->ID) : 0;
}

void push_key(SDL_Keycode key, bool down) {
  SDL_Window* win = SDL_GL_GetCurrentWindow();
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = win ? SDL_GetWindowID(win) : 0;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&e);
}

void copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// A run's steps: one step a frame, each called until it says it is done
// (so a key's press and release reach the window in different frames).
using Step = std::function<bool(int, LauncherModel*)>;
std::vector<Step> s_steps;
size_t s_step = 0;
int s_waited = 0;

void run_steps(int frame, LauncherModel* m) {
  if (frame > 1500) {  // a step that never finishes: end the run, the checks fail
    printf("stuck_at=%zu\n", s_step);
    m->exit_request = 2;
    return;
  }
  if (s_step < s_steps.size() && s_steps[s_step](frame, m)) {
    ++s_step;
    s_waited = 0;
  }
  if (s_step == s_steps.size()) m->exit_request = 2;
  fflush(stdout);
}

Step wait(int frames) {
  return [frames](int, LauncherModel*) { return ++s_waited > frames; };
}
Step shot(const std::string& path) {
  return [path](int, LauncherModel*) {
    s_shot = path;
    return true;
  };
}
Step act(std::function<void(LauncherModel*)> f) {
  return [f](int, LauncherModel* m) {
    f(m);
    return true;
  };
}
// Clicks the item `label` of child window `part`.
Step click(const char* part, const char* label) {
  auto c = std::make_shared<Clicker>();
  auto aimed = std::make_shared<bool>(false);
  return [=](int frame, LauncherModel*) {
    if (!*aimed) {
      const ImGuiID id = item_in(part, label);
      if (!id) return false;
      c->aim_id(part, id);
      *aimed = true;
    }
    return c->step(frame);
  };
}
// Clicks the item `label` of the top-level window `window`.
Step click_window(const char* window, const char* label) {
  auto c = std::make_shared<Clicker>();
  auto aimed = std::make_shared<bool>(false);
  return [=](int frame, LauncherModel*) {
    if (!*aimed) {
      c->aim(window, label);
      *aimed = true;
    }
    return c->step(frame);
  };
}

// The first steps of every run: the pad, the controller view.
std::vector<Step> begin_steps() {
  return {act([](LauncherModel* m) {
            attach_pad(m);
            launcher_model_set_view(m, 2);
          }),
          wait(8)};
}

Options run_options(const Xvfb& x, const TempDir& dir, std::vector<Step> steps) {
  Options o;
  o.display = x.name();
  o.folder = dir.str();
  o.on_frame = [steps](int frame, LauncherModel* m) {
    if (frame == 1) {
      s_steps = steps;
      s_step = 0;
    }
    run_steps(frame, m);
  };
  o.before_present = [](int w, int h) {
    if (s_shot.empty()) return;
    launcher_capture_png(s_shot.c_str(), w, h);
    s_shot.clear();
  };
  return o;
}

// ---- In the test: reading the pictures.

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool ok() const { return x1 > x0 && y1 > y0; }
};
Rect rect(const Outcome& r, const std::string& key) {
  Rect b;
  if (sscanf(r.value(key).c_str(), "%d,%d,%d,%d", &b.x0, &b.y0, &b.x1, &b.y1) != 4) return Rect{};
  return b;
}
Rect clip(Rect b, const Picture& p) {
  b.x0 = std::max(b.x0, 0), b.y0 = std::max(b.y0, 0);
  b.x1 = std::min(b.x1, p.w), b.y1 = std::min(b.y1, p.h);
  return b;
}
int count_in(const Picture& p, Rgb c, Rect b, int tol) {
  b = clip(b, p);
  return count_near(p, c, b.x0, b.y0, b.x1, b.y1, tol);
}

// Runs of at least min_len pixels of colour c along a row or a column.
std::vector<std::pair<int, int>> runs(const Picture& p, Rgb c, bool across, int at, int from, int to, int min_len) {
  std::vector<std::pair<int, int>> out;
  int start = -1;
  for (int i = from; i <= to; ++i) {
    const bool in = i < to && (across ? near(rgb(p.at(i, at)), c, 6) : near(rgb(p.at(at, i)), c, 6));
    if (in && start < 0) start = i;
    if (!in && start >= 0) {
      if (i - start >= min_len) out.push_back({start, i - 1});
      start = -1;
    }
  }
  return out;
}

// Mean of the channels over a box.
double brightness(const Picture& p, Rect b) {
  b = clip(b, p);
  double sum = 0;
  long n = 0;
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x, ++n) {
      const Rgb c = rgb(p.at(x, y));
      sum += c.r + c.g + c.b;
    }
  return n ? sum / (3.0 * n) : 0.0;
}

struct GridShape {
  int per_row = 0, rows = 0;
};
// The bind buttons (frame colour) in a table's box: the spans across that
// their lines cover (a button cut by the box's edge counts when 20 pixels of
// it show), and the buttons down the first one's left padding, clear of its
// label (one per row of buttons).
GridShape buttons(const Picture& p, Rgb frame, Rect box) {
  box = clip(box, p);
  GridShape g;
  std::vector<bool> across(static_cast<size_t>(p.w), false);
  for (int y = box.y0; y < box.y1; ++y)
    for (const auto& [a, b] : runs(p, frame, true, y, box.x0, box.x1, 20))
      for (int x = a; x <= b; ++x) across[static_cast<size_t>(x)] = true;
  int first = -1;
  for (int x = box.x0; x < box.x1; ++x) {
    if (across[static_cast<size_t>(x)] && (x == 0 || !across[static_cast<size_t>(x - 1)])) {
      ++g.per_row;
      if (first < 0) first = x;
    }
  }
  if (first < 0) return g;
  // Down the column, lines of the frame colour with gaps of at most two
  // lines bridged (some themes darken every third line) make one button.
  int last = -100, start = -1;
  for (int y = box.y0; y <= box.y1; ++y) {
    const bool in = y < box.y1 && near(rgb(p.at(first + 3, y)), frame, 6);
    if (!in) {
      if (start >= 0 && y - last > 3) {
        g.rows += last - start + 1 >= 8;
        start = -1;
      }
      continue;
    }
    if (start < 0) start = y;
    last = y;
  }
  if (start >= 0) g.rows += last - start + 1 >= 8;
  return g;
}

// One console's controller view: after the common steps a picture of it,
// its grid's table ("table") and its bind area ("binds") printed with the
// rectangles of the named children, then `more` steps.
void console_grid(const Xvfb& x, const TempDir& dir, const char* code, std::function<void(TestGame&)> setup,
                  std::vector<std::pair<std::string, std::string>> children, std::vector<Step> more, Outcome* r,
                  Picture* p) {
  const std::string shot_path = (dir / (std::string(code) + ".png")).string();
  std::vector<Step> steps = begin_steps();
  steps.insert(steps.end(), {
      shot(shot_path),
      act([children](LauncherModel*) {
        print_table("table", "cfg_binds", "binds");
        print_rect("binds", child("cfg_binds"));
        print_slots_right("cfg_binds", "binds");
        for (const auto& [key, part] : children) print_rect(key.c_str(), child(part.c_str()));
      }),
  });
  steps.insert(steps.end(), more.begin(), more.end());
  Options o = run_options(x, dir, steps);
  o.setup = std::move(setup);
  *r = run_launcher(o);
  ASSERT_EQ(r->rc, 1) << r->err;
  ASSERT_EQ(r->value("stuck_at"), "") << r->out;
  *p = load_png(shot_path);
  ASSERT_GT(p->w, 0);
}

class GamepadWindow : public ::testing::Test {
 protected:
  Xvfb x_{1280, 1024};
  TempDir dir_;
  std::string path(const char* name) const { return (dir_ / name).string(); }
};

}  // namespace

TEST_F(GamepadWindow, PsxGamepadTableRenameAndDelete) {
  ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
  const std::string table = path("table.png"), modal = path("modal.png"), after = path("deleted.png");
  const std::string renamed_ini = path("renamed.ini"), input_ini = path("input.ini");
  std::vector<Step> steps = begin_steps();
  steps.insert(steps.end(), {
      shot(table),
      act([](LauncherModel*) {
        print_table("table", "cfg_binds", "psx_pad_binds");
        print_rect("binds", child("cfg_binds"));
      }),
      act([](LauncherModel* m) {
        printf("name_before=%s\n", m->pad_name[0]);
        print_rect("src", child("cfg_src"));
      }),
      click("cfg_src", "Rename Gamepad"),
      wait(3),
      // The field: a click gives it the keyboard, End puts the caret last.
      click_window("Rename Gamepad", "##rename_pad"),
      wait(2),
      act([](LauncherModel*) { push_key(SDLK_END, true); }),
      act([](LauncherModel*) { push_key(SDLK_END, false); }),
      act([](LauncherModel*) { screen_steer::type_text(" Blue"); }),
      wait(2),
      shot(modal),
      act([](LauncherModel*) {
        ImGuiWindow* w = ImGui::FindWindowByName("Rename Gamepad");
        if (w && w->WasActive) print_rect("modal", w);
      }),
      click_window("Rename Gamepad", "OK"),
      wait(3),
      act([renamed_ini, input_ini](LauncherModel* m) {
        printf("name_after=%s\n", m->pad_name[0]);
        copy_file(input_ini, renamed_ini);
      }),
      click("cfg_src", "Delete Gamepad"),
      wait(4),
      shot(after),
      act([](LauncherModel* m) {
        print_table("after_table", "cfg_binds", "psx_key_binds");
        printf("source_after=%d\n", m->settings.player_source[0]);
      }),
  });
  const Outcome r = run_launcher(run_options(x_, dir_, steps));
  ASSERT_EQ(r.rc, 1) << r.err;
  ASSERT_FALSE(r.value("guid").empty()) << "SDL gave no virtual gamepad";
  ASSERT_EQ(r.value("stuck_at"), "") << r.out;
  const LauncherTheme t = launcher_theme_for_system("psx");

  // The gamepad table: three columns of eight bind buttons.
  EXPECT_EQ(r.value("table"), "3x8");
  const Picture a = load_png(table);
  ASSERT_GT(a.w, 0);
  const GridShape g = buttons(a, of(t.frame), rect(r, "table_box"));
  EXPECT_EQ(g.per_row, 3);
  EXPECT_EQ(g.rows, 8);

  // Renamed: the field's text plus " Blue", stored under the pad's GUID.
  const std::string name = r.value("name_before") + " Blue";
  EXPECT_EQ(r.value("name_after"), name);
  const std::string ini = tw_test::read_text(renamed_ini);
  EXPECT_NE(ini.find("[gamepads]\n" + r.value("guid") + " = " + name + "\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[mapping." + r.value("guid") + "]\n"), std::string::npos) << ini;
  // The modal over the dimmed view, its field holding the new name.
  const Picture b = load_png(modal);
  ASSERT_GT(b.w, 0);
  const Rect mr = rect(r, "modal");
  ASSERT_TRUE(mr.ok()) << "the rename modal did not open";
  EXPECT_GT(mr.x1 - mr.x0, 320);
  const Rect src = rect(r, "src");
  EXPECT_GT(std::abs(brightness(b, src) - brightness(a, src)), 10.0) << "the view behind is dimmed";
  EXPECT_GT(count_in(b, of(t.text), mr, 24), 100) << "the modal's texts";

  // Deleted: the profile leaves input.ini, the player is back on the
  // keyboard and sees the keyboard table.
  const std::string left = tw_test::read_text(input_ini);
  EXPECT_EQ(left.find(name), std::string::npos) << left;
  EXPECT_EQ(left.find("[mapping." + r.value("guid") + "]"), std::string::npos) << left;
  EXPECT_EQ(r.value("source_after"), "1");
  EXPECT_EQ(r.value("after_table"), "3x8");
}

TEST_F(GamepadWindow, ConsoleGrids) {
  ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
  // SNES: the 3 x 4 grid of one pad button each, the profile saved by its
  // button. N64: 3 x 6 cells of two key slots, the Transfer Pak tile. NES:
  // eight keyboard buttons and the Zapper section.
  {
    TempDir dir;
    Outcome r;
    Picture p;
    console_grid(
        x_, dir, "snes",
        [](TestGame& g) {
          g.info.system_name = "SUPER NINTENDO";
          g.info.system_code = "snes";
        },
        {}, {click("cfg_src", "Save Profile"), wait(2)}, &r, &p);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(r.value("guid").empty());
    EXPECT_EQ(r.value("table"), "3x4");
    const GridShape g = buttons(p, of(launcher_theme_for_system("snes").frame), rect(r, "table_box"));
    EXPECT_EQ(g.per_row, 3);
    EXPECT_EQ(g.rows, 4) << r.out;
    const std::string cfg = tw_test::read_text(dir / "config.ini");
    EXPECT_NE(cfg.find("[Controller." + r.value("guid") + "]"), std::string::npos) << cfg;
  }
  {
    TempDir dir;
    Outcome r;
    Picture a;
    console_grid(
        x_, dir, "n64",
        [](TestGame& g) {
          g.info.system_name = "NINTENDO 64";
          g.info.system_code = "n64";
          g.info.player_count = 4;
          g.info.tpak_ports = 1;
        },
        {{"tpak", "cfg_tpak"}}, {}, &r, &a);
    if (HasFatalFailure()) return;
    const LauncherTheme t = launcher_theme_for_system("n64");
    EXPECT_EQ(r.value("table"), "3x6");
    // At the launcher's own 1100-px width the three columns of two slots fit
    // inside the view: every column and slot drawn in the table ends within
    // the table's box, which is the view's content width (the last row lies below the page's fold: the picture
    // shows the six slots across; the rows are ImGui's).
    EXPECT_EQ(a.w, 1100);
    const Rect box = rect(r, "table_box"), view = rect(r, "binds");
    ASSERT_TRUE(box.ok() && view.ok()) << r.out;
    EXPECT_LE(box.x1, view.x1) << r.out;
    EXPECT_LE(std::stoi(r.value("slots_right")), box.x1) << r.out;
    const GridShape g = buttons(a, of(t.frame), box);
    EXPECT_EQ(g.per_row, 6) << r.out;
    const Rect tp = rect(r, "tpak");
    ASSERT_TRUE(tp.ok()) << "no Transfer Pak tile";
    EXPECT_GT(count_in(a, of(t.text), tp, 24) + count_in(a, of(t.text_muted), tp, 24), 100) << "the tile's texts";
  }
  {
    TempDir dir;
    Outcome r;
    Picture p;
    console_grid(
        x_, dir, "nes",
        [](TestGame& g) {
          g.info.system_name = "NINTENDO ENTERTAINMENT SYSTEM";
          g.info.system_code = "nes";
          g.info.zapper_available = 1;
        },
        {{"zapper", "cfg_zapper"}}, {}, &r, &p);
    if (HasFatalFailure()) return;
    const LauncherTheme t = launcher_theme_for_system("nes");
    // Eight buttons in as many columns of four as fit.
    const GridShape g = buttons(p, of(t.frame), rect(r, "table_box"));
    EXPECT_EQ(g.per_row * g.rows, 8) << g.per_row << "x" << g.rows;
    const Rect z = rect(r, "zapper");
    ASSERT_TRUE(z.ok()) << "no Zapper section";
    EXPECT_GT(count_in(p, of(t.accent), z, 24), 150) << "the accent heading";
    EXPECT_GT(count_in(p, of(t.text_muted), z, 24), 150) << "the muted explanation";
  }
}

TEST_F(GamepadWindow, N64AutoMapWaitsForTheHeldPadAndEndsOnEscape) {
  ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
  const std::string grid = path("grid.png"), held = path("held.png"), listen = path("listen.png"),
                    stopped = path("stopped.png");
  // The held button is one the window's pad navigation leaves alone.
  const int kHeld = SDL_CONTROLLER_BUTTON_LEFTSTICK, kUp = SDL_CONTROLLER_BUTTON_DPAD_UP;
  std::vector<Step> steps = begin_steps();
  steps.insert(steps.end(), {
      shot(grid),
      act([](LauncherModel*) { print_rect("binds", child("cfg_binds")); }),
      // Auto Map with the pad held: nothing is captured until it rests.
      act([kHeld](LauncherModel*) { SDL_JoystickSetVirtualButton(s_pad, kHeld, 1); }),
      wait(3),
      click("cfg_binds", "Auto Map All"),
      wait(4),
      shot(held),
      act([](LauncherModel* m) {
        printf("held_capturing=%d\nheld_step=%d\n", m->capturing, settings_automap_step());
        print_rect("binds_held", child("cfg_binds"));
      }),
      // Released: the first cell (the grid's first column starts with the
      // D-pad) listens on the pad.
      act([kHeld](LauncherModel*) { SDL_JoystickSetVirtualButton(s_pad, kHeld, 0); }),
      wait(4),
      shot(listen),
      act([](LauncherModel* m) {
        printf("first=%d,%d,%d\nfirst_step=%d\n", m->capturing, m->capture_pad, m->capture_button,
               settings_automap_step());
        print_rect("binds_listen", child("cfg_binds"));
      }),
      act([kUp](LauncherModel*) { SDL_JoystickSetVirtualButton(s_pad, kUp, 1); }),
      wait(3),
      act([kUp](LauncherModel*) { SDL_JoystickSetVirtualButton(s_pad, kUp, 0); }),
      wait(4),
      act([](LauncherModel* m) {
        printf("second=%d,%d,%d\nsecond_step=%d\n", m->capturing, m->capture_pad, m->capture_button,
               settings_automap_step());
      }),
      // Escape while the second cell listens ends the whole run.
      act([](LauncherModel*) { push_key(SDLK_ESCAPE, true); }),
      act([](LauncherModel*) { push_key(SDLK_ESCAPE, false); }),
      wait(4),
      shot(stopped),
      act([](LauncherModel* m) {
        printf("stopped=%d\nstopped_step=%d\n", m->capturing, settings_automap_step());
        print_rect("binds_stopped", child("cfg_binds"));
      }),
  });
  Options o = run_options(x_, dir_, steps);
  o.setup = [](TestGame& g) {
    g.info.system_name = "NINTENDO 64";
    g.info.system_code = "n64";
    g.info.player_count = 4;
  };
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 1) << r.err;
  ASSERT_FALSE(r.value("guid").empty()) << "SDL gave no virtual gamepad";
  ASSERT_EQ(r.value("stuck_at"), "") << r.out;
  const LauncherTheme t = launcher_theme_for_system("n64");

  const Picture a = load_png(grid);
  ASSERT_GT(a.w, 0);

  // Held: no capture, the warn line; the run waits at its first cell.
  EXPECT_EQ(r.value("held_capturing"), "0");
  EXPECT_EQ(r.value("held_step"), "0");
  const Picture h = load_png(held), l = load_png(listen), s = load_png(stopped);
  ASSERT_GT(h.w, 0);
  ASSERT_GT(l.w, 0);
  ASSERT_GT(s.w, 0);
  EXPECT_GT(count_in(h, of(t.warn), rect(r, "binds_held"), 24), 150) << "release line in warn";
  EXPECT_LT(count_in(a, of(t.warn), rect(r, "binds"), 24), 20);
  // Released: D-Up (button 4) listens on the pad; the progress line in accent.
  EXPECT_EQ(r.value("first"), "1,1,4");
  EXPECT_EQ(r.value("first_step"), "1");
  EXPECT_LT(count_in(l, of(t.warn), rect(r, "binds_listen"), 24), 20);
  EXPECT_GT(count_in(l, of(t.accent), rect(r, "binds_listen"), 24),
            count_in(a, of(t.accent), rect(r, "binds"), 24) + 150);
  // The D-pad's up went to D-Up and the run moved on to D-Down.
  EXPECT_EQ(r.value("second"), "1,1,5");
  EXPECT_EQ(r.value("second_step"), "2");
  const std::string ini = tw_test::read_text(dir_ / "input.ini");
  EXPECT_NE(ini.find(r.value("guid")), std::string::npos) << ini;
  // Escape: no capture and no run.
  EXPECT_EQ(r.value("stopped"), "0");
  EXPECT_EQ(r.value("stopped_step"), "-1");
  EXPECT_LT(count_in(s, of(t.accent), rect(r, "binds_stopped"), 24),
            count_in(l, of(t.accent), rect(r, "binds_listen"), 24) - 150);
}
