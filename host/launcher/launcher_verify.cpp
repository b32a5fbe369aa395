// The launcher verify callbacks and disc preparation (see launcher_verify.h).
// The converter runs from an argument vector, never through a shell, and only
// from the program folder or its parent, owned by this user (or root) and
// writable by no one else.
#include "host/launcher/launcher_verify.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "core/util/crc32.h"
#include "disc/disc_identity.h"
#include "disc/iso_reader.h"
#include "host/startup/bios_check.h"
#include "host/startup/disc_check.h"
#include "host/startup/frontend_state.h"
#include "host/platform/psx_paths.h"
#include "host/hooks/launcher_hooks.h"

extern char** environ;

namespace fs = std::filesystem;

// Base name of the files zu_prepare_disc looks for, so "game" means kelb/game.cue and
// kelb/game.bin. It is not passed to the script, so it must agree with the name the script writes.
std::string s_prepare_disc_dump_name = "game";
// Both are replaced by each zu_disc_verify call that has a path and a record, so they describe the
// disc checked last. The flag is true only when the netplay check passed and the fingerprint is
// not empty.
std::string g_session_disc_fp;
bool g_session_netplay_disc_ok = false;

namespace {

constexpr uint64_t kBiosBytes = 524288;
constexpr int kCannotStart = 127;  // the shell's code for "command not found"

// Cuts text that does not fit and still ends it with a null: "game" into 4 bytes becomes "gam". A
// null buffer or zero size is ignored.
void copy_text(char* dst, size_t cap, const std::string& s) {
  if (!dst || cap == 0) return;
  std::snprintf(dst, cap, "%s", s.c_str());
}

// Takes the size from the array type, so record fields need no explicit length. A plain pointer
// must use the three-argument form.
template <size_t N>
void copy_text(char (&dst)[N], const std::string& s) {
  copy_text(dst, N, s);
}

// Runs argv[0] from PATH with the arguments as given; the exit status, or
// kCannotStart when it could not be started or did not exit normally.
int run_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // These pointers borrow the strings in args, which must stay unchanged until the spawn call has
  // returned. The cast only satisfies the call's signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return kCannotStart;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR retries. Giving up there
  // would let the caller look for output files before they are finished.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kCannotStart;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gives 128 plus the signal number, such as 137 for signal 9, so it
  // never reads as success.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The converter beside the program or one folder up; empty when none.
fs::path find_converter(const fs::path& exe_dir) {
  const fs::path rel = fs::path("tools") / "prepare_disc.py";
  for (const fs::path& root : {exe_dir, exe_dir.parent_path()}) {
    std::error_code ec;
    // An empty root is skipped because the relative path would otherwise be looked up in the
    // current directory. The result is the root, not the script, since the caller also places the
    // output folder under it.
    if (!root.empty() && fs::is_regular_file(root / rel, ec)) return root;
  }
  return {};
}

bool converter_trusted(const fs::path& script) {
  struct stat st {};
  if (stat(script.c_str(), &st) != 0) return false;
  // Write permission for the group is refused as well as for others: mode 0644 passes this line,
  // 0664 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == geteuid() || st.st_uid == 0;
}

}  // namespace

extern "C" {

// The return value only says that the record was filled; callers such as check_bios must also read
// accepted. Failed file checks return 1 with accepted still zero and the reason in message.
int zu_bios_verify(const char* path, VantleLauncherCBiosVerify* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  // The launcher calls this through a C interface, so exceptions are turned into a message here
  // instead of passing through the caller.
  try {
    if (!path || !*path) {
      // An empty path asks whether the game can go on without a chosen file. A bundled OpenBIOS is
      // considered first, then an empty registry, where a rebuild is to supply it; otherwise a
      // BIOS is required.
      if (s_openbios_allowed && psx_bios_bundled()) {
        out->accepted = 1;
        copy_text(out->message, "Using bundled OpenBIOS.");
      } else if (s_openbios_allowed && bios_registry_empty()) {
        out->accepted = 1;
        copy_text(out->message, std::string("OpenBIOS will be emitted on Generate & rebuild (optional: pick ") +
                                    psx_expected_bios_label() + "). Play uses build-release/ after rebuild.");
      } else {
        copy_text(out->message, std::string("PlayStation BIOS required (") + psx_expected_bios_label() + ").");
      }
      return 1;
    }
    fs::path file = resolve_bios_path(path, g_lnch_argv0 ? g_lnch_argv0 : "");
    // When resolving finds nothing, the text as given is tried, so a bad path ends in the "not
    // found" message below.
    if (file.empty()) file = path;
    PS1::BinStream in;
    if (!in.open(file.string())) {
      copy_text(out->message, "BIOS file not found.");
      return 1;
    }
    // Checked before reading, so a file of the wrong size is neither loaded nor hashed and the
    // fixed-size buffer below fits exactly.
    if (in.size() != kBiosBytes) {
      char msg[160];
      std::snprintf(msg, sizeof msg, "BIOS must be exactly %lld bytes (got %lld). Use %s.", (long long)kBiosBytes,
                    (long long)in.size(), psx_expected_bios_label());
      copy_text(out->message, msg);
      return 1;
    }
    std::vector<uint8_t> image(kBiosBytes);
    if (!in.read_exact(0, image.data(), image.size())) {
      copy_text(out->message, "Failed to read BIOS file.");
      return 1;
    }
    const uint32_t crc = crc32_compute(image.data(), image.size());
    out->warning = 1;  // the CRC is known
    char msg[160];
    std::snprintf(msg, sizeof msg, "CRC32 %08X (this build pins %s, whose identity is not recorded here).",
                  unsigned(crc), bios_pinned_image_id().c_str());
    copy_text(out->message, msg);
    // With an empty registry there is nothing to match against, so any readable image of the right
    // size is accepted. Otherwise the file needs a backend in this build.
    if (bios_registry_empty()) {
      out->accepted = 1;
    } else if (bios_backend_for_file(file, nullptr, nullptr)) {
      out->accepted = 1;
    } else {
      out->accepted = 0;
      // Marks a readable image that this build cannot use, as distinct from a missing or damaged
      // file. The message replaces the CRC text written above.
      out->needs_rebuild = 1;
      copy_text(out->message,
                "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
    }
  } catch (const std::exception& e) {
    copy_text(out->message, std::string("BIOS check failed: ") + e.what());
  } catch (...) {
    copy_text(out->message, "BIOS check failed.");
  }
  return 1;
}

int zu_disc_verify(const char* path, VantleLauncherCDiscVerify* out) {
  if (!path || !*path || !out) return 0;
  std::memset(out, 0, sizeof *out);
  // The expected serial, CRC and netplay flag are globals that run_launcher_window sets before the
  // window opens, so this callback depends on that order.
  const std::string expected = expected_serial_for_disc(path, g_lnch_expected_serial);
  const TarnwheelV4::NetplayDiscExpect expect = netplay_expect_for_disc(path);
  const TarnwheelV4::DiscIdentity id =
      TarnwheelV4::identify_disc(path, expected, g_lnch_expected_crc, g_lnch_has_crc, g_lnch_has_crc,
                                 g_lnch_netplay_available ? &expect : nullptr);
  // When no serial could be read, the expected one is shown instead. The field alone does not
  // prove what is on the disc; the verdict does.
  copy_text(out->serial, id.serial.empty() ? expected : id.serial);
  copy_text(out->region, id.region);
  out->identified = id.iso9660_found ? 1 : 0;
  if (g_lnch_netplay_available) {
    out->track_count = id.track_count;
    out->fingerprint_valid = id.netplay_ok ? 1 : 0;
    copy_text(out->toc_fingerprint, id.toc_fingerprint);
    copy_text(out->message, id.netplay_message);
    g_session_disc_fp = id.toc_fingerprint;
    g_session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
    psx_lobby_set_disc_fp(id.toc_fingerprint.c_str());
  } else {
    // Without netplay there is no fingerprint to compare, so it is reported as valid, and the
    // session values are cleared so that none remains from an earlier disc.
    out->fingerprint_valid = 1;
    g_session_disc_fp.clear();
    g_session_netplay_disc_ok = false;
  }
  // The worst finding wins. An unreadable disc or a wrong serial gives 3 whatever the CRC says; a
  // right serial with a wrong CRC gives 2; with both right, a failed netplay check still gives 2.
  if (!id.image_opened || !id.iso9660_found || (id.expected_serial_given && !id.serial_matches)) {
    // A CRC that was not expected or not computed does not count against the disc.
    out->verdict = 3;
  } else if (id.expected_crc_given && id.crc_computed && !id.crc_matches) {
    out->verdict = 2;
  } else if (!g_lnch_netplay_available) {
    out->verdict = 1;
  } else {
    out->verdict = id.netplay_ok ? 1 : 2;
  }
  return 1;
}

int zu_prepare_disc(const char* source, char* out_path, size_t out_path_size, char* message, size_t message_size) {
  if (!source || !*source || !out_path || out_path_size == 0) return 0;
  // Both texts are emptied first, so a failure leaves no old path behind and a success leaves no
  // old message.
  out_path[0] = '\0';
  if (message && message_size) message[0] = '\0';
  // Returns 0 so that each failing step can report and leave in one statement; the message buffer
  // may be null.
  auto fail = [&](const std::string& text) {
    if (message) copy_text(message, message_size, text);
    return 0;
  };
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return fail("Source dump not found.");

  const fs::path root = find_converter(exe_dir_from_argv(g_lnch_argv0));
  if (root.empty()) return fail("tools/prepare_disc.py not found near the executable.");
  const fs::path script = root / "tools" / "prepare_disc.py";
  if (!converter_trusted(script)) {
    return fail("tools/prepare_disc.py is writable by other users or owned by another user; not running it.");
  }
  const fs::path out_dir = root / "kelb";
  fs::create_directories(out_dir, ec);  // the converter reports a folder it cannot write to
  const fs::path cue = out_dir / (s_prepare_disc_dump_name + ".cue");
  const fs::path bin = out_dir / (s_prepare_disc_dump_name + ".bin");
  // Outputs of an earlier run must not pass for this run's.
  fs::remove(cue, ec);
  fs::remove(bin, ec);

  // Each value is its own argument, so a source path with spaces or quotes reaches the script
  // unchanged.
  const std::vector<std::string> args = {script.string(), source, "--out-dir", out_dir.string()};
  std::vector<std::string> argv = {"python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = run_and_wait(argv);
  // Only a failure to start tries the second interpreter name. A converter that ran and failed,
  // say with exit 1, is not run again. A child that itself exits with 127 looks the same as one
  // that never started.
  if (code == kCannotStart) {
    argv[0] = "python";
    code = run_and_wait(argv);
  }
  if (code != 0) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "prepare_disc.py failed (exit %d). Check the dump is 2448 bytes/sector.", code);
    return fail(msg);
  }
  fs::path chosen;
  // The cue sheet is preferred because it describes the track layout and names its bin; the bare
  // bin is used only when no cue was written.
  if (fs::exists(cue, ec)) {
    chosen = cue;
  } else if (fs::exists(bin, ec)) {
    chosen = bin;
  } else {
    return fail("prepare_disc finished but no .cue/.bin was written.");
  }
  copy_text(out_path, out_path_size, normalize_disc_path_for_launch(chosen).string());
  return 1;
}

}  // extern "C"
