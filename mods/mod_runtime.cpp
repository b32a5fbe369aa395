// The mods runtime state (one record for the process, reached through
// state()), its start-up, the commit of a resolved plan, the netplay clear,
// the disc patch index and the per-sector patcher, and the image digests.
//
// Invariants: `committed` changes only at a successful commit or a netplay
// clear, and the four sector maps always index `committed`; a failed commit
// changes only `preview` and `last_error` (and the stored disc identity).
// Nothing here acts until `initialized` is set. Emulation thread only.
#include "mods/mod_runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/hooks/session_hooks.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "disc/psx_sha256.h"
#include "config/atomic_file.h"
#include "mods/mod_feature_rules.h"

namespace fs = std::filesystem;

namespace TarnwheelV4 {

namespace {

// A CD sector read raw and its user data. Addresses of disc_raw count in steps of 2352 bytes,
// those of disc_user in steps of 2048.
constexpr uint64_t kRawSector = 2352;
constexpr uint64_t kUserSector = 2048;

std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string digest_text(PsxSha256Ctx& ctx) {
  uint8_t out[32];
  psx_sha256_final(&ctx, out);
  return hex_bytes(ModBytes(out, out + sizeof out));
}

// Always returns false so that a caller can report and leave in one statement; `error` may be
// null.
bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// The maps hold positions in the vectors of `committed`, so this must run again whenever the plan
// is replaced. They spare the sector patcher a search through the whole plan on every read.
void index_plan(RuntimeMods& s) {
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  const ModResolution& plan = s.committed;
  for (uint64_t i = 0; i < plan.writes.size(); ++i) {
    const ModResolution::Write& w = plan.writes[i];
    if (w.target != ModPatchTarget::disc_raw && w.target != ModPatchTarget::disc_user) continue;
    const uint64_t size = w.target == ModPatchTarget::disc_raw ? kRawSector : kUserSector;
    // A disc_user write at address 5000 falls in sector 2, at byte 904. Sector keys have 32 bits,
    // so a larger number is dropped instead of wrapping round to a wrong sector.
    const uint64_t sector = w.address / size;
    if (sector > 0xFFFFFFFFull) {
      std::fprintf(stderr, "tarnwheel: disc mod write of %s/%s lies past the last sector; ignored\n",
                   w.package.c_str(), w.feature.c_str());
      continue;
    }
    // Such a write is never applied (its guard cannot be checked in one read).
    if (w.address % size + w.expected.size() > size)
      std::fprintf(stderr, "tarnwheel: disc mod write of %s/%s crosses a sector boundary; never applied\n",
                   w.package.c_str(), w.feature.c_str());
    auto& map = w.target == ModPatchTarget::disc_raw ? s.raw_write_sectors : s.user_write_sectors;
    map[static_cast<uint32_t>(sector)].push_back(i);
  }
  for (uint64_t i = 0; i < plan.overlays.size(); ++i) {
    const ModResolution::Overlay& o = plan.overlays[i];
    // Skipped first, because the last byte is computed from the size less one, which would wrap
    // for an empty payload.
    if (o.payload.empty()) continue;
    const bool raw = o.target == ModPatchTarget::disc_raw;
    const uint64_t size = raw ? kRawSector : kUserSector;
    const uint64_t last_byte = o.offset + (o.payload.size() - 1);
    // The first test catches a sum that wrapped past 64 bits, the second a sector that does not
    // fit the key.
    if (last_byte < o.offset || last_byte / size > 0xFFFFFFFFull) {
      std::fprintf(stderr, "tarnwheel: disc mod overlay of %s/%s lies past the last sector; ignored\n",
                   o.package.c_str(), o.feature.c_str());
      continue;
    }
    auto& map = raw ? s.raw_overlay_sectors : s.user_overlay_sectors;
    // An overlay is listed under each sector it touches. In user data, 4000 bytes from offset 3000
    // end at byte 6999, so sectors 1, 2 and 3 get it.
    for (uint64_t sector = o.offset / size; sector <= last_byte / size; ++sector)
      map[static_cast<uint32_t>(sector)].push_back(i);
  }
}

const std::vector<uint64_t>* lookup(const std::map<uint32_t, std::vector<uint64_t>>& map, uint32_t lba) {
  if (map.empty()) return nullptr;
  const auto it = map.find(lba);
  return it == map.end() ? nullptr : &it->second;
}

void patch_pass(RuntimeMods& s, uint32_t lba, bool raw, uint8_t* data, uint64_t length) {
  const ModPatchTarget kind = raw ? ModPatchTarget::disc_raw : ModPatchTarget::disc_user;
  // The buffer covers the bytes from `base` up to but not including `end` in the target's own
  // address space, so `length` has to be that space's sector size.
  const uint64_t base = uint64_t(lba) * length, end = base + length;
  const auto* writes = lookup(raw ? s.raw_write_sectors : s.user_write_sectors, lba);
  const auto* overlays = lookup(raw ? s.raw_overlay_sectors : s.user_overlay_sectors, lba);
  const ModResolution& plan = s.committed;
  // The address is compared with `end` before the subtraction, which therefore cannot wrap.
  auto inside = [&](const ModResolution::Write& w) {
    return w.target == kind && w.address >= base && w.address <= end &&
           w.expected.size() <= end - w.address;
  };
  if (writes && !writes->empty()) {
    // All guards of the sector are checked before any byte is written. A mismatch thus leaves this
    // buffer untouched by the pass, and no write can upset the guard of another.
    for (const uint64_t i : *writes) {
      const ModResolution::Write& w = plan.writes[i];
      if (!inside(w)) continue;
      const uint64_t at = w.address - base;
      if (!std::equal(w.expected.begin(), w.expected.end(), data + at)) {
        std::fprintf(stderr,
                     "tarnwheel: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; "
                     "disc overlay disabled)\n",
                     plan.fingerprint.c_str(), lba, static_cast<size_t>(at));
        // Stays set for later sectors too; mod_runtime_initialize and the netplay clear reset it.
        s.disc_patches_disabled = true;
        return;
      }
    }
    for (const uint64_t i : *writes) {
      const ModResolution::Write& w = plan.writes[i];
      if (!inside(w)) continue;
      const uint64_t at = w.address - base;
      // Without fields the whole replacement is copied. With fields only their bytes change, each
      // at its offset inside the write, and the bytes between keep the disc's content.
      if (w.fields.empty()) {
        std::copy(w.replace.begin(), w.replace.end(), data + at);
      } else {
        for (const ModResolution::Write::Field& f : w.fields)
          std::copy(f.bytes.begin(), f.bytes.end(), data + at + f.offset);
      }
    }
  }
  // Applied after the writes, so an overlay wins where they overlap, and a later overlay wins over
  // an earlier one. Their expected digests were already checked at the commit.
  if (overlays) {
    for (const uint64_t i : *overlays) {
      const ModResolution::Overlay& o = plan.overlays[i];
      // Cuts the overlay to this sector. For user sector 1 (2048 to 4096) and 4000 bytes from
      // offset 3000, 1096 bytes go from the payload's start to buffer byte 952.
      const uint64_t lo = std::max(base, o.offset);
      const uint64_t hi = std::min(o.offset + o.payload.size(), end);
      if (lo < hi)
        std::copy(o.payload.begin() + static_cast<ptrdiff_t>(lo - o.offset),
                  o.payload.begin() + static_cast<ptrdiff_t>(hi - o.offset), data + (lo - base));
    }
  }
}

// The stamp written beside a published derived image once it was verified:
// its size, modification time and digest. A cache hit is trusted without
// hashing only while the file still has that size and time.
std::string stamp_text(const fs::path& image, const std::string& sha256) {
  struct stat st {};
  // An empty text never counts as a valid stamp, so a file that cannot be examined is not accepted
  // through it.
  if (::stat(image.c_str(), &st) != 0) return {};
  char line[160];
  std::snprintf(line, sizeof line, "%lld %lld.%09ld %s\n", static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                sha256.c_str());
  return line;
}

bool cached_image_good(const fs::path& image, const fs::path& stamp,
                       const ModResolution::DerivedDisc& d) {
  std::error_code ec;
  // `ec` is tested last so that a failed size query is caught as well.
  if (!fs::is_regular_file(image, ec) || fs::file_size(image, ec) != d.output_size || ec) return false;
  std::string text;
  {
    std::ifstream in(stamp);
    std::getline(in, text);
  }
  // getline dropped the line end, so it is put back before the comparison.
  if (!text.empty() && text + "\n" == stamp_text(image, d.output_sha256)) return true;
  // No stamp, or the file changed since: hash it once.
  std::string digest, why;
  if (!sha256_file(image, digest, &why) || digest != d.output_sha256) return false;
  // A new stamp for the verified file lets the next launch skip the hashing.
  write_file_atomically(stamp, stamp_text(image, d.output_sha256));
  return true;
}

// How long the decoder may take: a base plus time for the image at a rate
// far below any disk's.
constexpr uint64_t kDecoderBaseSeconds = 60;
constexpr uint64_t kDecoderBytesPerSecond = 4u << 20;

// Read at each build, so the decoder named when the disc is built is used.
const char* decoder_override() {
  // An unset variable and an empty one mean the same: use the default decoder.
  const char* v = std::getenv("TARNWHEEL_XDELTA3");
  return v ? v : "";
}

}  // namespace

bool materialize_derived_disc(RuntimeMods& s, const ModResolution& plan, fs::path& derived_path,
                              std::string& error) {
  derived_path.clear();
  // A plan without a derived disc is a success with an empty path, and the caller stores that as
  // having no replacement image.
  if (plan.derived_discs.empty()) return true;
  const ModResolution::DerivedDisc& d = plan.derived_discs.front();
  std::string digest, why;
  // The patch file may have changed since its install, so it is checked first, even when a
  // finished image is in the cache.
  if (!sha256_file(d.patch, digest, &why) || digest != d.patch_sha256) {
    error = d.package + ": derived-disc patch checksum failed";
    return false;
  }
  const fs::path cache = s.manager.root / "cache";
  // The fingerprint covers the mods and the disc digest, so changing either leads to another file
  // name rather than to a stale image.
  const fs::path published = cache / (plan.fingerprint + ".bin");
  const fs::path stamp = cache / (plan.fingerprint + ".bin.stamp");
  if (cached_image_good(published, stamp, d)) {
    derived_path = published;
    return true;
  }
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) {
    error = "cannot create derived-disc cache: " + ec.message();
    return false;
  }
  const char* override_path = decoder_override();
  const fs::path decoder = *override_path ? fs::path(override_path)
                                          : s.manager.root.parent_path() / "xdelta3";
  if (!fs::is_regular_file(decoder, ec)) {
    error = "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string();
    return false;
  }
  // A CUE sheet is only text; the decoder needs the image file it names.
  const fs::path source = raw_image_path(s.disc_path, &error);
  if (source.empty()) return false;
  // The process id keeps two running launchers from writing to the same temporary file.
  const fs::path temp = cache / (plan.fingerprint + ".tmp." + std::to_string(::getpid()));
  fs::remove(temp, ec);
  std::printf("tarnwheel: building derived disc for %s...\n", d.package.c_str());
  std::fflush(stdout);
  // Absolute paths, so no name is ever read as an option; the child only
  // execs (no PATH search, no shell).
  const std::vector<std::string> args = {fs::absolute(decoder, ec).string(), "-f", "-n", "-d", "-s",
                                         fs::absolute(source, ec).string(),
                                         fs::absolute(d.patch, ec).string(),
                                         fs::absolute(temp, ec).string()};
  // These pointers lead into `args`, which must stay alive and unchanged until the exec. execv
  // wants non-const pointers and a closing null.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The decoder may write no more than the plan's image (a few bytes of
  // delta can describe gigabytes) and may run only so long.
  const rlim_t file_cap = static_cast<rlim_t>(d.output_size);
  // A 700 MiB image gets 60 + 700 / 4 = 235 seconds.
  const auto time_cap = std::chrono::seconds(kDecoderBaseSeconds + d.output_size / kDecoderBytesPerSecond);
  const pid_t child = ::fork();
  if (child == 0) {
    // Limits set here carry over the exec. With SIGXFSZ back at its default, writing past the file
    // cap ends the decoder by signal.
    const struct rlimit fsize {file_cap, file_cap};
    const struct rlimit no_core {0, 0};
    // Bounds processor time only; the parent's deadline also catches a decoder that sleeps or
    // waits.
    const rlim_t cpu_seconds = static_cast<rlim_t>(time_cap.count());
    const struct rlimit cpu {cpu_seconds, cpu_seconds};
    ::signal(SIGXFSZ, SIG_DFL);
    // If a limit cannot be set, the child exits rather than run the decoder without it.
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        ::setrlimit(RLIMIT_CPU, &cpu) != 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (child < 0) {
    fs::remove(temp, ec);
    error = "cannot start trusted xdelta3 decoder";
    return false;
  }
  int status = 0;
  pid_t waited;
  const auto deadline = std::chrono::steady_clock::now() + time_cap;
  for (;;) {
    // Returns 0 while the child is running, so the loop looks about every 10 ms and can notice the
    // deadline.
    waited = ::waitpid(child, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      // The killed child still has to be collected, or it would remain as a zombie process.
      do {
        waited = ::waitpid(child, &status, 0);
      } while (waited < 0 && errno == EINTR);
      break;
    }
    ::usleep(10000);
  }
  // A child ended by a signal has not exited normally, so the deadline and both limits end up
  // here, as does a failed exec with its status 127.
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fs::remove(temp, ec);
    error = "trusted xdelta3 decoder failed";
    return false;
  }
  if (!fs::is_regular_file(temp, ec) || fs::file_size(temp, ec) != d.output_size || ec) {
    fs::remove(temp, ec);
    error = d.package + ": derived disc has the wrong output size";
    return false;
  }
  // Nothing reaches the published name before the digest matches, so a partial or wrong image
  // stays in the temporary file and is deleted.
  if (!sha256_file(temp, digest, &why) || digest != d.output_sha256) {
    fs::remove(temp, ec);
    error = d.package + ": derived disc checksum failed";
    return false;
  }
  // The old stamp goes before the new image arrives. If the process stops in between, no stamp is
  // left and the next launch hashes the file.
  fs::remove(stamp, ec);
  // A rename within one directory swaps the file in one step. If it fails, whatever holds the name
  // is removed and the rename is tried once more.
  if (::rename(temp.c_str(), published.c_str()) != 0) {
    fs::remove(published, ec);
    if (::rename(temp.c_str(), published.c_str()) != 0) {
      error = std::string("cannot publish derived-disc cache: ") + std::strerror(errno);
      fs::remove(temp, ec);
      return false;
    }
  }
  write_file_atomically(stamp, stamp_text(published, d.output_sha256));
  std::printf("tarnwheel: cached derived disc %s\n", published.c_str());
  std::fflush(stdout);
  derived_path = published;
  return true;
}

RuntimeMods& state() {
  static RuntimeMods s;
  return s;
}

bool mod_runtime_initialize(const fs::path& mods_root, const std::string& game_id, uint32_t entry_pc,
                            const std::string& main_executable, std::string* error) {
  RuntimeMods& s = state();
  // All state is reset before anything is loaded, so a second initialisation, even a failed one,
  // keeps nothing of the earlier plan.
  s.manager.set_root({});
  s.committed = ModResolution();
  s.preview = ModResolution();
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  s.game_id.clear();
  s.last_error.clear();
  s.exe_sha256.clear();
  s.disc_sha256.clear();
  s.disc_path.clear();
  s.effective_disc_path.clear();
  s.entry_pc = 0;
  s.initialized = false;
  s.disc_patches_enabled = false;
  s.disc_patches_disabled = false;
  s.main_write_state = ModMainWriteState::pending;
  s.current_plugin = nullptr;
  ++s.generation;

  s.manager.set_root(mods_root);
  s.game_id = game_id;
  // Drops the top three address bits, so the mirrored addresses of the same memory compare equal:
  // 0x80010000 becomes 0x00010000.
  s.entry_pc = entry_pc & 0x1FFFFFFFu;
  // A failure here leaves `initialized` false, so commits succeed without doing anything and
  // sectors pass unpatched.
  if (!s.manager.scan(&s.last_error) || !s.manager.load_state(&s.last_error)) {
    if (error) *error = s.last_error;
    return false;
  }
  for (const std::string& message : s.manager.ignored_manifests)
    std::fprintf(stderr, "tarnwheel: mod manifest ignored: %s\n", message.c_str());
  // An unreadable executable is no failure: its digest stays empty, and only packages that do not
  // ask for a certain executable can match.
  if (!sha256_file(main_executable, s.exe_sha256, &s.last_error)) {
    s.exe_sha256.clear();
    s.last_error.clear();
  }
  s.initialized = true;
  return true;
}

std::string mod_runtime_fingerprint() { return state().committed.fingerprint; }

fs::path mod_runtime_effective_disc_path() { return state().effective_disc_path; }

bool mod_runtime_commit(const fs::path& disc, std::string* error) {
  RuntimeMods& s = state();
  // Without an initialised runtime the launch goes ahead unmodded, so this counts as success.
  if (!s.initialized) return true;
  // Hashing a whole image is slow, so the digest is kept for as long as the path stays the same. A
  // failed hash leaves it empty.
  if (disc != s.disc_path) {
    std::string ignored;
    ++s.disc_hashes;
    if (!sha256_file(disc, s.disc_sha256, &ignored)) s.disc_sha256.clear();
    s.disc_path = disc;
  }
  ModResolution plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256);
  // Set before any refusal, so the launcher can show the diagnostics of the plan that was turned
  // down.
  s.preview = plan;
  auto refuse = [&]() {
    if (error) *error = s.last_error;
    return false;
  };
  if (!plan.ok) {
    s.last_error.clear();
    // Errors are joined by line breaks, with none before the first: "a" and "b" give two lines.
    for (size_t i = 0; i < plan.errors.size(); ++i) s.last_error += (i ? "\n" : "") + plan.errors[i];
    return refuse();
  }
  // Compares the stock bytes under each overlay with the digest it expects. This happens before
  // anything is saved or committed.
  for (const ModResolution::Overlay& o : plan.overlays) {
    if (o.expected_sha256.empty()) continue;
    std::string digest;
    if (!sha256_disc_range(s.disc_path, o.target, o.offset, o.payload.size(), digest, &s.last_error))
      return refuse();
    if (digest != o.expected_sha256) {
      s.last_error = o.package + "/" + o.feature + ": stock overlay range checksum failed";
      return refuse();
    }
  }
  fs::path derived;
  if (!materialize_derived_disc(s, plan, derived, s.last_error)) return refuse();
  // With nothing selected and no state file there is nothing to keep: a
  // program folder without mods (even a read-only one) launches as it is.
  std::error_code ec;
  const bool nothing_to_store =
      s.manager.selections.empty() && !fs::exists(s.manager.root / "state.toml", ec);
  // Saved after the checks, so a refused plan is not stored, and before `committed` changes, so a
  // failed save leaves the active plan in force.
  if (!nothing_to_store && !s.manager.save_state(&s.last_error)) return refuse();
  s.committed = std::move(plan);
  // The plan's package pointers name catalog entries that the next scan (an
  // install from the launcher) frees; nothing reads them after resolution.
  s.committed.packages.clear();
  ++s.generation;
  // Must follow the move above, since the maps point into `committed`.
  index_plan(s);
  // Empty when the plan has no derived disc, which also drops the image of an earlier commit.
  s.effective_disc_path = derived;
  s.main_write_state = ModMainWriteState::pending;
  s.last_error.clear();
  return true;
}

// Drops the plan but not the manager's selections or the state file, so the player's choices apply
// again at the next commit. The disc path and digest stay, which saves hashing the same disc
// again.
bool mod_runtime_clear_for_netplay(std::string* error) {
  RuntimeMods& s = state();
  if (error) error->clear();
  if (!s.initialized) return true;
  s.committed = ModResolution();
  s.preview = ModResolution();
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  s.effective_disc_path.clear();
  s.main_write_state = ModMainWriteState::pending;
  ++s.generation;
  // Disc patching stays off until mod_runtime_enable_disc_patches is called again.
  s.disc_patches_enabled = false;
  s.disc_patches_disabled = false;
  s.last_error.clear();
  std::printf("tarnwheel: mods cleared for netplay (vanilla session)\n");
  std::fflush(stdout);
  return true;
}

bool sha256_file(const fs::path& path, std::string& out, std::string* error) {
  out.clear();
  // An empty path succeeds with an empty digest, so callers that need a file must look at the
  // digest too.
  if (path.empty()) return true;
  const DiscPathResolution where = resolve_disc_path(path);
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  // A CHD is a compressed container, so its decoded raw sectors are hashed; the digest then
  // depends on the disc's content and not on how it was packed.
  if (lower_extension(where.mount_path) == ".chd") {
    PS1::ISOReader reader;
    if (!reader.Open(where.mount_path.string()))
      return fail(error, "cannot decode image fingerprint: " + where.mount_path.string());
    uint8_t sector[kRawSector];
    for (uint32_t lba = 0; lba < reader.GetSectorCount(); ++lba) {
      if (!reader.ReadRawSector(lba, sector))
        return fail(error, "cannot finish decoding image fingerprint: " + where.mount_path.string());
      psx_sha256_update(&ctx, sector, sizeof sector);
    }
  } else {
    // Where the path resolves to a separate data file, that file is hashed, and otherwise the path
    // itself.
    const fs::path data = where.data_path.empty() ? path : where.data_path;
    const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot fingerprint image: " + data.string());
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto buffer = std::make_unique<uint8_t[]>(1u << 20);
    for (;;) {
      const ssize_t got = ::read(fd, buffer.get(), 1u << 20);
      // A read interrupted by a signal is repeated, not treated as an error.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ::close(fd);
        return fail(error, "cannot finish fingerprinting image: " + data.string());
      }
      if (got == 0) break;
      psx_sha256_update(&ctx, buffer.get(), static_cast<size_t>(got));
    }
    ::close(fd);
  }
  // Set only after the last byte was read, so every failure leaves `out` empty.
  out = digest_text(ctx);
  return true;
}

// Anything but a CUE sheet is returned unchanged. For a sheet, the first usable FILE line decides;
// an empty result means failure.
fs::path raw_image_path(const fs::path& disc, std::string* error) {
  if (lower_extension(disc) != ".cue") return disc;
  std::ifstream sheet(disc);
  if (!sheet) {
    fail(error, "cannot open disc CUE: " + disc.string());
    return {};
  }
  std::string line;
  while (std::getline(sheet, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.size() - i < 4) continue;
    std::string word = line.substr(i, 4);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word != "FILE") continue;
    i = line.find_first_not_of(" \t", i + 4);
    if (i == std::string::npos) continue;
    std::string name;
    // Quotes allow blanks in the name: FILE "My Disc.bin" BINARY gives My Disc.bin. An unquoted
    // name ends at the first blank, tab or carriage return.
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string::npos) continue;
      name = line.substr(i + 1, close - i - 1);
    } else {
      const size_t stop = line.find_first_of(" \t\r", i);
      name = line.substr(i, stop == std::string::npos ? std::string::npos : stop - i);
    }
    if (name.empty()) continue;
    // Names are relative to the sheet's folder; an absolute name replaces that folder.
    return (disc.parent_path() / name).lexically_normal();
  }
  fail(error, "disc CUE has no source file: " + disc.string());
  return {};
}

// `offset` counts in the target's address space, raw or user bytes, just like an overlay's offset
// in the plan.
bool sha256_disc_range(const fs::path& disc, ModPatchTarget target, uint64_t offset, uint64_t length,
                       std::string& out, std::string* error) {
  out.clear();
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  uint8_t sector[kRawSector];
  if (lower_extension(disc) == ".chd") {
    PS1::ISOReader reader;
    if (!reader.Open(disc.string())) return fail(error, "cannot open stock CHD range: " + disc.string());
    const bool raw = target == ModPatchTarget::disc_raw;
    const uint64_t size = raw ? kRawSector : kUserSector;
    while (length > 0) {
      const uint64_t lba = offset / size;
      if (lba >= reader.GetSectorCount()) return fail(error, "overlay expected range exceeds stock CHD");
      const bool ok = raw ? reader.ReadRawSector(uint32_t(lba), sector) : reader.ReadSector(uint32_t(lba), sector);
      if (!ok) return fail(error, "cannot decode stock CHD overlay range");
      // Reads up to the end of the current sector. For user data, 4000 bytes from offset 3000 are
      // hashed as 1096 from sector 1, 2048 from sector 2 and 856 from sector 3.
      const uint64_t within = offset % size, n = std::min(length, size - within);
      psx_sha256_update(&ctx, sector + within, n);
      offset += n;
      length -= n;
    }
    out = digest_text(ctx);
    return true;
  }
  const fs::path file = raw_image_path(disc, error);
  if (file.empty()) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot open stock image range: " + file.string());
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // Every exit after the open goes through here, so the descriptor is closed on success and
  // failure alike.
  auto done = [&](bool ok, const std::string& message) {
    ::close(fd);
    return ok ? true : fail(error, message);
  };
  if (end < 0) return done(false, "cannot size stock image: " + file.string());
  const uint64_t file_size = static_cast<uint64_t>(end);
  // A size divisible by 2352 is taken as an image of raw sectors, where user addresses must be
  // converted; otherwise they are plain file positions.
  const bool raw_image = target == ModPatchTarget::disc_user && file_size % kRawSector == 0;
  while (length > 0) {
    uint64_t position, n;
    if (raw_image) {
      const uint64_t within = offset % kUserSector;
      n = std::min(length, kUserSector - within);
      // The user data of a mode 2 sector starts after 12 sync, 4 header and 8 subheader bytes.
      // User offset 3000 is byte 952 of sector 1, so the file position is 2352 + 24 + 952 = 3328.
      position = (offset / kUserSector) * kRawSector + 24 + within;
    } else {
      n = std::min<uint64_t>(length, kUserSector);
      position = offset;
    }
    // The position is tested first, so the subtraction cannot wrap.
    if (position > file_size || file_size - position < n)
      return done(false, "overlay expected range exceeds stock image");
    if (::pread(fd, sector, n, static_cast<off_t>(position)) != static_cast<ssize_t>(n))
      return done(false, "cannot read stock image overlay range");
    psx_sha256_update(&ctx, sector, n);
    offset += n;
    length -= n;
  }
  out = digest_text(ctx);
  return done(true, "");
}

}  // namespace TarnwheelV4

using namespace TarnwheelV4;

extern "C" {

void mod_runtime_enable_disc_patches(void) { state().disc_patches_enabled = true; }

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* data, int length) {
  RuntimeMods& s = state();
  // Sectors pass unchanged until the runtime is initialised and patching is switched on, and again
  // after a guard has failed.
  if (!s.initialized || !s.disc_patches_enabled || s.disc_patches_disabled || !data || length <= 0) return;
  // True for a raw mode 2 sector whose subheader does not mark form 2, and which is long enough
  // for 24 + 2048 = 2072 bytes. Decided before the raw pass, since that pass may change these
  // header bytes.
  const bool user_pass = raw && length > 2071 && data[15] == 2 && (data[18] & 0x20) == 0;
  patch_pass(s, lba, raw != 0, data, static_cast<uint64_t>(length));
  // User patches go on top of the raw ones, inside the same buffer. They are skipped when the raw
  // pass just failed a guard.
  if (user_pass && !s.disc_patches_disabled) patch_pass(s, lba, false, data + 24, kUserSector);
}

}  // extern "C"
