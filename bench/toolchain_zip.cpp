// Unpacking a toolchain-sized archive with the setup host's ZIP reader: 2,000
// deflated files, 256 MiB of output, on one core, into a folder in memory
// (/dev/shm when there is one) so the disk does not set the pace. The bar is
// 150 MB/s of output; the content deflates like programs do (see
// file_content).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "launcher/setup/toolchain_zip.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
// The division rounds down to 134,217 bytes, so the files total 268,434,000 bytes, slightly under
// 256 MiB.
constexpr size_t kFileBytes = (256u << 20) / kFiles;

// ZIP fields are little-endian; shifting the bytes out keeps them so on any host.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Xorshift step: a zero state would stay zero for good, so seeds must be nonzero.
uint32_t next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Content that deflates about as well as programs and libraries do (about
// 2.6 to 1): 16-byte pieces drawn from a table of 1,024 shared ones, with
// one in three places four bytes of noise instead.
std::vector<uint8_t> file_content(int index) {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(1024 * 16);
    uint32_t x = 0x12345678u;
    for (auto& b : t) b = static_cast<uint8_t>(next(x) >> 24);
    return t;
  }();
  std::vector<uint8_t> data;
  data.reserve(kFileBytes + 16);
  // Seeding from the index gives each file its own content, the same on every run.
  uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
  while (data.size() < kFileBytes) {
    const uint32_t r = next(x);
    // Three draws in ten add 4 bytes and the rest 16, about 12.4 bytes per draw.
    if (r % 10 < 3) {
      const uint32_t noise = next(x);
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(noise >> (8 * i)));
    } else {
      // Evaluated left to right: a shifted value of 1025 gives entry 1, byte offset 16.
      const uint8_t* piece = &table[(r >> 8) % 1024 * 16];
      data.insert(data.end(), piece, piece + 16);
    }
  }
  // The last piece can overshoot by up to 15 bytes, which the reserve above allows for; this trims
  // them.
  data.resize(kFileBytes);
  return data;
}

fs::path scratch_root() {
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

const std::string& archive() {
  // Built on the first call only; later calls return the stored path.
  static std::string path = [] {
    const fs::path p = scratch_root() / ("bench-toolchain-" + std::to_string(::getpid()) + ".zip");
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::string central;
    uint32_t offset = 0;
    std::vector<uint8_t> packed;
    for (int i = 0; i < kFiles; ++i) {
      const std::vector<uint8_t> data = file_content(i);
      const std::string name = "pack/lib/file" + std::to_string(i) + ".so";
      // Worst-case room lets the single Z_FINISH call below complete the stream.
      packed.resize(compressBound(static_cast<uLong>(data.size())));
      z_stream zs{};
      // Negative window bits produce raw deflate without the zlib header and trailer, as ZIP
      // method 8 requires.
      deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      zs.next_in = const_cast<uint8_t*>(data.data());
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = packed.data();
      zs.avail_out = static_cast<uInt>(packed.size());
      deflate(&zs, Z_FINISH);
      const uint32_t csize = static_cast<uint32_t>(zs.total_out);
      deflateEnd(&zs);
      const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
      std::string local;
      // Local header: CRC and sizes are already known here, so the flags stay 0 and no data
      // descriptor follows the data.
      put32(local, 0x04034b50);
      put16(local, 20);
      put16(local, 0);
      put16(local, 8);
      put32(local, 0);
      put32(local, crc);
      put32(local, csize);
      put32(local, static_cast<uint32_t>(data.size()));
      put16(local, static_cast<uint16_t>(name.size()));
      put16(local, 0);
      local += name;
      std::fwrite(local.data(), 1, local.size(), f);
      std::fwrite(packed.data(), 1, csize, f);
      put32(central, 0x02014b50);
      // The high byte 3 marks a Unix host, which gives the mode stored in the external attributes
      // below its meaning.
      put16(central, 0x031E);
      put16(central, 20);
      put16(central, 0);
      put16(central, 8);
      put32(central, 0);
      put32(central, crc);
      put32(central, csize);
      put32(central, static_cast<uint32_t>(data.size()));
      put16(central, static_cast<uint16_t>(name.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, 0100644u << 16);
      // Must be the offset of this file's local header, so it is written before offset advances.
      // The first name has 17 characters, so the second entry starts at 30 + 17 + csize.
      put32(central, offset);
      central += name;
      offset += static_cast<uint32_t>(local.size()) + csize;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, kFiles);
    put16(end, kFiles);
    put32(end, static_cast<uint32_t>(central.size()));
    // After the loop, offset is the total size of the local entries, which is where the central
    // directory starts.
    put32(end, offset);
    put16(end, 0);
    std::fwrite(central.data(), 1, central.size(), f);
    std::fwrite(end.data(), 1, end.size(), f);
    std::fclose(f);
    return p.string();
  }();
  return path;
}

void BM_UnpackToolchainArchive(benchmark::State& state) {
  // Fetched before the timed loop, so building the archive is not measured.
  const std::string& zip = archive();
  const fs::path dest = scratch_root() / ("bench-toolchain-out-" + std::to_string(::getpid()));
  for (auto _ : state) {
    // Emptying the destination is untimed, and each iteration unpacks into a fresh folder.
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    std::string error;
    if (!toolchain_zip::extract(zip, dest.string(), &error)) state.SkipWithError(error.c_str());
  }
  fs::remove_all(dest);
  // Counts unpacked bytes, so the reported rate is output per second of wall time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_UnpackToolchainArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The archive is made once per run and removed at the end.
struct RemoveArchive {
  // The path is rebuilt rather than taken from archive(), whose static string is constructed later
  // than this object and so destroyed earlier. The error code also covers a run where no archive
  // was made.
  ~RemoveArchive() {
    std::error_code ec;
    fs::remove(scratch_root() / ("bench-toolchain-" + std::to_string(::getpid()) + ".zip"), ec);
  }
} remove_archive;

}  // namespace
