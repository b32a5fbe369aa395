// Reads one numeric member out of a JSON members text ("name":123 or
// "name":"0x1F"), as the statistics writers produce them. Missing: ~0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tw_test {

inline uint64_t json_member_u64(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t p = text.find(key);
  if (p == std::string::npos) return ~0ull;
  const char* s = text.c_str() + p + key.size();
  if (*s == '"') return std::strtoull(s + 1, nullptr, 0);
  return std::strtoull(s, nullptr, 10);
}

// One member of the statistics text that `writer` puts in a 1 KiB buffer.
inline uint64_t stats_member_u64(int (*writer)(char*, size_t), const std::string& name) {
  char buf[1024];
  writer(buf, sizeof buf);
  return json_member_u64(buf, name);
}

}  // namespace tw_test
