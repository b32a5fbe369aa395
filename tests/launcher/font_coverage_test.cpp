// Every character the launcher's pages write in their labels has a glyph in
// the fonts the launcher ships and loads (a missing one draws "?").
#include <gtest/gtest.h>

#include <imgui.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "launcher/shell/launcher_imgui.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// The non-ASCII code points spelt in the string literals of a source file,
// as raw UTF-8 or as \x escapes.
std::set<unsigned> literal_code_points(const std::string& src) {
  std::string bytes;
  bool in_string = false;
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (!in_string) {
      if (c == '"' && (i == 0 || src[i - 1] != '\'')) in_string = true;
      if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') i = src.find('\n', i) == std::string::npos ? src.size() : src.find('\n', i);
      continue;
    }
    if (c == '"') {
      in_string = false;
      bytes += '\0';
      continue;
    }
    if (c == '\\' && i + 1 < src.size()) {
      if (src[i + 1] == 'x' && i + 3 < src.size()) {
        bytes += static_cast<char>(std::stoi(src.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        ++i;
      }
      continue;
    }
    bytes += c;
  }
  std::set<unsigned> out;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    const int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n == 1 || i + n > bytes.size()) {
      ++i;
      continue;
    }
    unsigned cp = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    out.insert(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

TEST(LauncherFonts, EveryCharacterOfThePagesHasAGlyph) {
  const fs::path root = TARNWHEEL_SOURCE_DIR;
  ImFontAtlas atlas;
  ImFontConfig cfg;
  ImFont* font = atlas.AddFontFromFileTTF((root / "assets/fonts/LatoLatin-Regular.ttf").c_str(), 16.0f, &cfg,
                                          launcher_font_ranges(0));
  ASSERT_NE(font, nullptr);
  ImFontConfig merge;
  merge.MergeMode = true;
  atlas.AddFontFromFileTTF((root / "assets/fonts/NotoSansJP-Subset.ttf").c_str(), 16.0f, &merge,
                           atlas.GetGlyphRangesJapanese());
  atlas.AddFontFromFileTTF((root / "assets/fonts/NotoSansSymbols2-Regular.ttf").c_str(), 16.0f, &merge,
                           launcher_font_ranges(2));
  ASSERT_TRUE(atlas.Build());
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "launcher")) {
    const std::string name = e.path().filename().string();
    // Emoji are drawn as pictures by their own path, not from the fonts.
    if (e.path().extension() != ".cpp" || name.find("emoji") != std::string::npos) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    ++files;
    for (unsigned cp : literal_code_points(ss.str())) {
      const bool drawable = cp <= 0xFFFF && font->FindGlyphNoFallback(static_cast<ImWchar>(cp)) != nullptr;
      EXPECT_TRUE(drawable) << name << ": U+" << std::hex << std::uppercase << cp;
    }
  }
  EXPECT_GT(files, 50);
}
