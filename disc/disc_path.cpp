// Disc path resolution (see disc_path.h). Every file-system error counts as
// "not found"; the player learns what went wrong from the note.
#include "disc/disc_path.h"

#include <system_error>
#include <vector>

#include "disc/cue_sheet.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Track images a cue sheet may stand for, in order of preference.
const char* const kImageExtensions[] = {".bin", ".img", ".iso", ".car"};

bool has_image_extension(const fs::path& p) {
  for (const char* ext : kImageExtensions)
    if (path_has_extension_ci(p, ext)) return true;
  return false;
}

// The error_code overloads keep the file system from throwing here. A path that cannot be
// examined, say for lack of permission, reads as absent.
bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool is_dir_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

// When both files exist the file system decides, so a link or another spelling of the same file
// still matches. Otherwise, or when that check fails, the normalised texts are compared:
// "a/./x.bin" equals "a/x.bin", but letter case has to agree.
bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (exists_quiet(a) && exists_quiet(b)) {
    const bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  return a.lexically_normal() == b.lexically_normal();
}

std::string quoted_name(const fs::path& p) {
  // Built by appending: GCC 12 at -O3 misreads "\"" + string as overlapping.
  std::string out(1, '"');
  out.append(p.filename().string());
  out.push_back('"');
  return out;
}

// A same-named image beside an unusable cue sheet.
fs::path find_sibling_image(const fs::path& sheet) {
  // The order of the extension table decides: with both "game.bin" and "game.iso" present,
  // "game.cue" gets the .bin. A folder that happens to bear such a name is passed over.
  for (const char* ext : kImageExtensions) {
    fs::path candidate = sheet;
    candidate.replace_extension(ext);
    if (exists_quiet(candidate) && !is_dir_quiet(candidate)) return candidate;
  }
  const fs::path dir = sheet.parent_path();
  // This second pass catches extensions in another letter case, such as "game.BIN", on file
  // systems that tell case apart. Entries come back with the same folder prefix as the sheet, so
  // whole paths without extension can be compared.
  if (dir.empty() || !is_dir_quiet(dir)) return {};
  fs::path stem = sheet;
  stem.replace_extension();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path entry_stem = it->path();
    entry_stem.replace_extension();
    if (entry_stem == stem && has_image_extension(it->path())) return it->path();
  }
  return {};
}

// A match on any listed file counts, not just the data file, so picking the BIN of an audio track
// also leads to its sheet.
bool sheet_covers(const CueSheet& sheet, const fs::path& image) {
  if (!sheet.usable()) return false;
  for (const auto& f : sheet.files)
    if (same_file_path(f.path, image)) return true;
  return false;
}

// For a usable sheet mount_path keeps the sheet itself, as the caller set it, and data_path moves
// to the sheet's data file. Otherwise a fallback image is sought, and failing that the note gives
// the reason.
void resolve_picked_sheet(DiscPathResolution& r) {
  const CueSheet sheet = parse_cue_sheet(r.requested_path);
  if (sheet.usable()) {
    r.mounted_cue = true;
    r.data_path = sheet.files[sheet.data_file_index()].path;
    return;
  }
  fs::path fallback;
  const uint64_t data_index = sheet.data_file_index();
  // An unusable sheet may list no files at all, so the index is checked against the list before
  // use. If the data file does not qualify, the first present BINARY file stands in for it.
  if (data_index < sheet.files.size() && sheet.files[data_index].binary && sheet.files[data_index].present) {
    fallback = sheet.files[data_index].path;
  } else {
    for (const auto& f : sheet.files) {
      if (f.binary && f.present) {
        fallback = f.path;
        break;
      }
    }
  }
  if (fallback.empty()) fallback = find_sibling_image(r.requested_path);

  const std::string sheet_name = quoted_name(r.requested_path);
  if (!fallback.empty()) {
    r.mount_path = absolute_or_self(fallback);
    r.data_path = r.mount_path;
    r.cue_fallback = true;
    r.note = "The cue sheet " + sheet_name + " does not resolve to a usable BINARY payload; falling back to " +
             quoted_name(r.mount_path) + ". CD audio tracks described by the cue will not be available.";
    return;
  }
  // The first reason that applies is the one reported. The last branch is reached with a readable
  // sheet of BINARY files, so it lists those that are absent, separated by commas.
  if (!sheet.ok) {
    r.note = "The cue sheet " + sheet_name + " could not be read.";
  } else if (sheet.has_non_binary_file()) {
    r.note = "The cue sheet " + sheet_name +
             " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and cannot be "
             "mounted.";
  } else if (sheet.files.empty()) {
    r.note = "The cue sheet " + sheet_name + " names no FILE.";
  } else {
    std::string missing;
    for (const auto& f : sheet.files) {
      if (f.present) continue;
      if (!missing.empty()) missing += ", ";
      missing += "\"" + f.name + "\"";
    }
    r.note = "The cue sheet " + sheet_name + " references files that are not next to it: " + missing + ".";
  }
}

// The same-named sheet is tried first and the rest of the folder after it. With no covering sheet
// the result stays as the caller filled it, and the picked image itself is mounted.
void resolve_picked_image(DiscPathResolution& r) {
  fs::path same_named = r.requested_path;
  same_named.replace_extension(".cue");
  fs::path covering;
  if (exists_quiet(same_named) && sheet_covers(parse_cue_sheet(same_named), r.requested_path)) covering = same_named;

  const fs::path dir = r.requested_path.parent_path();
  if (covering.empty() && !dir.empty() && is_dir_quiet(dir)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      // The same-named sheet was already tried above, so parsing it again would gain nothing.
      if (!path_has_extension_ci(p, ".cue") || p == same_named) continue;
      if (sheet_covers(parse_cue_sheet(p), r.requested_path)) {
        covering = p;
        break;
      }
    }
  }
  if (covering.empty()) return;

  const CueSheet sheet = parse_cue_sheet(covering);
  if (!sheet.usable()) return;  // changed under us between the two reads
  r.mount_path = absolute_or_self(covering);
  r.data_path = sheet.files[sheet.data_file_index()].path;
  r.mounted_cue = true;
  r.sibling_cue = true;
  // A sheet with a single track replaces the image without a note, since the player gains no extra
  // tracks by it.
  if (sheet.tracks.size() > 1) {
    r.note = "Mounting " + quoted_name(r.mount_path) + " instead of " + quoted_name(r.requested_path) +
             " so the disc's " + std::to_string(sheet.tracks.size()) + " tracks (including CD audio) are available.";
  }
}

}  // namespace

fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// The three paths start out equal to the picked file, and the helpers change just what differs. A
// CHD carries its own track table and an unknown extension has no sheet rule, so both are mounted
// as picked. An empty pick gives an empty result.
DiscPathResolution resolve_disc_path(const fs::path& picked) {
  DiscPathResolution r;
  if (picked.empty()) return r;
  r.requested_path = absolute_or_self(picked);
  r.mount_path = r.requested_path;
  r.data_path = r.requested_path;
  if (path_has_extension_ci(r.requested_path, ".chd")) return r;
  if (path_has_extension_ci(r.requested_path, ".cue")) {
    resolve_picked_sheet(r);
  } else if (has_image_extension(r.requested_path)) {
    resolve_picked_image(r);
  }
  return r;
}

}  // namespace TarnwheelV4
