// Shared helpers for the test programs: temporary folders, files, byte
// builders, synthetic BIOS images and running real tools without a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tw_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const Bytes& data);
void write_text(const fs::path& p, const std::string& text);
Bytes read_file(const fs::path& p);
std::string read_text(const fs::path& p);

// A deterministic BIOS-sized image (524288 bytes unless told otherwise) whose
// words follow a simple pattern derived from the seed.
Bytes make_bios(uint32_t seed = 1, size_t size = 524288);

// Little-endian byte builder for crafted binary fixtures.
class ByteBuilder {
 public:
  ByteBuilder& u8(uint8_t v);
  ByteBuilder& le16(uint16_t v);
  ByteBuilder& le32(uint32_t v);
  ByteBuilder& le64(uint64_t v);
  ByteBuilder& be16(uint16_t v);
  ByteBuilder& be32(uint32_t v);
  ByteBuilder& be64(uint64_t v);
  ByteBuilder& bytes(const Bytes& b);
  ByteBuilder& str(const std::string& s);          // without terminator
  ByteBuilder& fill(size_t count, uint8_t v = 0);
  ByteBuilder& pad_to(size_t size, uint8_t v = 0);  // grows to size
  size_t size() const { return data_.size(); }
  const Bytes& data() const { return data_; }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
};

uint32_t load_le32(const uint8_t* p);
uint16_t load_le16(const uint8_t* p);

// Paths into the source tree (tests/data and friends).
fs::path source_dir();
fs::path data_path(const std::string& rel);

// Runs a program found on PATH with an argument vector (no shell). Returns its
// exit status (-1 when it could not be started); stdout and stderr are
// captured into *output when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                const fs::path& cwd = {});
bool have_program(const std::string& name);

// Sets an environment variable (a null value unsets it) for the object's
// lifetime; the destructor puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace tw_test
