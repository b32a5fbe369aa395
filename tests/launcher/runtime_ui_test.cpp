// The runtime menu against a recording host: sections, the step rules per
// kind, the input table, the standard menu and random descriptors.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "launcher/runtime/vantle_runtime_ui.h"
#include "tests/launcher/runtime_ui_host.h"

extern "C" int runtime_ui_c_host_run(void);

using tw_test::RuntimeUiHost;
using Log = std::vector<std::string>;

namespace {

// Only the key and section pointers are stored, so both strings must outlive the item. Fields not
// set here, such as the choice tables, start null or zero, and a test that needs them fills them
// in afterwards.
VantleRuntimeUiItem item(const char* key, const char* section, int32_t kind, int32_t min = 0, int32_t max = 1,
                         int32_t step = 1) {
  VantleRuntimeUiItem it{};
  it.key = key;
  it.section = section;
  it.label = key;
  it.kind = kind;
  it.min = min;
  it.max = max;
  it.step = step;
  return it;
}

// Ties a host, its items and one menu together for a test. The menu reads the items through the
// pointer it got at creation, so the vector must not be resized while the menu lives.
struct Menu {
  RuntimeUiHost host;
  std::vector<VantleRuntimeUiItem> items;
  VantleRuntimeUi* ui = nullptr;
  explicit Menu(std::vector<VantleRuntimeUiItem> its) : items(std::move(its)) {
    VantleRuntimeUiDesc d = host.desc(items.data(), items.size());
    ui = vantle_runtime_ui_create(&d);
  }
  // This body runs before host and items are destroyed. The order matters because destroying a
  // menu that is still open reports a close to the host.
  ~Menu() { vantle_runtime_ui_destroy(ui); }
  // Opens the menu on the first item of `section`.
  void focus(size_t section, size_t index) {
    // Opening comes first: open puts the menu on the section list, so a section entered earlier
    // would be left again.
    vantle_runtime_ui_open(ui);
    vantle_runtime_ui_enter_section(ui, section);
    ui->current_item = index;
    host.take();
  }
  // The defaults make a fresh press. The codes are 0 menu, 1 back, 2 up, 3 down, 4 left, 5 right
  // and 6 accept. The result is 1 when the menu took the event and 0 when it did not.
  int in(unsigned code, int pressed = 1, int repeat = 0) { return vantle_runtime_ui_handle_input(ui, code, pressed, repeat); }
};

}  // namespace

TEST(RuntimeUiModel, CHeaderCompilesAndDrivesAMenu) { EXPECT_EQ(runtime_ui_c_host_run(), 1); }

// No descriptor, a null array with a count of 1, and a real array with a count of 0 each give a
// null menu, not an empty one.
TEST(RuntimeUiModel, CreationNeedsItems) {
  RuntimeUiHost h;
  VantleRuntimeUiItem it = item("a", nullptr, VANTLE_RUNTIME_UI_TOGGLE);
  EXPECT_EQ(vantle_runtime_ui_create(nullptr), nullptr);
  VantleRuntimeUiDesc d = h.desc(nullptr, 1);
  EXPECT_EQ(vantle_runtime_ui_create(&d), nullptr);
  d = h.desc(&it, 0);
  EXPECT_EQ(vantle_runtime_ui_create(&d), nullptr);
}

TEST(RuntimeUiModel, SectionsNormaliseAndKeepFirstAppearanceOrder) {
  Menu m({item("a", nullptr, 0), item("b", "", 0), item("c", "Settings", 0)});
  ASSERT_NE(m.ui, nullptr);
  ASSERT_EQ(m.ui->section_count, 1u);
  EXPECT_STREQ(m.ui->section_names[0], "Settings");
  EXPECT_EQ(vantle_runtime_ui_section_item_count(m.ui, 0), 3u);

  // Section names match by exact text, so lower-case "display" becomes a third section. d1 and d2
  // are gathered under Display although a1 stands between them, which makes d2 item 1 there.
  // Lookups past the end give null or a count of 0.
  Menu s({item("d1", "Display", 0), item("a1", "Audio", 0), item("d2", "Display", 0), item("x", "display", 0)});
  ASSERT_EQ(s.ui->section_count, 3u);
  EXPECT_STREQ(s.ui->section_names[0], "Display");
  EXPECT_STREQ(s.ui->section_names[1], "Audio");
  EXPECT_STREQ(s.ui->section_names[2], "display");
  EXPECT_EQ(vantle_runtime_ui_section_item_count(s.ui, 0), 2u);
  EXPECT_STREQ(vantle_runtime_ui_section_item(s.ui, 0, 1)->key, "d2");
  EXPECT_EQ(vantle_runtime_ui_section_item(s.ui, 0, 2), nullptr);
  EXPECT_EQ(vantle_runtime_ui_section_item(s.ui, 3, 0), nullptr);
  EXPECT_EQ(vantle_runtime_ui_section_item_count(s.ui, 9), 0u);
}

// One step of one item from a start value: the value afterwards and the log.
TEST(RuntimeUiModel, StepRulesPerKind) {
  static const int32_t vals3[] = {10, 20, 30};
  static const char* const labels3[] = {"x", "y", "z"};
  // dir is 1 forward or -1 back, activate marks the accept key and repeat a held key. Rows with
  // saved false expect the value to stay at start and the host to hear nothing.
  struct Case {
    const char* name;
    VantleRuntimeUiItem it;
    int32_t start;
    int dir, activate, repeat;
    int32_t end;
    bool saved;
  };
  // A choice stepped through its value table. The start 99 is not in the table and behaves like
  // index 0: forward gives index 1, which is 20, and backward wraps to index 2, which is 30.
  VantleRuntimeUiItem choice_vals = item("c", nullptr, VANTLE_RUNTIME_UI_CHOICE, 10, 30);
  choice_vals.choice_values = vals3;
  choice_vals.choice_labels = labels3;
  choice_vals.choice_count = 3;
  // Without a value table a choice counts up from min, here for four entries, INT32_MIN to
  // INT32_MIN + 3, and then wraps to INT32_MIN. The distance from min to max does not fit in an
  // int32_t, so it must not be worked out in one.
  VantleRuntimeUiItem extreme_choice = item("e", nullptr, VANTLE_RUNTIME_UI_CHOICE, INT32_MIN, INT32_MAX);
  extreme_choice.choice_count = 4;
  // Kinds are plain numbers: 0 toggle, 1 range, 2 choice, and the unknown 9 is handled as a range.
  // Ranges clamp and choices wrap: 3 - 5 ends at the range's 0, while a choice over 3 to 5 goes
  // from 5 to 3. Steps of 0 and -3 both count as 1, so 4 goes back to 3. Near INT32_MIN and
  // INT32_MAX the sum must not overflow before it is clamped. A toggle reads 7 as on and goes to
  // 0.
  const Case cases[] = {
      {"range at max forward", item("r", nullptr, 1, 0, 10, 2), 10, 1, 0, 0, 10, false},
      {"range step 0 steps 1", item("r", nullptr, 1, 0, 10, 0), 4, 1, 0, 0, 5, true},
      {"range negative step steps 1 back", item("r", nullptr, 1, 0, 10, -3), 4, -1, 0, 1, 3, true},
      {"range clamps to min", item("r", nullptr, 1, 0, 100, 5), 3, -1, 0, 0, 0, true},
      {"range on repeat", item("r", nullptr, 1, 0, 100, 5), 50, 1, 0, 1, 55, true},
      {"unknown kind is a range", item("r", nullptr, 9, 0, 3, 1), 1, 1, 0, 0, 2, true},
      {"range at INT32_MAX", item("r", nullptr, 1, INT32_MIN, INT32_MAX, INT32_MAX), INT32_MAX, 1, 0, 0, INT32_MAX,
       false},
      {"range near INT32_MIN", item("r", nullptr, 1, INT32_MIN, INT32_MAX, 100), INT32_MIN + 5, -1, 0, 0, INT32_MIN,
       true},
      {"choice max wraps to min", item("c", nullptr, 2, 3, 5), 5, 1, 0, 0, 3, true},
      {"choice min wraps to max", item("c", nullptr, 2, 3, 5), 3, -1, 0, 0, 5, true},
      {"choice on repeat", item("c", nullptr, 2, 3, 5), 3, 1, 0, 1, 4, true},
      {"choice accept steps forward", item("c", nullptr, 2, 3, 5), 4, 1, 1, 0, 5, true},
      {"choice no match forward", choice_vals, 99, 1, 0, 0, 20, true},
      {"choice no match backward", choice_vals, 99, -1, 0, 0, 30, true},
      {"choice values wrap", choice_vals, 30, 1, 0, 0, 10, true},
      {"choice empty range", item("c", nullptr, 2, 5, 4), 5, 1, 0, 0, 5, false},
      {"choice across the whole int range", extreme_choice, INT32_MIN + 3, 1, 0, 0, INT32_MIN, true},
      {"toggle forward", item("t", nullptr, 0), 0, 1, 0, 0, 1, true},
      {"toggle backward", item("t", nullptr, 0), 7, -1, 0, 0, 0, true},
      {"toggle accept", item("t", nullptr, 0), 1, 1, 1, 0, 0, true},
      {"toggle ignores repeat", item("t", nullptr, 0), 0, 1, 1, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Menu m({c.it});
    m.host.values[c.it.key] = c.start;
    m.focus(0, 0);
    vantle_runtime_ui_adjust_current(m.ui, c.dir, c.activate, c.repeat);
    EXPECT_EQ(m.host.values[c.it.key], c.end);
    // A step that changes the value makes one set call, then one change notice, and shows a status
    // for 90 frames. A step that ends where it began reaches neither callback and sets no status.
    if (c.saved) {
      EXPECT_EQ(m.host.take(), (Log{"set " + std::string(c.it.key) + "=" + std::to_string(c.end), "changed"}));
      EXPECT_STREQ(m.ui->status_text, "Saved");
      EXPECT_EQ(m.ui->status_frames, 90);
    } else {
      EXPECT_TRUE(m.host.take().empty());
      EXPECT_EQ(m.ui->status_frames, 0);
    }
  }
}

TEST(RuntimeUiModel, ActionsTextsDisabledAndFailures) {
  Menu m({item("act", nullptr, VANTLE_RUNTIME_UI_ACTION), item("txt", nullptr, VANTLE_RUNTIME_UI_TEXT),
          item("tog", nullptr, VANTLE_RUNTIME_UI_TOGGLE)});
  m.focus(0, 0);
  vantle_runtime_ui_adjust_current(m.ui, 1, 0, 0);
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 1);
  EXPECT_TRUE(m.host.take().empty());
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  EXPECT_EQ(m.host.take(), Log{"run act"});
  EXPECT_STREQ(m.ui->status_text, "Done");
  // Cleared by hand so the leftover "Done" cannot hide whether the failing action sets a status of
  // its own.
  m.ui->status_frames = 0;
  m.host.action_ok = false;
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  EXPECT_EQ(m.ui->status_frames, 0);
  m.host.disabled = {"act"};
  m.host.take();
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  EXPECT_TRUE(m.host.take().empty());

  m.ui->current_item = 1;
  m.host.texts["txt"] = "abc";
  vantle_runtime_ui_adjust_current(m.ui, 1, 0, 0);
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 1);
  EXPECT_EQ(m.ui->text_input, 0);
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  EXPECT_EQ(m.ui->text_input, 1);
  EXPECT_STREQ(m.ui->text_buffer, "abc");
  EXPECT_EQ(vantle_runtime_ui_wants_text_input(m.ui), 1);
  m.ui->text_input = 0;
  m.host.get_text_ok = false;  // a failing read leaves no junk in the field
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  EXPECT_STREQ(m.ui->text_buffer, "");
  char buf[8];
  vantle_runtime_ui_current_text(m.ui, &m.items[1], buf, sizeof buf);
  EXPECT_STREQ(buf, "");

  m.host.set_text_ok = false;
  EXPECT_EQ(vantle_runtime_ui_commit_text(m.ui, &m.items[1], "new"), 0);
  EXPECT_EQ(m.ui->status_frames, 0);
  m.host.set_text_ok = true;
  m.host.take();
  EXPECT_EQ(vantle_runtime_ui_commit_text(m.ui, &m.items[1], "new"), 1);
  EXPECT_EQ(m.host.take(), (Log{"text txt=new", "changed"}));
  EXPECT_STREQ(m.ui->status_text, "Saved");

  // A long stored text is cut at the buffer's last byte.
  m.host.get_text_ok = true;
  m.host.texts["txt"] = "0123456789";
  vantle_runtime_ui_current_text(m.ui, &m.items[1], buf, sizeof buf);
  EXPECT_STREQ(buf, "0123456");

  // Three failures in turn on the toggle: disabled, failing read, failing write. The first two
  // stop before the write, so the log holds just the third one's set call, with no change notice,
  // and the value stays 0.
  m.ui->current_item = 2;
  m.ui->status_frames = 0;
  m.host.disabled = {"tog"};
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  m.host.disabled.clear();
  m.host.get_ok = false;
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  m.host.get_ok = true;
  m.host.set_ok = false;
  vantle_runtime_ui_adjust_current(m.ui, 1, 1, 0);
  EXPECT_EQ(m.host.take(), Log{"set tog=1"});
  EXPECT_EQ(m.host.values["tog"], 0);
  EXPECT_EQ(m.ui->status_frames, 0);
}

TEST(RuntimeUiModel, OpenCloseAndDestroyReportTransitions) {
  Menu m({item("a", "A", 0), item("b", "B", 0)});
  vantle_runtime_ui_open(m.ui);
  vantle_runtime_ui_enter_section(m.ui, 1);
  m.ui->current_item = 0;
  // Opening an open menu returns to the section list but keeps the section, here 1. It is no
  // transition, so the host logs a single open; the second close below is silent for the same
  // reason.
  vantle_runtime_ui_open(m.ui);
  EXPECT_EQ(m.ui->in_section, 0);
  EXPECT_EQ(m.ui->current_section, 1u);
  EXPECT_EQ(m.host.take(), Log{"open"});
  m.ui->text_input = 1;
  vantle_runtime_ui_close(m.ui);
  vantle_runtime_ui_close(m.ui);
  EXPECT_EQ(m.ui->text_input, 0);
  EXPECT_EQ(m.host.take(), Log{"close"});

  // Built without Menu, whose destructor would run too late: the log has to be read after destroy,
  // while the host is still alive.
  RuntimeUiHost h;
  VantleRuntimeUiItem it = item("a", nullptr, 0);
  VantleRuntimeUiDesc d = h.desc(&it, 1);
  VantleRuntimeUi* ui = vantle_runtime_ui_create(&d);
  vantle_runtime_ui_open(ui);
  vantle_runtime_ui_destroy(ui);
  EXPECT_EQ(h.log, (Log{"open", "close"}));
}

// While closed, the menu returns 0 for the events tried here until a fresh press of code 0; a
// release or a repeat of that code does not open it. The section set beforehand survives the
// opening.
TEST(RuntimeUiInput, ClosedMenuTakesOnlyAMenuPress) {
  Menu m({item("a", "A", 0), item("b", "B", 0)});
  m.ui->current_section = 1;
  EXPECT_EQ(m.in(0, 0, 0), 0);
  EXPECT_EQ(m.in(0, 1, 1), 0);
  for (unsigned c = 1; c <= 7; ++c) EXPECT_EQ(m.in(c), 0) << c;
  EXPECT_EQ(m.ui->open, 0);
  EXPECT_TRUE(m.host.take().empty());
  EXPECT_EQ(m.in(0), 1);
  EXPECT_EQ(m.ui->open, 1);
  EXPECT_EQ(m.ui->current_section, 1u);
  EXPECT_EQ(m.host.take(), Log{"open"});
  EXPECT_EQ(vantle_runtime_ui_handle_input(nullptr, 0, 1, 0), 0);
}

TEST(RuntimeUiInput, OpenMenuTable) {
  Menu m({item("a1", "A", 0), item("a2", "A", 0), item("a3", "A", 0), item("b1", "B", 0)});
  m.in(0);
  m.host.take();
  struct Step {
    unsigned code;
    int pressed, repeat;
    int32_t open, in_section;
    size_t section, cur;
  };
  // The rows form one sequence on one menu: the state a row expects is where the next one starts,
  // so a row added in the middle can shift those after it. Section A has three items, hence up
  // from item 0 lands on 2. Repeats count for down, but not for accept, back or menu.
  const Step steps[] = {
      {2, 1, 0, 1, 0, 1, 0},  // up from section 0 wraps to the last
      {3, 1, 1, 1, 0, 0, 0},  // down repeats step too, wrapping
      {4, 1, 0, 1, 0, 0, 0},  // left and right do nothing in the section list
      {5, 1, 0, 1, 0, 0, 0},
      {6, 0, 0, 1, 0, 0, 0},  // release: nothing
      {7, 1, 0, 1, 0, 0, 0},  // unknown code: nothing
      {6, 1, 1, 1, 0, 0, 0},  // repeat of accept does not enter
      {6, 1, 0, 1, 1, 0, 0},  // accept enters
      {2, 1, 0, 1, 1, 0, 2},  // up on the first item: the last
      {3, 1, 0, 1, 1, 0, 0},  // down on the last: the first
      {3, 1, 1, 1, 1, 0, 1},
      {1, 1, 1, 1, 1, 0, 1},  // back repeat: nothing
      {1, 1, 0, 1, 0, 0, 0},  // back: section list
      {1, 1, 1, 1, 0, 0, 0},  // back held after leaving: stays open
      {0, 1, 1, 1, 0, 0, 0},  // menu repeat: nothing
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    EXPECT_EQ(m.in(s.code, s.pressed, s.repeat), 1);
    EXPECT_EQ(m.ui->open, s.open);
    EXPECT_EQ(m.ui->in_section, s.in_section);
    EXPECT_EQ(m.ui->current_section, s.section);
    EXPECT_EQ(m.ui->current_item, s.cur);
  }
  EXPECT_TRUE(m.host.take().empty());
  m.ui->text_input = 1;
  EXPECT_EQ(m.in(1), 1);
  EXPECT_EQ(m.ui->open, 0);
  EXPECT_EQ(m.ui->text_input, 0);
  EXPECT_EQ(m.host.take(), Log{"close"});
  m.in(0);
  m.in(6);
  m.host.take();
  EXPECT_EQ(m.in(0), 1);
  EXPECT_EQ(m.ui->open, 0);
  EXPECT_EQ(m.host.take(), Log{"close"});
}

// The press that enters a section leaves the item alone. Repeats from holding it then step a
// choice or a range but not a toggle or an action, so a long press cannot flip or run the first
// item.
TEST(RuntimeUiInput, AcceptHeldEntersOnceThenStepsOnlyChoicesAndRanges) {
  struct Case {
    int32_t kind;
    int32_t after_repeats;
    Log log;
  };
  const Case cases[] = {
      {VANTLE_RUNTIME_UI_CHOICE, 0, {"set k=1", "changed", "set k=0", "changed"}},
      {VANTLE_RUNTIME_UI_RANGE, 2, {"set k=1", "changed", "set k=2", "changed"}},
      {VANTLE_RUNTIME_UI_TOGGLE, 0, {}},
      {VANTLE_RUNTIME_UI_ACTION, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Menu m({item("k", nullptr, c.kind, 0, 5, 1)});
    // Narrowing max after creation works because the menu reads this array; the second repeat then
    // wraps from 1 to 0.
    if (c.kind == VANTLE_RUNTIME_UI_CHOICE) m.items[0].max = 1;
    m.in(0);
    m.host.take();
    m.in(6, 1, 0);
    EXPECT_EQ(m.ui->in_section, 1);
    m.in(6, 1, 1);
    m.in(6, 1, 1);
    EXPECT_EQ(m.host.values["k"], c.after_repeats);
    EXPECT_EQ(m.host.take(), c.log);
  }
  // Left and right in an item list step; a text item does not start on them.
  Menu t({item("txt", nullptr, VANTLE_RUNTIME_UI_TEXT), item("r", nullptr, VANTLE_RUNTIME_UI_RANGE, 0, 9)});
  t.focus(0, 0);
  t.in(5);
  EXPECT_EQ(t.ui->text_input, 0);
  t.in(3);
  t.in(5);
  t.in(4, 1, 1);
  t.in(5, 1, 1);
  EXPECT_EQ(t.host.values["r"], 1);  // +1, -1, +1
}

TEST(RuntimeUiStandard, BuildsItemsFromTheMask) {
  RuntimeUiHost h;
  VantleRuntimeUiStandardDesc sd{};
  // The base descriptor brings the host but no items; those come from the mask and the extras.
  // With neither, or with just an undefined bit, the result is null.
  sd.base = h.desc(nullptr, 0);
  EXPECT_EQ(vantle_runtime_ui_create_standard(nullptr), nullptr);
  EXPECT_EQ(vantle_runtime_ui_create_standard(&sd), nullptr);
  sd.item_mask = 1ull << 40;  // outside the defined bits: builds nothing
  EXPECT_EQ(vantle_runtime_ui_create_standard(&sd), nullptr);

  VantleRuntimeUiItem extras[] = {item("x.one", "Extra", 0), item("x.two", "Audio", 0)};
  sd.item_mask = 0;
  sd.extra_items = extras;
  sd.extra_item_count = 2;
  VantleRuntimeUi* ui = vantle_runtime_ui_create_standard(&sd);
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->desc.item_count, 2u);
  EXPECT_STREQ(ui->section_names[0], "Extra");
  vantle_runtime_ui_destroy(ui);

  // The flags are or-ed together, so their order here means nothing: standard items come out in a
  // fixed order, followed by the extras. x.two joins Audio behind audio.volume as item 1 of
  // section 2, while x.one adds its own section at the end.
  sd.item_mask = VANTLE_RUNTIME_UI_STD_FMV_FILTER | VANTLE_RUNTIME_UI_STD_TEXTURE_FILTER |
                 VANTLE_RUNTIME_UI_STD_AUDIO_VOLUME | VANTLE_RUNTIME_UI_STD_FULLSCREEN | VANTLE_RUNTIME_UI_STD_RESET;
  ui = vantle_runtime_ui_create_standard(&sd);
  ASSERT_NE(ui, nullptr);
  std::vector<std::string> keys, sections;
  for (size_t i = 0; i < ui->desc.item_count; ++i) keys.push_back(ui->desc.items[i].key);
  for (size_t i = 0; i < ui->section_count; ++i) sections.push_back(ui->section_names[i]);
  EXPECT_EQ(keys, (std::vector<std::string>{"display.fullscreen", "graphics.texture_filter", "graphics.fmv_filter",
                                            "audio.volume", "system.reset", "x.one", "x.two"}));
  EXPECT_EQ(sections, (std::vector<std::string>{"Display", "Graphics", "Audio", "System", "Extra"}));
  EXPECT_STREQ(vantle_runtime_ui_section_item(ui, 2, 1)->key, "x.two");
  const VantleRuntimeUiItem& fmv = ui->desc.items[2];
  EXPECT_EQ(fmv.choice_count, 4u);
  EXPECT_STREQ(fmv.choice_labels[3], "Bicubic");
  EXPECT_STREQ(fmv.description, "Choose how full-motion video is scaled up.");
  vantle_runtime_ui_destroy(ui);
}

TEST(RuntimeUiStandard, ViewModeScalesAndVolume) {
  struct Case {
    int32_t options;
    std::vector<std::string> labels;
    int32_t from, to;
    bool called;
  };
  // The options decide which modes are listed, but the stored values stay 0 Native, 1 fixed and 2
  // Adaptive whatever the position. With Adaptive alone, a step from 0 gives 2 and a step from 2
  // wraps to 0. Native alone steps onto itself, so nothing is written.
  const Case cases[] = {
      {0, {"Native"}, 0, 0, false},
      {VANTLE_RUNTIME_UI_VIEW_ADAPTIVE, {"Native", "Adaptive"}, 2, 0, true},
      {VANTLE_RUNTIME_UI_VIEW_ADAPTIVE, {"Native", "Adaptive"}, 0, 2, true},
      {VANTLE_RUNTIME_UI_VIEW_FIXED | VANTLE_RUNTIME_UI_VIEW_ADAPTIVE, {"Native", "16:9 fixed", "Adaptive"}, 1, 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    RuntimeUiHost h;
    VantleRuntimeUiStandardDesc sd{};
    sd.base = h.desc(nullptr, 0);
    sd.item_mask = VANTLE_RUNTIME_UI_STD_VIEW_MODE;
    sd.view_mode_options = c.options;
    VantleRuntimeUi* ui = vantle_runtime_ui_create_standard(&sd);
    ASSERT_NE(ui, nullptr);
    const VantleRuntimeUiItem& it = ui->desc.items[0];
    ASSERT_EQ(it.choice_count, c.labels.size());
    for (size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(c.labels[i], it.choice_labels[i]);
    h.values["display.view_mode"] = c.from;
    vantle_runtime_ui_open(ui);
    vantle_runtime_ui_enter_section(ui, 0);
    h.take();
    vantle_runtime_ui_adjust_current(ui, 1, 0, 0);
    EXPECT_EQ(h.values["display.view_mode"], c.to);
    EXPECT_EQ(h.take().empty(), !c.called);
    vantle_runtime_ui_destroy(ui);
  }

  // A window scale limit of 0 or -4 falls back to 8, and 3 is used as given. Volume moves by 5
  // within 0 to 100: 97 + 5 is cut to 100, 100 - 5 gives 95, and 3 - 5 is cut to 0.
  for (int32_t max : {0, -4, 3}) {
    RuntimeUiHost h;
    VantleRuntimeUiStandardDesc sd{};
    sd.base = h.desc(nullptr, 0);
    sd.item_mask = VANTLE_RUNTIME_UI_STD_WINDOW_SCALE | VANTLE_RUNTIME_UI_STD_RESOLUTION_SCALE |
                   VANTLE_RUNTIME_UI_STD_AUDIO_VOLUME;
    sd.max_window_scale = max;
    VantleRuntimeUi* ui = vantle_runtime_ui_create_standard(&sd);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->desc.items[0].min, 1);
    EXPECT_EQ(ui->desc.items[0].max, max > 0 ? max : 8);
    EXPECT_EQ(ui->desc.items[1].max, 8);
    vantle_runtime_ui_open(ui);
    vantle_runtime_ui_enter_section(ui, 2);  // "Audio"
    h.values["audio.volume"] = 97;
    vantle_runtime_ui_adjust_current(ui, 1, 0, 0);
    EXPECT_EQ(h.values["audio.volume"], 100);
    vantle_runtime_ui_adjust_current(ui, -1, 0, 0);
    EXPECT_EQ(h.values["audio.volume"], 95);
    h.values["audio.volume"] = 3;
    vantle_runtime_ui_adjust_current(ui, -1, 0, 0);
    EXPECT_EQ(h.values["audio.volume"], 0);
    vantle_runtime_ui_destroy(ui);
  }
}

// Random descriptors and inputs: every table access stays inside the tables
// the host handed over (AddressSanitizer reports otherwise).
TEST(RuntimeUiInput, RandomDescriptorsAndInputsStayInBounds) {
  std::mt19937 rng(79);
  static const char* const kSections[] = {nullptr, "", "Settings", "A", "B"};
  for (int round = 0; round < 300; ++round) {
    RuntimeUiHost h;
    const size_t n = 1 + rng() % 6;
    // Sized once, before pointers are taken: the items point into keys, vals and labels, so
    // growing one of these vectors later could leave them dangling.
    std::vector<VantleRuntimeUiItem> items(n);
    std::vector<std::vector<int32_t>> vals(n);
    std::vector<std::vector<const char*>> labels(n);
    std::vector<std::string> keys(n);
    for (size_t i = 0; i < n; ++i) {
      keys[i] = "k" + std::to_string(i);
      VantleRuntimeUiItem& it = items[i];
      it.key = keys[i].c_str();
      it.section = kSections[rng() % 5];
      it.kind = static_cast<int32_t>(rng() % 7);
      const int32_t edges[] = {INT32_MIN, -3, 0, 2, 5, INT32_MAX};
      it.min = edges[rng() % 6];
      it.max = edges[rng() % 6];
      it.step = edges[rng() % 6];
      if (it.kind == VANTLE_RUNTIME_UI_CHOICE && rng() % 2) {
        const size_t c = 1 + rng() % 4;
        for (size_t j = 0; j < c; ++j) vals[i].push_back(static_cast<int32_t>(rng() % 5));
        labels[i].assign(c, "L");
        it.choice_count = c;
        it.choice_values = vals[i].data();
        it.choice_labels = labels[i].data();
      }
      h.values[keys[i]] = edges[rng() % 6];
    }
    VantleRuntimeUiDesc d = h.desc(items.data(), n);
    VantleRuntimeUi* ui = vantle_runtime_ui_create(&d);
    ASSERT_NE(ui, nullptr);
    for (int s = 0; s < 60; ++s) {
      h.get_ok = rng() % 8 != 0;
      h.set_ok = rng() % 8 != 0;
      h.set_text_ok = rng() % 4 != 0;
      vantle_runtime_ui_handle_input(ui, rng() % 9, static_cast<int>(rng() % 4 != 0), static_cast<int>(rng() % 3 == 0));
      // At most three sections and six items exist, so an index of up to 7 can point past the end.
      // The menu has to check both indexes where it uses them, not only where input moves them.
      if (rng() % 10 == 0) ui->current_section = rng() % 8;
      if (rng() % 10 == 0) ui->current_item = rng() % 8;
    }
    vantle_runtime_ui_destroy(ui);
  }
}
