// The launcher theme: palettes by system code, the ImGui style built from a
// theme, the shared widgets in a headless ImGui context, the asset lookup and
// the link that hands its address to the desktop's opener.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>

#include <cmath>
#include <string>

#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/recording_opener.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// Holds the launcher theme to literal expected values and runs its widgets in a headless ImGui
// context. Palette cases send a system code through launcher_theme_for_system and compare the
// result, field by field, with the table row looked up by name. Widget cases take their widths and
// positions from ImGui itself or from the window padding, then check returned text, item
// rectangles, click results or vertices. The current theme and the project root outlive a single
// call, so the cases that set them put null back before they end.
struct Rgb {
  float r, g, b;
};
struct PaletteWant {
  const char* name;
  // Position alone ties a colour to its theme field: c[i] is compared with got[i] in
  // PaletteBySystemCode, so both lists must change together. Alpha has no column because all
  // thirteen are expected to be fully opaque.
  Rgb c[13];
  int scanlines;
};

// The palettes as published, field order bg .. text_muted.
const PaletteWant kWant[] = {
    {"default", {{0.039f, 0.051f, 0.086f}, {0.071f, 0.090f, 0.145f}, {0.078f, 0.102f, 0.157f}, {0.125f, 0.165f, 0.243f}, {0.106f, 0.137f, 0.208f}, {0.145f, 0.188f, 0.278f}, {0.169f, 0.208f, 0.314f}, {0.604f, 0.361f, 1.000f}, {0.431f, 0.247f, 0.812f}, {1.000f, 1.000f, 1.000f}, {0.604f, 0.361f, 1.000f}, {0.925f, 0.933f, 0.965f}, {0.529f, 0.565f, 0.659f}}, 1},
    {"PS", {{0.039f, 0.047f, 0.078f}, {0.063f, 0.078f, 0.122f}, {0.071f, 0.094f, 0.149f}, {0.110f, 0.153f, 0.251f}, {0.086f, 0.114f, 0.180f}, {0.129f, 0.176f, 0.271f}, {0.157f, 0.196f, 0.282f}, {0.180f, 0.490f, 1.000f}, {0.102f, 0.353f, 0.839f}, {1.000f, 1.000f, 1.000f}, {0.180f, 0.490f, 1.000f}, {0.910f, 0.925f, 0.961f}, {0.494f, 0.541f, 0.639f}}, 0},
    {"N64", {{0.075f, 0.078f, 0.086f}, {0.106f, 0.110f, 0.122f}, {0.098f, 0.102f, 0.114f}, {0.145f, 0.153f, 0.169f}, {0.125f, 0.129f, 0.145f}, {0.176f, 0.184f, 0.204f}, {0.204f, 0.212f, 0.235f}, {0.878f, 0.227f, 0.184f}, {0.686f, 0.145f, 0.114f}, {1.000f, 1.000f, 1.000f}, {0.204f, 0.451f, 0.878f}, {0.929f, 0.933f, 0.945f}, {0.541f, 0.557f, 0.596f}}, 0},
    {"NES", {{0.051f, 0.055f, 0.063f}, {0.086f, 0.094f, 0.106f}, {0.098f, 0.106f, 0.118f}, {0.149f, 0.161f, 0.180f}, {0.125f, 0.137f, 0.153f}, {0.173f, 0.188f, 0.212f}, {0.200f, 0.216f, 0.239f}, {0.898f, 0.196f, 0.153f}, {0.659f, 0.118f, 0.090f}, {1.000f, 1.000f, 1.000f}, {0.898f, 0.196f, 0.153f}, {0.925f, 0.925f, 0.933f}, {0.541f, 0.557f, 0.588f}}, 1},
    {"GE", {{0.035f, 0.047f, 0.075f}, {0.059f, 0.082f, 0.129f}, {0.067f, 0.094f, 0.149f}, {0.106f, 0.153f, 0.235f}, {0.082f, 0.114f, 0.176f}, {0.122f, 0.173f, 0.263f}, {0.149f, 0.204f, 0.298f}, {0.090f, 0.635f, 0.902f}, {0.055f, 0.451f, 0.702f}, {1.000f, 1.000f, 1.000f}, {0.090f, 0.635f, 0.902f}, {0.914f, 0.929f, 0.961f}, {0.498f, 0.545f, 0.643f}}, 1},
    {"GB", {{0.043f, 0.055f, 0.031f}, {0.071f, 0.090f, 0.051f}, {0.082f, 0.102f, 0.059f}, {0.122f, 0.153f, 0.086f}, {0.098f, 0.125f, 0.071f}, {0.141f, 0.176f, 0.098f}, {0.180f, 0.220f, 0.125f}, {0.545f, 0.675f, 0.059f}, {0.376f, 0.510f, 0.098f}, {0.043f, 0.055f, 0.031f}, {0.604f, 0.361f, 1.000f}, {0.914f, 0.929f, 0.878f}, {0.545f, 0.573f, 0.475f}}, 0},
    {"GBC", {{0.055f, 0.039f, 0.063f}, {0.090f, 0.063f, 0.102f}, {0.102f, 0.071f, 0.114f}, {0.157f, 0.106f, 0.176f}, {0.129f, 0.090f, 0.145f}, {0.180f, 0.125f, 0.204f}, {0.235f, 0.161f, 0.263f}, {0.859f, 0.239f, 0.616f}, {0.643f, 0.157f, 0.451f}, {1.000f, 1.000f, 1.000f}, {0.604f, 0.361f, 1.000f}, {0.937f, 0.918f, 0.945f}, {0.596f, 0.541f, 0.620f}}, 0},
    {"GBA", {{0.047f, 0.043f, 0.090f}, {0.082f, 0.075f, 0.145f}, {0.094f, 0.086f, 0.165f}, {0.145f, 0.133f, 0.247f}, {0.118f, 0.110f, 0.200f}, {0.161f, 0.149f, 0.271f}, {0.204f, 0.188f, 0.325f}, {0.463f, 0.427f, 0.945f}, {0.325f, 0.290f, 0.741f}, {1.000f, 1.000f, 1.000f}, {0.463f, 0.427f, 0.945f}, {0.922f, 0.918f, 0.957f}, {0.525f, 0.510f, 0.647f}}, 0},
    {"NDS", {{0.035f, 0.043f, 0.055f}, {0.059f, 0.071f, 0.086f}, {0.075f, 0.086f, 0.102f}, {0.114f, 0.133f, 0.157f}, {0.094f, 0.110f, 0.129f}, {0.133f, 0.165f, 0.192f}, {0.204f, 0.235f, 0.267f}, {0.078f, 0.788f, 0.886f}, {0.047f, 0.553f, 0.667f}, {0.020f, 0.043f, 0.055f}, {0.329f, 0.573f, 0.929f}, {0.925f, 0.941f, 0.957f}, {0.557f, 0.596f, 0.639f}}, 0},
};

// Searches the rows for an exact, case-sensitive name. An unknown name gives row 0, so "default"
// has to stay first, and a palette named in a test case must be spelled as in its row to be
// compared with it.
const PaletteWant& want(const char* name) {
  for (const auto& p : kWant)
    if (std::string(p.name) == name) return p;
  return kWant[0];
}

// Compares without a tolerance, which works because both sides come from the same decimal
// literals: 0.039f gives the same bits wherever it is written. A theme value rounded to another
// digit count would fail. The checks don't stop the test, so one run reports each channel that
// differs.
void expect_colour(const LauncherColor& got, float r, float g, float b, float a, const std::string& what) {
  EXPECT_EQ(got.r, r) << what;
  EXPECT_EQ(got.g, g) << what;
  EXPECT_EQ(got.b, b) << what;
  EXPECT_EQ(got.a, a) << what;
}

}  // namespace

// The cases fix how codes are matched: "Ps" and "GBC" show that letter case is ignored, "psx" and
// "gbx" are second names for PS and GB, and "n6" shows that a mere beginning of "n64" does not
// count. Unknown, empty and null codes all get the default palette.
TEST(LauncherTheme, PaletteBySystemCode) {
  const struct {
    const char* code;
    const char* palette;
  } cases[] = {
      {"psx", "PS"},  {"Ps", "PS"},   {"gbx", "GB"},   {"gb", "GB"},   {"gba", "GBA"},  {"GBC", "GBC"},
      {"ge", "GE"},   {"n64", "N64"}, {"n6", "default"}, {"nes", "NES"}, {"nds", "NDS"}, {"snes", "default"},
      {"", "default"}, {nullptr, "default"},
  };
  for (const auto& c : cases) {
    const LauncherTheme t = launcher_theme_for_system(c.code);
    const PaletteWant& w = want(c.palette);
    // Pointers give the separately named theme fields an index, so one loop can walk them beside
    // the expected row. The order here must stay that of the table.
    const LauncherColor* got[13] = {&t.bg,          &t.bg_band,     &t.panel,   &t.card,   &t.frame,
                                    &t.frame_hover, &t.border,      &t.accent,  &t.accent_dim,
                                    &t.accent_text, &t.accent2,     &t.text,    &t.text_muted};
    // A null code is replaced before the string is built, since constructing a std::string from a
    // null pointer is undefined.
    const std::string what = std::string(c.code ? c.code : "(none)") + " -> " + c.palette;
    for (int i = 0; i < 13; ++i) expect_colour(*got[i], w.c[i].r, w.c[i].g, w.c[i].b, 1.0f, what + " #" + std::to_string(i));
    EXPECT_EQ(t.scanlines, w.scanlines) << what;
    // These four colours and the sizes below do not depend on the system, so literals serve for
    // every case. The scanline colour is the one that is not opaque.
    expect_colour(t.ok, 0.275f, 0.890f, 0.608f, 1.0f, what);
    expect_colour(t.warn, 0.961f, 0.698f, 0.235f, 1.0f, what);
    expect_colour(t.focus, 0.220f, 0.882f, 0.902f, 1.0f, what);
    expect_colour(t.scanline, 0.0f, 0.0f, 0.0f, 0.18f, what);
    // Checks the four spacings through their total; StyleReadBack looks at the paddings and gaps
    // that reach the style.
    EXPECT_EQ(t.space_xs + t.space_sm + t.space_md + t.space_lg, 52.0f);
    EXPECT_EQ(t.rounding, 6.0f);
    EXPECT_EQ(t.rounding_lg, 14.0f);
    EXPECT_EQ(t.row_height, 44.0f);
    EXPECT_EQ(t.font_size, 18.0f);
    EXPECT_EQ(t.button_height, 34.0f);
    EXPECT_EQ(t.small_size, 13.0f);
    EXPECT_EQ(t.focus_thickness, 2.5f);
  }
}

TEST(LauncherTheme, StyleReadBack) {
  HeadlessImGui ui;
  const LauncherTheme t = launcher_theme_for_system("n64");
  ImGui::GetStyle().Alpha = 0.5f;  // a leftover the rebuild must undo
  launcher_theme_apply_style(t);
  const ImGuiStyle& s = ImGui::GetStyle();
  // A freshly built ImGuiStyle supplies ImGui's own defaults, so the fields the theme leaves alone
  // are compared with the library in use and not with copied numbers.
  const ImGuiStyle d;
  EXPECT_EQ(s.Alpha, d.Alpha);
  EXPECT_EQ(s.WindowPadding.x, 24.0f);
  EXPECT_EQ(s.WindowPadding.y, 24.0f);
  EXPECT_EQ(s.WindowRounding, 14.0f);
  EXPECT_EQ(s.ChildRounding, 14.0f);
  EXPECT_EQ(s.ChildBorderSize, 1.0f);
  EXPECT_EQ(s.FrameBorderSize, 1.0f);
  EXPECT_EQ(s.FramePadding.x, 16.0f);
  EXPECT_EQ(s.FramePadding.y, 8.0f);
  EXPECT_EQ(s.FrameRounding, 6.0f);
  EXPECT_EQ(s.GrabRounding, 6.0f);
  EXPECT_EQ(s.ItemSpacing.x, 16.0f);
  EXPECT_EQ(s.ItemSpacing.y, 8.0f);
  EXPECT_EQ(s.PopupRounding, d.PopupRounding);
  // Matches x, y, z, w to r, g, b, a exactly, so the colours must reach the style unconverted.
  auto is = [&](ImGuiCol col, const LauncherColor& c) {
    const ImVec4& v = s.Colors[col];
    return v.x == c.r && v.y == c.g && v.z == c.b && v.w == c.a;
  };
  EXPECT_TRUE(is(ImGuiCol_Text, t.text));
  EXPECT_TRUE(is(ImGuiCol_TextDisabled, t.text_muted));
  EXPECT_TRUE(is(ImGuiCol_WindowBg, t.bg));
  for (ImGuiCol c : {ImGuiCol_ChildBg, ImGuiCol_PopupBg, ImGuiCol_ScrollbarBg}) EXPECT_TRUE(is(c, t.panel)) << c;
  for (ImGuiCol c : {ImGuiCol_Border, ImGuiCol_ScrollbarGrab, ImGuiCol_Separator}) EXPECT_TRUE(is(c, t.border)) << c;
  for (ImGuiCol c : {ImGuiCol_FrameBg, ImGuiCol_Button}) EXPECT_TRUE(is(c, t.frame)) << c;
  for (ImGuiCol c : {ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_ScrollbarGrabHovered,
                     ImGuiCol_ButtonHovered, ImGuiCol_Header, ImGuiCol_HeaderHovered})
    EXPECT_TRUE(is(c, t.frame_hover)) << c;
  for (ImGuiCol c : {ImGuiCol_CheckMark, ImGuiCol_ButtonActive, ImGuiCol_HeaderActive}) EXPECT_TRUE(is(c, t.accent)) << c;
  EXPECT_TRUE(is(ImGuiCol_NavHighlight, t.focus));
  // Everything else is ImGui's dark default.
  ImGuiStyle dark;
  // Passing a style fills that one and leaves the context's style, which is under test, as it was.
  ImGui::StyleColorsDark(&dark);
  for (ImGuiCol c : {ImGuiCol_TitleBg, ImGuiCol_SliderGrab, ImGuiCol_Tab, ImGuiCol_PlotLines})
    EXPECT_EQ(s.Colors[c].x, dark.Colors[c].x) << c;
}

TEST(LauncherTheme, Asset) {
  const std::string base = [] {
    // SDL allocates this string and the caller frees it with SDL_free; it may be null. The lambda
    // copies it first so that nothing refers to the freed memory.
    char* b = SDL_GetBasePath();
    std::string s = b ? b : "";
    SDL_free(b);
    return s;
  }();
  ASSERT_FALSE(base.empty());
  // The trailing slash lets the expectations below join base and a name without a separator.
  ASSERT_EQ(base.back(), '/');
  // A drive letter followed by a slash makes a name absolute, so only its backslashes change.
  // "C:relative" below has no slash after the colon and is therefore placed under the base like
  // any relative name.
  EXPECT_EQ(asset("C:\\Games\\art\\box.png"), "C:/Games/art/box.png");
  EXPECT_EQ(asset("/usr/share/x.png"), "/usr/share/x.png");
  EXPECT_EQ(asset("\\\\server\\x.png"), "//server/x.png");
  EXPECT_EQ(asset("assets\\fonts\\a.ttf"), base + "assets/fonts/a.ttf");
  EXPECT_EQ(asset("C:relative"), base + "C:relative");
  EXPECT_EQ(asset(""), base);
  EXPECT_EQ(asset(nullptr), base);
}

// A relative name is taken beside the program when there, else from the
// project root when there, else named beside the program.
TEST(LauncherTheme, AssetFallsBackToTheProjectRoot) {
  const std::string base = asset("");
  tw_test::TempDir root;
  std::filesystem::create_directories(root / "assets/img");
  std::filesystem::create_directories(root / "assets/fonts");
  tw_test::write_text(root / "assets/img/only_in_root.tga", "x");
  // This name exists both beside the program and in the root, so the second case shows that the
  // program's own copy wins.
  tw_test::write_text(root / "assets/fonts/LatoLatin-Regular.ttf", "x");
  launcher_assets_set_project_root(root.path().c_str());
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"assets/img/only_in_root.tga", (root / "assets/img/only_in_root.tga").string()},
      {"assets/fonts/LatoLatin-Regular.ttf", base + "assets/fonts/LatoLatin-Regular.ttf"},  // the build copies it
      {"assets/img/nowhere.tga", base + "assets/img/nowhere.tga"},
      {"", base},
  };
  for (const Case& c : cases) EXPECT_EQ(asset(c.name), c.expected) << c.name;
  // The file is still in the root folder when the last check runs, so the changed answer shows
  // that clearing the root takes effect at once and that the earlier hit was not remembered.
  launcher_assets_set_project_root(nullptr);
  EXPECT_EQ(asset("assets/img/only_in_root.tga"), base + "assets/img/only_in_root.tga");
}

TEST(LauncherTheme, ElideLeft) {
  HeadlessImGui ui;
  ui.frame([] {
    char out[64];
    // Measures the ellipsis plus two letters, so exactly "ef" fits whatever the font. The literal
    // is in two pieces because a hex escape takes every hex digit after it: joined, "\xA6ef" would
    // be read as one oversized character.
    const float two = ImGui::CalcTextSize("\xE2\x80\xA6" "ef").x;
    elide_left("abcdef", two, out, sizeof out);
    EXPECT_STREQ(out, "\xE2\x80\xA6" "ef");
    elide_left("abcdef", 1000, out, sizeof out);
    EXPECT_STREQ(out, "abcdef");
    // Even with no room at all the ellipsis remains, so shortened text never becomes an empty
    // string.
    elide_left("abcdef", 0, out, sizeof out);
    EXPECT_STREQ(out, "\xE2\x80\xA6");
    // Cuts fall on character starts only: never half of a two-byte letter.
    const char* word = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // four e-acute
    elide_left(word, ImGui::CalcTextSize("\xE2\x80\xA6\xC3\xA9").x, out, sizeof out);
    EXPECT_STREQ(out, "\xE2\x80\xA6\xC3\xA9");
    // A path far longer than any fixed scratch buffer.
    const std::string path = "/" + std::string(600, 'd') + "/tail.bin";
    // The path is also longer than the 64-byte output, yet the result needs only 3 + 8 bytes and a
    // terminator. The size of the output must therefore limit the shortened text, not the input.
    elide_left(path.c_str(), ImGui::CalcTextSize("\xE2\x80\xA6tail.bin").x, out, sizeof out);
    EXPECT_STREQ(out, "\xE2\x80\xA6tail.bin");
    // Six bytes leave five for text, while three e-acutes need six. Copying byte by byte would
    // keep half of the third letter; stopping at a character start keeps two letters, four bytes.
    // The width of 1000 rules out shortening as the cause.
    char small[6];
    elide_left("\xC3\xA9\xC3\xA9\xC3\xA9", 1000, small, sizeof small);
    EXPECT_STREQ(small, "\xC3\xA9\xC3\xA9") << "the copy too ends on a character";
  });
}

TEST(LauncherTheme, ImageFitCentered) {
  HeadlessImGui ui;
  ui.frame([] {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The 200 by 100 picture is scaled by the smaller of 100/200 and 100/100, giving 100 by 50.
    // Centred in a width of 300 it starts (300 - 100) / 2 = 100 to the right of the cursor.
    image_fit_centered(LauncherTexture{5, 200, 100}, 100, 100, 300);
    EXPECT_EQ(ImGui::GetItemRectMin().x - start.x, 100.0f);
    EXPECT_EQ(ImGui::GetItemRectSize().x, 100.0f);
    EXPECT_EQ(ImGui::GetItemRectSize().y, 50.0f);
    const ImVec2 next = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The window's draw list already holds the first picture, so only vertices from this index on
    // belong to the placeholder.
    const int before = dl->VtxBuffer.Size;
    // With no texture the whole 100 by 80 box is taken; the stated 200 by 100 would have given a
    // height of 50.
    image_fit_centered(LauncherTexture{0, 200, 100}, 100, 80, 300);  // not loaded: the placeholder
    EXPECT_EQ(ImGui::GetItemRectMin().x - next.x, 100.0f);
    EXPECT_EQ(ImGui::GetItemRectSize().x, 100.0f);
    EXPECT_EQ(ImGui::GetItemRectSize().y, 80.0f);
    // The box is not left empty: a frame and a sign are drawn, all inside it.
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    ASSERT_GT(dl->VtxBuffer.Size - before, 8);
    bool filled_centre = false;
    for (int i = before; i < dl->VtxBuffer.Size; ++i) {
      const ImVec2 p = dl->VtxBuffer[i].pos;
      // The pixel of slack on each side leaves room for the soft edge that ImGui's anti-aliasing
      // draws around shapes.
      EXPECT_TRUE(p.x >= lo.x - 1 && p.x <= hi.x + 1 && p.y >= lo.y - 1 && p.y <= hi.y + 1) << p.x << "," << p.y;
      // One vertex within 20 pixels of the centre on both axes is enough. The corners of the box
      // lie 50 and 40 pixels away, so the frame alone cannot satisfy this.
      filled_centre = filled_centre || (std::abs(p.x - 0.5f * (lo.x + hi.x)) < 20 && std::abs(p.y - 0.5f * (lo.y + hi.y)) < 20);
    }
    EXPECT_TRUE(filled_centre) << "the sign sits in the middle of the box";
  });
}

TEST(LauncherTheme, NeonCtaClicksOnlyWhenEnabled) {
  HeadlessImGui ui;
  const LauncherTheme t = launcher_theme_for_system("psx");
  launcher_theme_set_current(&t);
  launcher_theme_apply_style(t);
  // Placed at (24, 24), the button covers x from 24 to 224 and y from 24 to 64. A click at (120,
  // 44) lands inside and one at (500, 400) misses.
  const ImVec2 size(200, 40);
  // The window padding puts the button at (24, 24).
  EXPECT_FALSE(ui.click(120, 44, [&] { return neon_cta("##play", "PLAY", size, false, true); }));
  EXPECT_TRUE(ui.click(120, 44, [&] { return neon_cta("##play", "PLAY", size, true, true); }));
  EXPECT_FALSE(ui.click(500, 400, [&] { return neon_cta("##play", "PLAY", size, true, false); }));
  // The glow is drawn either way: six rectangles, a body, the gradient, the outline.
  ui.frame([&] { neon_cta("##play", "PLAY", size, false, false); });
  // Nine shapes of at least four vertices make 36. This is a lower bound, because rounded corners
  // and the label add more.
  EXPECT_GE(ImGui::GetDrawData()->TotalVtxCount, 9 * 4);
  // The current theme was given as the address of the local t, so it is cleared before t goes out
  // of scope.
  launcher_theme_set_current(nullptr);
}

TEST(LauncherTheme, LinkHandsItsAddressAloneToTheOpener) {
  RecordingOpener opener;
  HeadlessImGui ui;
  // The space, semicolon and $(id) would be split or run if the address passed through a shell
  // command line. Coming back unchanged in the log shows that it travelled as one argument.
  const char* address = "https://example.org/a b;touch /tmp/x $(id)";
  // The default style's window padding puts the link at (8, 8).
  EXPECT_TRUE(ui.click(20, 12, [&] { return launcher_text_link("Project page", address); }));
  EXPECT_FALSE(ui.click(20, 200, [&] { return launcher_text_link("Project page", address); }));
  // A single entry also proves that the second click, well below the link, opened nothing.
  EXPECT_EQ(opener.wait_log(), std::string(address) + "\n--\n");
  EXPECT_EQ(launcher_open_in_shell("/home/player/saves"), 1);
  EXPECT_EQ(opener.wait_log(2), std::string(address) + "\n--\n/home/player/saves\n--\n");
  // An empty target is turned down with 0, where a started opener gives 1.
  EXPECT_EQ(launcher_open_in_shell(""), 0);
}
