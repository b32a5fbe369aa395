// BIOS choice and identification (see bios_check.h). Files are read through
// the CRC in chunks, never whole, and only regular files are opened.
#include "host/startup/bios_check.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/util/crc32.h"
#include "disc/disc_identity.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "host/startup/frontend_state.h"
#include "host/startup/launch_notice.h"
#include "host/platform/psx_paths.h"

namespace fs = std::filesystem;

// Set just before the notices that ask the player for a BIOS. Nothing in this file clears it, so
// it stays set once the request has been made.
bool s_bios_picker_shown = false;

namespace {

// No BIOS image is larger; a bigger file is not hashed unless an image of
// its size is compiled in (a multi-GiB file must not stall the check).
constexpr uint64_t kMaxHashedBytes = uint64_t(16) << 20;
constexpr size_t kChunk = size_t(1) << 20;

// Visits the compiled-in images in registry order until fn returns false. Entries that are null or
// have no image are skipped, so callbacks may use b->image unchecked. A null table gives no
// visits.
template <typename Fn>
void for_each_image(Fn fn) {
  uint32_t n = 0;
  const PsxBiosBackend* const* r = psx_bios_registry_entries(&n);
  for (uint32_t i = 0; r && i < n; ++i) {
    if (r[i] && r[i]->image && !fn(r[i])) return;
  }
}

bool size_compiled_in(uint64_t size) {
  bool hit = false;
  for_each_image([&](const PsxBiosBackend* b) {
    // hit is overwritten at each entry, so the walk has to stop on a match or a later image would
    // erase it.
    hit = b->image->size == size;
    return !hit;
  });
  return hit;
}

}  // namespace

// Matches a file by size and CRC32 together, and returns null when it cannot be read or matches
// nothing. size_out is filled as soon as the file opens, crc_out after the whole file has been
// hashed, so a caller should preset both.
const PsxBiosBackend* bios_backend_for_file(const fs::path& path, uint32_t* crc_out, uint64_t* size_out) {
  PS1::BinStream file;
  if (!file.open(path.string())) return nullptr;
  const uint64_t size = file.size();
  if (size_out) *size_out = size;
  if (size == 0) return nullptr;
  if (size > kMaxHashedBytes && !size_compiled_in(size)) return nullptr;
  std::vector<uint8_t> chunk(size < kChunk ? size_t(size) : kChunk);
  uint32_t crc = 0xFFFFFFFFu;
  // A 2.5 MiB file is read as 1, 1 and 0.5 MiB. The step is the full chunk even after the short
  // last read, which takes the offset past the end and stops the loop.
  for (uint64_t at = 0; at < size; at += chunk.size()) {
    const size_t n = size - at < chunk.size() ? size_t(size - at) : chunk.size();
    if (!file.read_exact(at, chunk.data(), n)) return nullptr;
    crc = crc32_update(crc, chunk.data(), n);
  }
  // The CRC-32 convention starts from all ones and inverts the result once at the end, so the
  // running value between chunks must stay uninverted.
  crc = ~crc;
  if (crc_out) *crc_out = crc;
  const PsxBiosBackend* match = nullptr;
  for_each_image([&](const PsxBiosBackend* b) {
    if (b->image->size == size && b->image->crc32 == crc) match = b;
    return match == nullptr;
  });
  return match;
}

// Entries without an image do not count, so a registry that has entries can still be reported as
// empty.
bool bios_registry_empty() {
  bool any = false;
  for_each_image([&](const PsxBiosBackend*) {
    any = true;
    return false;
  });
  return !any;
}

// Gives the id when exactly one image is not bundled. The walk does not stop early because a
// second such image must turn the answer into an empty string.
std::string bios_pinned_image_id() {
  int count = 0;
  std::string id;
  for_each_image([&](const PsxBiosBackend* b) {
    if (b->image->bundled == 0) {
      ++count;
      id = b->image->image_id ? b->image->image_id : "";
    }
    return true;
  });
  return count == 1 ? id : std::string();
}

// Success also activates the matching backend, so this is more than a query. The zeros set
// beforehand are what the notice shows for a file that could not be opened.
bool validate_bios_for_launch(const fs::path& path) {
  uint32_t crc = 0;
  uint64_t size = 0;
  const PsxBiosBackend* b = bios_backend_for_file(path, &crc, &size);
  if (b && psx_bios_activate(b)) return true;
  char text[512];
  std::snprintf(text, sizeof text,
                "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
                "This build accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                static_cast<unsigned long long>(size), unsigned(crc), bios_accepted_images().c_str());
  psx_launch_notice("BIOS Mismatch", text);
  return false;
}

// Lists the images the player has to supply, leaving out bundled ones. A 524288-byte image is
// shown as its id followed by "(512 KB)".
std::string bios_accepted_images() {
  std::string list;
  for_each_image([&](const PsxBiosBackend* b) {
    if (b->image->bundled != 0) return true;
    if (!list.empty()) list += ", ";
    list += std::string(b->image->image_id ? b->image->image_id : "") + " (" +
            std::to_string(b->image->size / 1024) + " KB)";
    return true;
  });
  return list.empty() ? "(this build ships its own BIOS)" : list;
}

const char* psx_expected_bios_label() {
  static char label[40];
  if (!label[0]) std::snprintf(label, sizeof label, "%s", ".BIN");
  return label;
}

// Tries the name as given, then the lookup by model, then the folders from the executable upwards,
// and last a tarnwheel-v4 folder above it. When all fail, the name comes back unchanged, so a
// non-empty result does not prove that the file exists.
fs::path resolve_bios_path(const char* name, const char* argv0) {
  if (!name || !*name) return {};
  const fs::path n(name);
  if (path_present(n)) return TarnwheelV4::absolute_or_self(n);
  const fs::path by_model = TarnwheelV4::resolve_bios_rom(n);
  if (by_model != n) return TarnwheelV4::absolute_or_self(by_model);
  // A rooted path cannot be searched for in other folders: joining it to one would discard that
  // folder.
  if (n.has_root_directory()) return n;
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  const fs::path holder = find_upward(exe_dir, n);
  if (!holder.empty()) return holder / n;
  for (fs::path level = TarnwheelV4::absolute_or_self(exe_dir);; level = level.parent_path()) {
    const fs::path wanted = level / n;
    const fs::path found = TarnwheelV4::resolve_bios_rom(wanted);
    if (found != wanted && path_present(found)) return found;
    // At the filesystem root, parent_path returns the path itself, so without this test the walk
    // would not end.
    if (!level.has_parent_path() || level.parent_path() == level) break;
  }
  const fs::path bundle = find_upward(exe_dir, fs::path("tarnwheel-v4") / n);
  if (!bundle.empty()) return bundle / "tarnwheel-v4" / n;
  return n;
}

// A non-empty result means that its backend has been activated. An empty one comes after a notice
// has told the player why.
fs::path resolve_bios_for_runtime(const char* cli_bios, const char* argv0, bool use_cli) {
  const PsxBiosBackend* bundled = psx_bios_bundled();
  const bool selectable = psx_bios_has_selectable() != 0;
  if (bios_registry_empty()) {
    psx_launch_notice(
        "Setup host \xE2\x80\x94 finish Generate & rebuild",
        "This executable is the first-run setup host (no game/BIOS code linked).\n\n"
        "Use Generate & rebuild in the launcher. After that succeeds, open this same shortcut again \xE2\x80\x94 "
        "it starts the game from build-release/ (where bios/, mods/, and settings live).\n\n"
        "Or run build-release/<game>.exe directly.");
    return {};
  }
  const bool bundled_only = bundled && s_openbios_allowed;
  bool bundled_route = !selectable && bundled_only;
  if (!bundled_route) {
    fs::path candidate;
    if (use_cli && cli_bios && *cli_bios) {
      // A command-line path replaces the cached one. If it is not present, the cache is not tried,
      // and the choice falls to the bundled image or the request for a BIOS.
      candidate = resolve_bios_path(cli_bios, argv0);
    } else {
      candidate = read_cached_path(argv0, "bios.cfg");
    }
    if (path_present(candidate)) {
      if (validate_bios_for_launch(candidate)) return candidate;
      // A file that was found but rejected ends the search, unless the bundled image may stand in
      // for it.
      if (!bundled_only) return {};
    }
    bundled_route = bundled_only;
  }
  if (bundled_route) {
    const fs::path p = resolve_bios_path(s_bundled_bios_rel.empty() ? nullptr : s_bundled_bios_rel.c_str(), argv0);
    std::error_code ec;
    // The file must identify as the bundled backend itself; matching some other compiled-in image
    // is not enough.
    if (!p.empty() && fs::is_regular_file(p, ec) && bios_backend_for_file(p, nullptr, nullptr) == bundled &&
        psx_bios_activate(bundled)) {
      return p;
    }
    const char* id = bundled && bundled->image->image_id ? bundled->image->image_id : "";
    psx_launch_notice("Bundled BIOS Missing",
                      std::string("This build ships its own BIOS (") + id +
                          "), but the bundled image is missing or does not match.\n\nExpected next to the "
                          "executable:\n" +
                          (s_bundled_bios_rel.empty() ? std::string("(default path)") : s_bundled_bios_rel) +
                          "\n\nReinstall or rebuild.");
    return {};
  }
  s_bios_picker_shown = true;
  const std::string accepted = bios_accepted_images();
  psx_launch_notice(
      s_picker_game_name + " \xE2\x80\x94 PlayStation BIOS needed",
      s_picker_game_name +
          " requires a PlayStation BIOS.\n\nStep 1 of 2 \xE2\x80\x94 PlayStation BIOS\n\nIn the next window, select "
          "your PlayStation BIOS dump. This build requires the exact image it was compiled from: " +
          accepted + ". Usually named " + psx_expected_bios_label() +
          " and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This is NOT the "
          "game disc \xE2\x80\x94 that is asked for next.)");
  psx_no_picker_notice(
      s_picker_game_name + " \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (" + accepted + ")", "--bios");
  return {};
}

fs::path discover_retail_bios_near(const char*) { return {}; }

// False means the session named no BIOS or an unknown one, and out is then untouched. True with an
// empty out means either "openbios" or that no matching retail file was found, so the caller has
// to tell these apart by the name.
bool resolve_match_session_bios_path(const char* session_bios, const fs::path& current_bios, const char* name,
                                     const char* argv0, fs::path& out) {
  if (!session_bios || !*session_bios) return false;
  const std::string s(session_bios);
  if (s == "openbios") {
    out.clear();
    return true;
  }
  if (s != "scph1001") return false;
  auto retail = [](const fs::path& p) {
    if (!path_present(p)) return false;
    const PsxBiosBackend* b = bios_backend_for_file(p, nullptr, nullptr);
    return b && b->image->bundled == 0;
  };
  out.clear();
  // The BIOS already in use is tried first, then the configured name, then the cached path. Each
  // candidate is read and hashed, and the first match ends the search.
  if (retail(current_bios)) {
    out = current_bios;
  } else if (name && *name && retail(resolve_bios_path(name, argv0))) {
    out = resolve_bios_path(name, argv0);
  } else if (retail(read_cached_path(argv0, "bios.cfg"))) {
    out = read_cached_path(argv0, "bios.cfg");
  } else if (!s_openbios_allowed && retail(discover_retail_bios_near(argv0))) {
    out = discover_retail_bios_near(argv0);
  }
  return true;
}
