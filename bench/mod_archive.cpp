// Mod archive installation: the DEFLATE decoder on a 64 MiB entry of mixed
// text and binary beside zlib's inflate on the same stream, and whole
// installs of archives of 64 MiB (stored, and deflated to 64 MiB of content)
// into a fresh mods root.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mods/mod_inflate.h"
#include "mods/mod_packages.h"

namespace {

namespace fs = std::filesystem;
using namespace TarnwheelV4;
using Bytes = std::vector<uint8_t>;

// The size divides evenly by the 16 parts that archive() cuts, giving 4 MiB each, and it fits the
// 32-bit size fields of both z_stream and the zip headers.
constexpr size_t kEntryBytes = size_t{64} << 20;

// Alternating 64 KiB stretches of words and of binary records with noise.
Bytes mixed(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ", "mod ", "archive ", "installs ", "into ", "a ", "folder\n",
                                       "of ", "its ", "own. ", "overlay ", "payload "};
  Bytes out(size);
  uint32_t x = seed;
  // A 32-bit xorshift generator: a zero state would stay zero for good, so the seed must not be 0.
  // The fixed seed makes the bytes the same on each run.
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  size_t i = 0;
  while (i < size) {
    const size_t stop = std::min(size, i + 65536);
    // Bit 16 of the position picks the kind: words from 0, records from 65536, words again from
    // 131072. Both branches run exactly to stop, so i is a multiple of 65536 here.
    if ((i >> 16) & 1) {
      for (; i < stop; ++i) {
        const size_t field = i % 24;
        // A 24-byte record: four bytes of the position, low byte first, eight of noise, four
        // zeros, then the field numbers 16 to 23. The record at 65544 starts 08 00 01 00.
        out[i] = field < 4 ? uint8_t(i >> (8 * field)) : field < 12 ? uint8_t(next()) : field < 16 ? 0 : uint8_t(field);
      }
    } else {
      // The inner check on stop cuts a word short at the end of the stretch, so nothing is written
      // past out.
      while (i < stop)
        for (const char* c = kWords[next() % 12]; *c && i < stop; ++c) out[i++] = uint8_t(*c);
    }
  }
  return out;
}

Bytes deflate_raw(const Bytes& data, int level) {
  z_stream z{};
  // Negative window bits give a raw stream without zlib header or checksum, the form a zip entry
  // holds.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings made by deflateInit2, so it comes after it. With that much
  // room the single Z_FINISH call below can complete the stream.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const Bytes& entry() {
  static const Bytes data = mixed(kEntryBytes, 7);
  return data;
}
// Built on the first call and then kept, so the benchmarks fetch it before their loops and
// compression stays out of the timing.
const Bytes& entry_deflated() {
  static const Bytes packed = deflate_raw(entry(), 6);
  return packed;
}

void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Low half first, so 0x04034B50 becomes the bytes 50 4B 03 04.
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

struct Entry {
  std::string name;
  Bytes data;
  bool deflate;
};

// Builds the archive in one pass: local headers and data go to zip while the matching directory
// records gather in central, which is appended at the end.
Bytes make_zip(const std::vector<Entry>& entries) {
  Bytes zip, central;
  for (const Entry& e : entries) {
    const Bytes packed = e.deflate ? deflate_raw(e.data, 6) : e.data;
    const uint32_t crc = uint32_t(crc32(0, e.data.data(), uInt(e.data.size())));
    // Taken before the local header is appended, because the directory record must point at the
    // start of that header.
    const uint32_t offset = uint32_t(zip.size());
    // The two headers share their middle fields, so one body writes both, and c adds the fields
    // that belong to the directory record alone.
    for (Bytes* b : {&zip, &central}) {
      const bool c = b == &central;
      put32(*b, c ? 0x02014B50 : 0x04034B50);
      // The high byte 3 marks a Unix origin, which makes the upper half of the external attributes
      // below a Unix file mode.
      if (c) put16(*b, 0x031E);
      put16(*b, 20);
      put16(*b, 0);
      put16(*b, e.deflate ? 8 : 0);
      put32(*b, 0);
      put32(*b, crc);
      put32(*b, uint32_t(packed.size()));
      put32(*b, uint32_t(e.data.size()));
      put16(*b, uint16_t(e.name.size()));
      put16(*b, 0);
      if (c) {
        put16(*b, 0);
        put16(*b, 0);
        put16(*b, 0);
        // Octal 0100644 is a regular file with mode rw-r--r--; shifted into the upper half it is
        // 0x81A40000.
        put32(*b, 0100644u << 16);
        put32(*b, offset);
      }
      b->insert(b->end(), e.name.begin(), e.name.end());
    }
    zip.insert(zip.end(), packed.begin(), packed.end());
  }
  const uint32_t directory = uint32_t(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  put32(zip, 0x06054B50);
  // One 32-bit zero covers the two 16-bit disk numbers.
  put32(zip, 0);
  put16(zip, uint16_t(entries.size()));
  put16(zip, uint16_t(entries.size()));
  put32(zip, uint32_t(central.size()));
  put32(zip, directory);
  put16(zip, 0);
  return zip;
}

const fs::path& area() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("bench-mod-archive-" + std::to_string(getpid()));
    fs::create_directories(d);
    // The handler works the path out again: it is registered before dir is fully constructed, so
    // at exit dir is destroyed before the handler runs.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("bench-mod-archive-" + std::to_string(getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// An archive of a manifest and 64 MiB of content in 16 files.
fs::path archive(bool deflate) {
  const fs::path path = area() / (deflate ? "deflated.zip" : "stored.zip");
  // A finished archive is reused when the library calls a benchmark again, and the stored one also
  // serves BM_InstallFloor.
  if (fs::exists(path)) return path;
  const std::string manifest =
      "format_version = 6\nid = \"big\"\nversion = \"1.0.0\"\nname = \"Big\"\n[[target]]\ngame_id = \"*\"\n";
  std::vector<Entry> entries = {{"manifest.toml", Bytes(manifest.begin(), manifest.end()), deflate}};
  for (int i = 0; i < 16; ++i) {
    const Bytes& all = entry();
    const size_t part = kEntryBytes / 16;
    entries.push_back({"data/part" + std::to_string(i) + ".bin",
                       Bytes(all.begin() + i * part, all.begin() + (i + 1) * part), deflate});
  }
  const Bytes zip = make_zip(entries);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
  return path;
}

void BM_InflateDeflate(benchmark::State& state) {
  const Bytes& packed = entry_deflated();
  Bytes out;
  for (auto _ : state) {
    if (!inflate_deflate(packed.data(), packed.size(), kEntryBytes, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  // Compared after the loop, so the check costs no measured time; it sees the output of the last
  // pass.
  if (out != entry()) state.SkipWithError("wrong output");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_InflateDeflate)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes& packed = entry_deflated();
  Bytes out(kEntryBytes);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = uInt(packed.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // The output buffer holds exactly the whole entry, so one Z_FINISH call must reach the end of
    // the stream.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib refused");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

void BM_InstallArchive(benchmark::State& state) {
  const bool deflate = state.range(0) != 0;
  const fs::path zip = archive(deflate);
  state.counters["archive_MiB"] = double(fs::file_size(zip)) / (1 << 20);
  for (auto _ : state) {
    // Clearing the previous root and constructing the manager are not timed.
    state.PauseTiming();
    const fs::path root = area() / "root";
    std::error_code ec;
    fs::remove_all(root, ec);
    ModPackageManager manager{root};
    std::string error;
    state.ResumeTiming();
    if (!manager.install_archive(zip, nullptr, nullptr, &error)) state.SkipWithError(error.c_str());
  }
  // Counts unpacked content in both cases, so the stored and deflated rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
// Wall-clock time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_InstallArchive)->Arg(0)->Arg(1)->ArgName("deflated")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The floor under any install on this machine: reading the archive into
// fresh memory and writing its 64 MiB of content as 16 files into a fresh
// folder, nothing else.
void BM_InstallFloor(benchmark::State& state) {
  const fs::path zip = archive(false);
  const Bytes& all = entry();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = area() / "floor";
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
    {
      std::ifstream in(zip, std::ios::binary);
      Bytes archive_bytes(fs::file_size(zip));
      in.read(reinterpret_cast<char*>(archive_bytes.data()), std::streamsize(archive_bytes.size()));
      benchmark::DoNotOptimize(archive_bytes.data());
    }
    // The old folder is removed while the clock is stopped, but creating the new one is part of
    // the floor.
    fs::create_directories(root);
    const size_t part = kEntryBytes / 16;
    for (int i = 0; i < 16; ++i)
      std::ofstream(root / ("part" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(all.data() + i * part), std::streamsize(part));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_InstallFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
