// The launcher model's save password: reading the password block of the
// game's save file (or the plain password file of games without one) into
// the page's text, and writing a typed password of twelve digits 1 to 8 back
// with its check byte.
//
// State: none of its own; it changes the caller's LauncherModel and the
// file it names. Invariants: the page's text is empty unless a complete,
// valid block was read; a typed password that is not twelve such digits
// writes nothing; a save file larger than the bound is never touched, and
// the file is replaced whole, never left half written.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/atomic_file.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"

// ---------------------------------------------------------------------------
// Save password.

namespace {

constexpr size_t kPasswordBlock = 22;
constexpr size_t kPasswordSaveMax = 16u << 20;  // a save file larger than this is not touched

uint8_t password_check(const uint8_t digits[12]) {
  uint8_t h = static_cast<uint8_t>(digits[0] ^ 0x9A);
  for (int i = 1; i < 12; ++i) h = static_cast<uint8_t>((h * 33) ^ digits[i]);
  return h;
}

bool has_text(const char* s) { return s && s[0]; }

}  // namespace

extern "C" {

void launcher_model_password_reload(LauncherModel* m) {
  if (!m) return;
  m->password_text[0] = '\0';
  if (has_text(m->password_save_file)) {
    FILE* f = std::fopen(m->password_save_file, "rb");
    if (!f) return;
    uint8_t block[kPasswordBlock];
    const bool positioned = m->password_block_offset <= 0 || std::fseek(f, m->password_block_offset, SEEK_SET) == 0;
    const size_t got = positioned ? std::fread(block, 1, sizeof block, f) : 0;
    std::fclose(f);
    if (got != sizeof block || std::memcmp(block, "QORPASS", 7) != 0 || block[7] != 0 || block[8] != 1) return;
    for (int i = 0; i < 12; ++i) {
      if (block[9 + i] < 1 || block[9 + i] > 8) return;
    }
    if (password_check(block + 9) != block[21]) return;
    const uint8_t* d = block + 9;
    std::snprintf(m->password_text, sizeof m->password_text, "%u%u%u%u-%u%u%u%u-%u%u%u%u", d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
    return;
  }
  if (has_text(m->password_file)) {
    FILE* f = std::fopen(m->password_file, "rb");
    if (!f) return;
    char line[128];
    if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
    std::fclose(f);
    size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    safe_copy(m->password_text, line);
  }
}

void launcher_model_password_commit(LauncherModel* m, const char* text) {
  if (!m) return;
  if (!has_text(m->password_save_file)) {
    if (!has_text(m->password_file)) return;
    std::string data = text ? text : "";
    data += '\n';
    if (TarnwheelV4::write_file_atomically(m->password_file, data)) launcher_model_password_reload(m);
    return;
  }
  if (!has_text(text)) return;
  uint8_t digits[12];
  int count = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') continue;
    if (c < '1' || c > '8' || count == 12) return;  // rejected: nothing is written
    digits[count++] = static_cast<uint8_t>(c - '0');
  }
  if (count != 12) return;

  const size_t offset = m->password_block_offset > 0 ? static_cast<size_t>(m->password_block_offset) : 0;
  size_t target = m->password_file_min_size > 0 ? static_cast<size_t>(m->password_file_min_size) : 2048;
  if (offset + kPasswordBlock > target) target = offset + kPasswordBlock;
  if (target > kPasswordSaveMax) return;

  std::string data;
  std::error_code ec;
  const bool exists = std::filesystem::exists(m->password_save_file, ec);
  if (exists && !TarnwheelV4::read_small_file(m->password_save_file, data, kPasswordSaveMax)) return;
  if (data.size() < target) data.resize(target, '\0');
  char* block = data.data() + offset;
  std::memcpy(block, "QORPASS", 7);
  block[7] = 0;
  block[8] = 1;
  std::memcpy(block + 9, digits, 12);
  block[21] = static_cast<char>(password_check(digits));
  // The save file is the player's: it is replaced whole, never left half
  // written.
  if (!TarnwheelV4::write_file_atomically(m->password_save_file, data)) return;
  launcher_model_password_reload(m);
}

}  // extern "C"
