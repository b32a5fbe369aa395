// The mods runtime's hot and heavy paths: the disc sector patcher on every
// sector read (nothing committed: under 10 ns; 1,000 disc writes and 100
// overlays committed, an unpatched sector: under 300 ns) and the whole-image
// digest of a 256 MiB image against sha256sum on the same file in the same
// run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mods/mod_feature_rules.h"
#include "mods/mod_runtime.h"

// POSIX leaves this declaration to the program. It stays outside the unnamed namespace, where the
// name would mean a different variable with internal linkage.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace TarnwheelV4;

fs::path temp_folder() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/tw-bench-modrt-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

void BM_PatchSector_NothingCommitted(benchmark::State& state) {
  const fs::path root = temp_folder();
  if (!mod_runtime_initialize(root / "mods", "G", 0x80010000u, "", nullptr)) std::abort();
  mod_runtime_enable_disc_patches();
  std::vector<uint8_t> sector(2352, 0);
  uint32_t lba = 0;
  for (auto _ : state) {
    // The mask keeps the sector number within 0 to 65535 however many iterations run.
    mod_runtime_patch_disc_sector(lba++ & 0xFFFF, 1, sector.data(), 2352);
    benchmark::DoNotOptimize(sector.data());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PatchSector_NothingCommitted);

void BM_PatchSector_LoadedPlanUnpatchedSector(benchmark::State& state) {
  const fs::path root = temp_folder();
  const fs::path disc = root / "disc.iso";
  std::ofstream(disc, std::ios::binary) << std::string(1 << 20, '\0');
  std::string disc_sha, error;
  // The manifest names its disc by digest, so the image is written and hashed before the manifest
  // text is built.
  if (!sha256_file(disc, disc_sha, &error)) std::abort();
  const fs::path pkg = root / "mods" / "installed" / "big" / "1.0.0";
  fs::create_directories(pkg);
  std::string text = "format_version = 6\nid = \"big\"\nversion = \"1.0.0\"\nname = \"Big\"\n"
                     "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc_sha + "\"\n"
                     "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";
  // One write per 2048-byte user sector, 16 bytes in: i = 3 gives offset 6160. Together they cover
  // sectors 0 to 999.
  for (int i = 0; i < 1000; ++i)
    text += "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(i * 2048 + 16) +
            "\nexpected = \"00000000\"\nreplace = \"01020304\"\n";
  const std::string payload(1024, 'p');
  std::ofstream(pkg / "o.bin", std::ios::binary) << payload;
  // Raw offsets count 2352 bytes a sector, so the overlays start at sectors 2000 to 2099. They
  // share one payload file and its digest.
  for (int i = 0; i < 100; ++i)
    text += "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = " +
            std::to_string((2000 + i) * 2352) + "\nfile = \"o.bin\"\nsha256 = \"" + fingerprint_text(payload) + "\"\n";
  std::ofstream(pkg / "manifest.toml") << text;
  if (!mod_runtime_initialize(root / "mods", "G", 0x80010000u, "", &error)) std::abort();
  if (!mod_runtime_commit(disc, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  mod_runtime_enable_disc_patches();
  // A Form 1 raw sector: the user pass runs too.
  std::vector<uint8_t> sector(2352, 0);
  // Byte 15, after 12 sync and 3 address bytes, is the mode. Mode 2 with the form bit in byte 18
  // left at zero means Form 1.
  sector[15] = 2;
  uint32_t n = 0;
  for (auto _ : state) {
    // Sectors run from 5000 to 6023, clear of the writes below 1000 and the overlays at 2000 to
    // 2099, so the call measures a lookup that finds nothing.
    mod_runtime_patch_disc_sector(5000 + (n++ & 0x3FF), 1, sector.data(), 2352);
    benchmark::DoNotOptimize(sector.data());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PatchSector_LoadedPlanUnpatchedSector);

// Members are initialized in declaration order, and file is built from root, so root must stay
// first.
struct BigImage {
  fs::path root = temp_folder();
  fs::path file = root / "image.bin";
  BigImage() {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint32_t x = 1;
    for (int mb = 0; mb < 256; ++mb) {
      // The generator state carries over from one chunk to the next, so the chunks differ.
      for (char& c : chunk) c = char((x = x * 1664525u + 1013904223u) >> 24);
      out.write(chunk.data(), std::streamsize(chunk.size()));
    }
  }
  ~BigImage() { fs::remove_all(root); }
};

// Built on first use and shared by both digest benchmarks, so they hash the same file; the
// destructor removes it at exit.
BigImage& big_image() {
  static BigImage image;
  return image;
}

void BM_Sha256File_256MiB(benchmark::State& state) {
  const fs::path file = big_image().file;
  std::string digest, error;
  for (auto _ : state) {
    if (!sha256_file(file, digest, &error)) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (256 << 20));
  // The label shows the digest, which can be held against sha256sum's own output for the image.
  state.SetLabel(digest);
}
BENCHMARK(BM_Sha256File_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum_256MiB(benchmark::State& state) {
  // Kept as a string for the whole function because argv points into it on each spawn.
  const std::string file = big_image().file.string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so its digest line does not mix with the
    // benchmark report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("no sha256sum");
      break;
    }
    int status = 0;
    // Waiting makes each iteration span the child's whole run and leaves no zombie behind.
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (256 << 20));
}
// The hashing happens in another process, whose CPU time is not counted here, so only wall-clock
// time gives a meaningful rate.
BENCHMARK(BM_Sha256sum_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
