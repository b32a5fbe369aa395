// Disc identification of a 700 MiB raw BIN (sparse, read once before the
// timed runs so every read comes from the page cache): identify_disc without the CRC pass (resolution, TOC
// fingerprint, volume probe, 16 MiB serial scan) and with it (the whole data
// file through CRC-32). The peers in the same run: reading the 16 MiB scan
// window alone, and zlib's crc32 over the same file in the same 1 MiB chunks.
//   TW_BENCH_DISC  another image to identify (default: the sparse image made in /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disc/disc_identity.h"

namespace {

constexpr uint64_t kImageBytes = uint64_t(700) << 20;

void put_sector(int fd, uint32_t lba, const uint8_t* user) {
  uint8_t s[2352] = {};
  std::memset(s + 1, 0xFF, 10);
  const uint32_t f = lba + 150;
  auto bcd = [](uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
  s[12] = bcd(f / 4500);
  s[13] = bcd((f / 75) % 60);
  s[14] = bcd(f % 75);
  s[15] = 2;
  s[18] = s[22] = 0x08;
  std::memcpy(s + 24, user, 2048);
  if (pwrite(fd, s, sizeof s, off_t(lba) * 2352) != off_t(sizeof s)) std::abort();
}

// Reads the file once so the timed runs find it in the page cache.
void warm(const std::string& path) {
  std::vector<uint8_t> buf(1u << 20);
  const int fd = ::open(path.c_str(), O_RDONLY);
  while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

std::string image() {
  static const std::string path = [] {
    if (const char* p = std::getenv("TW_BENCH_DISC")) {
      warm(p);
      return std::string(p);
    }
    const std::string p = "/tmp/tarnwheel_bench_ident_" + std::to_string(getpid()) + ".bin";
    const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) std::abort();
    uint8_t user[2048] = {};
    user[0] = 1;
    std::memcpy(user + 1, "CD001", 5);
    user[6] = 1;
    std::memcpy(user + 40, "BENCH DISC                      ", 32);
    put_sector(fd, 16, user);
    std::memset(user, 0, sizeof user);
    std::strcpy(reinterpret_cast<char*>(user), "BOOT = cdrom:\\SLUS_999.01;1\r\nTCB = 4\r\n");
    put_sector(fd, 24, user);
    if (ftruncate(fd, off_t(kImageBytes)) != 0) std::abort();
    ::close(fd);
    warm(p);
    std::atexit([] {
      if (!std::getenv("TW_BENCH_DISC"))
        std::remove(("/tmp/tarnwheel_bench_ident_" + std::to_string(getpid()) + ".bin").c_str());
    });
    return p;
  }();
  return path;
}

void BM_IdentifyDisc_NoCrc(benchmark::State& state) {
  const std::string path = image();
  for (auto _ : state) {
    auto id = TarnwheelV4::identify_disc(path, "SLUS-99901", 0, false, false, nullptr);
    if (id.serial != "SLUS-99901" || !id.toc_available) state.SkipWithError("image not identified");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_IdentifyDisc_NoCrc)->Unit(benchmark::kMillisecond);

void BM_IdentifyDisc_Crc(benchmark::State& state) {
  const std::string path = image();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto id = TarnwheelV4::identify_disc(path, "SLUS-99901", 0, true, true, nullptr);
    if (!id.crc_computed) state.SkipWithError("CRC not computed");
    benchmark::DoNotOptimize(id);
    bytes += kImageBytes;
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_IdentifyDisc_Crc)->Unit(benchmark::kMillisecond);

// Peer: the serial-scan window read alone.
void BM_Peer_ReadScanWindow(benchmark::State& state) {
  const std::string path = image();
  std::vector<uint8_t> buf(16u << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = pread(fd, buf.data() + done, buf.size() - done, off_t(done));
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_Peer_ReadScanWindow)->Unit(benchmark::kMillisecond);

// Peer: zlib's crc32 over the whole file in 1 MiB chunks.
void BM_Peer_ZlibCrc32File(benchmark::State& state) {
  const std::string path = image();
  std::vector<uint8_t> buf(1u << 20);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      crc = crc32(crc, buf.data(), uInt(n));
      bytes += uint64_t(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Peer_ZlibCrc32File)->Unit(benchmark::kMillisecond);

}  // namespace
