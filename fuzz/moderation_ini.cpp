// moderation.ini from arbitrary bytes: the reader must never crash, keeps at
// most 512 entries whose ids are 1..39 safe characters and whose names hold
// no control characters, and the file written from them reads back to the
// same list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "launcher/online/vantle_moderation.h"

namespace {

struct Row {
  std::string id, name;
  int level;
  bool operator==(const Row& o) const { return id == o.id && name == o.name && level == o.level; }
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (int i = 0; i < vantle_moderation_count(); ++i) {
    char id[40], name[64];
    int level = 0;
    if (!vantle_moderation_get(i, id, sizeof id, name, sizeof name, &level)) abort();
    out.push_back({id, name, level});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = fuzz_scratch::folder();
  {
    std::ofstream f(dir / "moderation.ini", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vantle_moderation_load(dir.c_str());
  const std::vector<Row> first = rows();
  if (first.size() > 512) abort();
  for (const Row& r : first) {
    if (r.id.empty() || r.id.size() > 39 || r.name.size() > 63 || (r.level != 1 && r.level != 2)) abort();
    for (unsigned char c : r.id)
      if (c <= 0x20 || c == 0x7F || strchr("=;[]#", c)) abort();
    for (unsigned char c : r.name)
      if (c < 0x20 || c == 0x7F) abort();
  }
  if (vantle_moderation_save() != 0) abort();
  vantle_moderation_load(dir.c_str());
  // Saving groups ignored entries before blocked ones.
  std::vector<Row> grouped;
  for (int level : {1, 2})
    for (const Row& r : first)
      if (r.level == level) grouped.push_back(r);
  if (!(rows() == grouped)) abort();
  char list[64];
  const int full = vantle_moderation_blocked_list(list, sizeof list);
  if (full < 0 || strlen(list) >= sizeof list || (static_cast<size_t>(full) < sizeof list && strlen(list) != static_cast<size_t>(full)))
    abort();
  return 0;
}
