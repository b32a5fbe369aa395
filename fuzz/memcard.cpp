// The memory-card loader from arbitrary file contents: a file is taken as a
// card exactly when it is a card image (131,072 bytes starting with "MC"),
// the loaded card is the file's bytes, and neither binding at start nor
// moving the cards to a folder that holds the file ever changes it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/sio/memcard.h"

namespace {

std::string s_root;

void remove_scratch() {
  for (const char* name : {"/a/card1.mcd", "/a/card2.mcd", "/b/card1.mcd", "/b/card2.mcd"})
    std::remove((s_root + name).c_str());
  rmdir((s_root + "/a").c_str());
  rmdir((s_root + "/b").c_str());
  rmdir(s_root.c_str());
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

std::vector<uint8_t> get(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

bool is_card(const uint8_t* data, size_t size) {
  return size == MEMCARD_SIZE && data[0] == 'M' && data[1] == 'C';
}

// The loaded card is the file's bytes, sector by sector.
void check_loaded(int slot, const uint8_t* data) {
  uint8_t sector[MEMCARD_SECTOR_SIZE];
  for (uint32_t s = 0; s < MEMCARD_SECTORS; s += 97) {
    if (memcard_read_sector(slot, s, sector) != 0) std::abort();
    if (std::memcmp(sector, data + s * MEMCARD_SECTOR_SIZE, MEMCARD_SECTOR_SIZE) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (s_root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/fuzz_memcard_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    s_root = tmpl;
    std::atexit(remove_scratch);
    if (mkdir((s_root + "/a").c_str(), 0700) != 0 || mkdir((s_root + "/b").c_str(), 0700) != 0) std::abort();
  }
  const std::string a = s_root + "/a", b = s_root + "/b";
  const std::string file = a + "/card1.mcd";
  const bool card = is_card(data, size);

  // Binding at start.
  put(file, data, size);
  MemcardSlotConfig cfg{file.c_str(), 1, nullptr, 0};
  memcard_init_slots(a.c_str(), &cfg);
  if (memcard_is_present(0) != (card ? 1 : 0)) std::abort();
  if (card) check_loaded(0, data);
  MemcardSummary summary;
  if (memcard_summary_path(file.c_str(), &summary) != 0 || summary.valid != (card ? 1 : 0)) std::abort();
  memcard_reload_bound();
  if (memcard_is_present(0) != (card ? 1 : 0)) std::abort();
  memcard_flush_all();
  if (get(file) != std::vector<uint8_t>(data, data + size)) std::abort();
  std::remove(file.c_str());

  // Moving a bound card into a folder that already holds the file.
  memcard_init(a.c_str());
  put(b + "/card1.mcd", data, size);
  const int32_t moved = memcard_rebind_dir(b.c_str());
  if (moved != (card ? 0 : -1) || memcard_is_present(0) != (card ? 1 : 0)) std::abort();
  if (card) check_loaded(0, data);
  memcard_flush_all();
  if (get(b + "/card1.mcd") != std::vector<uint8_t>(data, data + size)) std::abort();
  std::remove((b + "/card1.mcd").c_str());
  std::remove((b + "/card2.mcd").c_str());
  return 0;
}
