// The chat panel's frame: 200 lines of 256 bytes of player text, each with
// flags out of 20 distinct ones, turned into their display form (the flags
// rendered once from a sheet written at start, then looked up every frame);
// and the emoji scanner alone over the same text, in bytes per second.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/frame/present_ring.h"
#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/vantle_emoji.h"

namespace {

std::string flag(int a, int b) {
  return std::string{'\xF0', '\x9F', '\x87', static_cast<char>(0xA6 + a), '\xF0', '\x9F', '\x87',
                     static_cast<char>(0xA6 + b)};
}

struct Chat {
  std::vector<std::string> lines;
  Chat() {
    char templ[] = "/tmp/bench-emoji-XXXXXX";
    const std::filesystem::path dir = mkdtemp(templ);
    // A sheet of 26 x 26 cells of 24 x 16, every cell filled.
    const uint32_t w = 26 * 24, h = 26 * 16;
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
    const std::string sheet = (dir / "flags.png").string();
    if (png_write_rgb_file(sheet.c_str(), rgb.data(), w, h) != 1 || !vantle_emoji_flags_load(sheet.c_str())) abort();
    std::filesystem::remove_all(dir);
    emoji_set_px(16);
    const char* words[] = {"gg ", "nice one ", "lag? ", "rematch ", "from ", "hello there ", "wp "};
    for (int l = 0; l < 200; ++l) {
      std::string s;
      for (int k = 0; s.size() < 248; ++k) {
        s += words[(l + k) % 7];
        if (k % 3 == 2) s += flag(l % 20, 4);
      }
      s.resize(256);
      lines.push_back(s);
    }
  }
};

Chat& chat() {
  static Chat c;
  return c;
}

void BM_EmojiDisplayFrame(benchmark::State& state) {
  Chat& c = chat();
  char out[512];
  for (auto _ : state) {
    for (const std::string& line : c.lines) {
      emoji_display(line.c_str(), out, sizeof out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["sprites"] = static_cast<double>(emoji_sprites().size());
}
BENCHMARK(BM_EmojiDisplayFrame)->Unit(benchmark::kMicrosecond);

void BM_EmojiScan(benchmark::State& state) {
  Chat& c = chat();
  std::string all;
  for (const std::string& line : c.lines) all += line;
  size_t found = 0;
  for (auto _ : state) {
    size_t pos = 0, at = 0, n = 0;
    while (vantle_emoji_scan(all.data(), all.size(), pos, &at, &n)) {
      pos = at + n;
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_EmojiScan);

}  // namespace
