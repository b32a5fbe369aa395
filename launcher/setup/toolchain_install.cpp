// Toolchain download and install (see toolchain_install.h). No state of its
// own: it fills the host's toolchain fields and environment block.
#include "launcher/setup/toolchain_install.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/atomic_file.h"
#include "launcher/setup/codegen_env.h"
#include "disc/psx_sha256.h"
#include "launcher/setup/tarnwheel_toolchain.h"
#include "launcher/setup/toolchain_zip.h"

namespace {

// Puts a portable cmake/clang pack into a shared cache and points the host at it.
// host_ensure_toolchain_with_progress drives the run: it keeps a pack that already works, tries a
// repair, and only then installs a picked archive or downloads one. Both routes end in
// install_archive, which unpacks into a staging folder, renames the pack to its version, repoints
// "latest" and the project link, activates the pack and prunes older ones. The steps share the
// globals g_toolchain_bin, g_cli_toolchain_bin and g_cmake and the environment block, so stale
// values are cleared before a new lookup. Failures travel as false or 0 with the text in err.
constexpr const char* kAsset = "vurov-izove-v1-linux-x64.zip";

using namespace toolchain_fs;

// An empty string stands for failure, and callers test for that instead of a separate flag.
std::string parent_of(const std::string& p) {
  char out[1400];
  return dirname_copy(out, sizeof out, p.c_str()) ? std::string(out) : std::string();
}
// Also the general test for a usable pack: an empty result means none was found at or under the
// folder. The callee gets the buffer without its size, so the 1400 here must not shrink on its
// own.
std::string pack_root_of(const std::string& folder) {
  char out[1400];
  return unwrap_toolchain_pack_root(folder.c_str(), out) ? std::string(out) : std::string();
}
// Tree removal comes first; a non-folder still at the path is then unlinked. Nothing is reported
// back, so a caller that needs the path gone has to look for itself or let its next step fail.
void remove_any(const std::string& p) {
  rmtree_path(p.c_str());
  if (exists_here(p) && !is_dir(p)) ::unlink(p.c_str());
}

// The result is always false, so a caller can fail in one statement; in the int functions it
// becomes 0. A null or zero-sized buffer is accepted, and long text is cut to fit.
bool set_error(char* err, size_t size, const std::string& text) {
  if (err && size) std::snprintf(err, size, "%s", text.c_str());
  return false;
}

void report(TarnwheelCodegenProgressFn progress, void* user, const char* text, float fraction) {
  if (progress) progress(user, text, fraction);
}

// A fresh private folder under /tmp; empty on failure.
std::string private_temp_folder() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal. The caller removes the folder.
  char dir[] = "/tmp/tarnwheel-tc-XXXXXX";
  return ::mkdtemp(dir) ? std::string(dir) : std::string();
}

// Only https, and plain http from this machine (the tests' release server).
bool url_allowed(const std::string& url) {
  // The length test turns away the bare scheme, which is 8 characters long with no host after it.
  if (url.rfind("https://", 0) == 0) return url.size() > 8;
  // The slash or colon belongs to each prefix, so a longer host name that merely starts with the
  // same digits does not match.
  for (const char* local : {"http://127.0.0.1/", "http://127.0.0.1:"})
    if (url.rfind(local, 0) == 0) return true;
  return false;
}

std::string setting(const char* name) { return codegen_env::get(name); }

// curl may follow redirects only on the protocol the URL itself uses.
std::vector<std::string> curl_protocols(const std::string& url) {
  // The "=" makes curl allow this protocol alone instead of adding it to its default set.
  const char* p = url.rfind("https://", 0) == 0 ? "=https" : "=http";
  return {"--proto", p, "--proto-redir", p};
}

// The protocol options are added here, not by the callers, so every curl call in this file carries
// the redirect limit. The URL goes last.
std::vector<std::string> curl_argv(std::vector<std::string> head, const std::string& url,
                                   std::vector<std::string> tail) {
  std::vector<std::string> argv = {"curl"};
  for (auto& a : curl_protocols(url)) argv.push_back(a);
  argv.insert(argv.end(), head.begin(), head.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  argv.push_back(url);
  return argv;
}

// An open or read failure gives an empty string, which cannot equal a 64-digit digest, so
// download_verified treats an unreadable file as a mismatch.
std::string hex_sha256_of_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  std::vector<uint8_t> chunk(1 << 20);
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) psx_sha256_update(&ctx, chunk.data(), n);
  // fread returns 0 both at the end and on an error. Without this test a read that broke off would
  // yield the digest of only part of the file.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {};
  uint8_t digest[32];
  psx_sha256_final(&ctx, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    // High half first, so byte 0x0a becomes "0a"; lower case matches what digest_in returns.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The digest a ".sha256" file names: its first 64 hex digits, lower-cased.
std::string digest_in(const std::string& path) {
  std::string text;
  if (!TarnwheelV4::read_small_file(path, text, 4096)) return {};
  std::string hex;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The run must be exactly 64 digits long: 63 or 65 count as no digest at all.
  return hex.size() == 64 ? hex : std::string();
}

// Unpacked by another tool: no mode above the permission bits, and no link
// that leaves the folder.
bool tidy_foreign_unpack(const std::string& folder) {
  if (!toolchain_zip::links_stay_inside(folder)) return false;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    const std::string p = join(folder, e->d_name);
    struct stat st;
    // Links are left alone because chmod follows them and would change the target's mode.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // The mask drops the set-user, set-group and sticky bits: 04755 becomes 0755.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ::chmod(p.c_str(), st.st_mode & 0777);
    // The recursive call stands before "&& ok" so that later folders are still walked after one
    // has failed.
    if (S_ISDIR(st.st_mode)) ok = tidy_foreign_unpack(p) && ok;
  }
  ::closedir(d);
  return ok;
}

// Success is not returned; install_archive checks afterwards that the folder exists.
void empty_folder(const std::string& folder) {
  remove_any(folder);
  mkdir_p(folder.c_str());
}

// The install folder's name from a manifest version.
std::string install_name(const std::string& version) {
  // Everything outside letters, digits, '-', '.' and '_' becomes '_', so the name stays a single
  // path component: "v1.2/3" gives "v1.2_3".
  std::string name;
  for (char c : version)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') ? c : '_';
  if (name.size() > 79) name.resize(79);
  // These names would collide with the "latest" pointer or, joined to the cache path, mean the
  // cache itself or its parent.
  if (name.empty() || name == "latest" || name == "." || name == "..") name = "offline";
  return name;
}

// The command-line bin path, both environment settings and the stamp are written before the lookup
// runs. They stay set when the pack turns out not to work; install_archive's second attempt with
// "latest" then overwrites them.
bool activate_installed_pack_root(const std::string& root) {
  const std::string bin = join(root, "bin");
  std::snprintf(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, "%s", bin.c_str());
  codegen_env::set("HOLLICK_TOOLCHAIN_DIR", root);
  codegen_env::set("TARNWHEEL_TOOLCHAIN_DIR", root);
  write_project_toolchain_stamp(bin.c_str());
  // Cleared first so that a failed lookup leaves no earlier pack's path behind.
  g_toolchain_bin[0] = '\0';
  if (resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin)) activate_toolchain_path();
  // The order matters: find_cmake has to run before g_cmake is used. cmake is really started,
  // since a file can be present and still not run on this machine.
  return find_cmake() && is_regular(g_cmake) && codegen_env::run({g_cmake, "--version"}) == 0 &&
         toolchain_bin_is_healthy(g_toolchain_bin);
}

// True when the pack found through the path is the same file as root, or when the path is root
// itself. A path without a pack, such as a dangling "latest", gives false and so gets repointed.
bool leads_to(const std::string& path, const std::string& root) {
  const std::string found = pack_root_of(path);
  return !found.empty() && (host_paths_same_file(found.c_str(), root.c_str()) || path == root);
}

// Pruning and replacing touch only packs this host installed.
bool owned(const std::string& path) {
  const std::string root = pack_root_of(path);
  // The manifest may lie in the folder itself or in the pack root found inside it, so both places
  // are looked at.
  return is_regular(join(path, "hollick-toolchain.json")) ||
         (!root.empty() && is_regular(join(root, "hollick-toolchain.json")));
}

void prune_older(const std::string& cache, const std::string& keep) {
  // A pack kept outside this cache could not shield any entry in the comparisons below, so then
  // nothing is pruned.
  if (!is_dir(cache) || !path_is_under_dir(keep.c_str(), cache.c_str())) return;
  DIR* d = ::opendir(cache.c_str());
  if (!d) return;
  // Names are gathered first and removed after closedir, so the folder does not change while it is
  // being read.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    // Dot names cover "." and ".." as well as the staging and ".old-" folders that install_archive
    // manages itself.
    if (e->d_name[0] == '.' || !std::strcmp(e->d_name, "latest")) continue;
    const std::string p = join(cache, e->d_name);
    if (!is_link(p) && !is_dir(p)) continue;
    // An entry survives if it contains the kept pack, is the kept pack under another name such as
    // a link, or lies inside it.
    if (path_is_under_dir(keep.c_str(), p.c_str()) || host_paths_same_file(p.c_str(), keep.c_str()) ||
        path_is_under_dir(p.c_str(), keep.c_str()))
      continue;
    // The added "/." forces the link to be followed, so it fails when the target is gone. Such a
    // link has no manifest to read, so it is removed without the ownership test.
    const bool dangling = is_link(p) && !exists_here(p + "/.");
    if (dangling || owned(p)) doomed.push_back(p);
  }
  ::closedir(d);
  for (const std::string& p : doomed) remove_any(p);
}

// The message mentions the minimum version unless the setting is "0", "off" or "none" in any
// letter case. Both results are literals, so the pointer outlives the local strings.
const char* min_suffix() {
  const std::string m = codegen_env::get("HOLLICK_TOOLCHAIN_MIN_VERSION");
  std::string lower;
  for (char c : m) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (m == "0" || lower == "off" || lower == "none") ? "" : " (or is below HOLLICK_TOOLCHAIN_MIN_VERSION)";
}

// Used for picked and downloaded archives alike. Until the renames all work happens in the staging
// folder, so a failure up to there leaves the installed packs as they were.
int install_archive(const char* archive, TarnwheelCodegenProgressFn progress, void* user, char* err,
                    size_t err_size) {
  const std::string cache = preferred_toolchain_cache_root();
  if (cache.empty()) return set_error(err, err_size, "Cannot resolve shared toolchain directory.");
  mkdir_p(cache.c_str());
  // Staging lies inside the cache so that the later rename stays within one directory tree; rename
  // cannot move a folder to another file system.
  const std::string staging = join(cache, ".staging-host");
  // 1399 characters and the closing NUL just fill the 1400-byte buffers of the path helpers above.
  if (staging.size() > 1399) return set_error(err, err_size, "Staging path too long.");
  report(progress, user, "Extracting portable cmake/clang…", 0.45f);
  const std::string zip = archive ? archive : "";
  if (!is_regular(zip)) return set_error(err, err_size, "Toolchain zip not found: " + zip);
  // Leftovers of an interrupted run must go first, or an old bin/cmake could make this archive
  // look like a complete pack.
  empty_folder(staging);
  if (!is_dir(staging)) return set_error(err, err_size, "Bad extract destination.");

  std::string message;
  bool unsafe = false;
  // Extraction counts only if a pack can be found afterwards. An archive that unpacks cleanly
  // without one leaves message empty and unsafe false, so it goes on to the other unpackers too.
  bool ok = toolchain_zip::extract(zip, staging, &message, &unsafe) && !pack_root_of(staging).empty();
  if (!ok && message.empty()) message = "unpacked, but no bin/cmake inside";
  if (!ok && unsafe) {
    // What the archive holds is refused: no other unpacker gets to try.
    remove_any(staging);
    return set_error(err, err_size, "Refused the toolchain zip: " + message);
  }
  if (!ok) {
    // Only an archive whose directory the reader could not find gets here.
    // Another unpacker may try it only under the reader's rules: the names it
    // lists are judged before it runs (unzip and tar re-root "../" and
    // absolute names, tar even with status 0), it runs with files capped at
    // the reader's entry cap, its exit status counts (unzip fails on a bad
    // CRC-32 or an encrypted entry after writing what it could), and what it
    // left is judged again (kinds, sizes, links).
    struct Tool {
      // list prints the names without writing anything; unpack writes into staging.
      std::vector<std::string> list, unpack;
    };
    const std::string fsize = "--fsize=" + std::to_string(toolchain_zip::kMaxEntryBytes);
    const Tool tools[] = {
        {{"unzip", "-Z1", zip}, {"prlimit", fsize, "--", "unzip", "-q", zip, "-d", staging}},
        {{"tar", "-tf", zip}, {"prlimit", fsize, "--", "tar", "-xf", zip, "-C", staging}},
    };
    std::string complaint;
    for (const Tool& tool : tools) {
      const std::string& name = tool.list[0];
      std::string listing;
      codegen_env::RunOptions list_options;
      // The listing is captured so that its names can be judged before the unpack command starts.
      list_options.output = &listing;
      const int listed = codegen_env::run(tool.list, list_options);
      // A name it would re-root refuses the archive even when the listing
      // then failed; a listing that fails otherwise means the tool cannot
      // read the archive either.
      std::string refusal;
      if (!toolchain_zip::listed_names_are_safe(listing, zip, &refusal)) {
        remove_any(staging);
        return set_error(err, err_size, "Refused the toolchain zip: " + refusal);
      }
      if (listed != 0) continue;
      // Emptied before each tool, so that what a failed one left cannot pass for the next one's
      // result.
      empty_folder(staging);
      const int status = codegen_env::run(tool.unpack);
      if (status != 0) {
        // Only a pack that looks complete despite the bad status is worth a complaint, and the
        // first one is kept. It does not end the loop: if tar then succeeds, the complaint is
        // dropped.
        if (!pack_root_of(staging).empty() && complaint.empty())
          complaint = name + " ended with status " + std::to_string(status) + " on " + zip;
        continue;
      }
      if (!pack_root_of(staging).empty()) {
        // Counts, sizes and kinds are checked before any mode is changed. Only the first check
        // fills refusal, hence the default text below for the second.
        if (!toolchain_zip::foreign_unpack_fits(staging, zip, &refusal) || !tidy_foreign_unpack(staging)) {
          remove_any(staging);
          if (refusal.empty()) refusal = "Link leaves the folder in " + zip;
          return set_error(err, err_size, "Refused the toolchain zip: " + refusal);
        }
        ok = true;
        break;
      }
    }
    if (!ok && !complaint.empty()) {
      remove_any(staging);
      return set_error(err, err_size, "Refused the toolchain zip: " + complaint);
    }
  }
  if (!ok) {
    remove_any(staging);
    // A long extractor message is cut so that it leaves room for the advice that follows it.
    if (message.size() > 599) message.resize(599);
    return set_error(err, err_size,
                     "Failed to extract the toolchain zip (built-in extractor: " + message +
                         "; unzip and tar left no bin/cmake either). If it was just downloaded it may be "
                         "incomplete: try again. Or unpack it by hand and point HOLLICK_TOOLCHAIN_DIR at the "
                         "folder that holds bin/cmake.");
  }
  // The pack may be staging itself or a folder inside it. Only that folder is moved; the rest of
  // staging is deleted afterwards.
  const std::string pack = pack_root_of(staging);
  if (pack.empty()) {
    remove_any(staging);
    return set_error(err, err_size, "Extracted toolchain but cmake was not found.");
  }
  char version[64];
  read_toolchain_manifest_version(pack.c_str(), version, sizeof version, 2047);
  const std::string install = join(cache, install_name(version));
  if (install.size() > 1399) {
    remove_any(staging);
    return set_error(err, err_size, "Install path too long.");
  }

  report(progress, user, "Installing into shared toolchain cache…", 0.70f);
  // The new pack takes the name first; an older one of that version goes
  // only once the new one is in place.
  const std::string old = join(cache, ".old-" + install_name(version));
  // An interrupted run may have left this folder, and rename cannot replace a folder that has
  // contents.
  remove_any(old);
  const bool had_old = exists_here(install);
  if (had_old && ::rename(install.c_str(), old.c_str()) != 0) {
    remove_any(staging);
    return set_error(err, err_size, "Cannot replace " + install);
  }
  if (::rename(pack.c_str(), install.c_str()) != 0) {
    // The older install gets its name back, so a failed replacement still leaves a working pack.
    if (had_old) ::rename(old.c_str(), install.c_str());
    remove_any(staging);
    return set_error(err, err_size, "Cannot move the toolchain into " + install);
  }
  if (had_old) remove_any(old);
  remove_any(staging);
  if (pack_root_of(install).empty()) return set_error(err, err_size, "Installed toolchain missing bin/cmake.");

  const std::string latest = join(cache, "latest");
  // "latest" is replaced only if it is a link, is absent or carries this host's manifest; a
  // foreign folder of that name stays.
  if (!leads_to(latest, install)) {
    if (is_link(latest) || !exists_here(latest) || owned(latest)) {
      remove_any(latest);
      // Where no link can be made, a full copy stands in for it, with modes and inner links kept
      // by -a.
      if (::symlink(install.c_str(), latest.c_str()) != 0) codegen_env::run({"cp", "-a", install, latest});
    }
  }

  report(progress, user, "Activating toolchain…", 0.85f);
  if (g_project_root[0]) {
    const std::string link = join(g_project_root, "toolchain");
    // An existing project folder or working pack is left alone. What remains may be a link leading
    // nowhere, which has to go because symlink fails on a taken name.
    if (pack_root_of(link).empty() && !is_dir(link)) {
      if (is_link(link)) ::unlink(link.c_str());
      if (::symlink(install.c_str(), link.c_str()) != 0) { /* the stamp still points at the pack */
      }
    }
    write_project_toolchain_stamp(join(install, "bin").c_str());
  }
  // The "latest" path is a second chance, tried only when the pack does not run from its own
  // folder.
  if (!activate_installed_pack_root(install) && !activate_installed_pack_root(latest))
    return set_error(err, err_size,
                     "Extracted toolchain but cmake is missing or will not run (bin/cmake --version "
                     "failed).");

  report(progress, user, "Removing older toolchain installs…", 0.92f);
  // Pruning comes last, after the new pack has proved to run, so a broken one never costs the
  // older installs.
  prune_older(cache, install);
  return 1;
}

}  // namespace

bool download_verified(const std::string& url, const std::string& dest, char* err, size_t err_size) {
  if (!host_download_url_to_file(url.c_str(), dest.c_str(), err, err_size)) return false;
  const std::string sum = dest + ".sha256";
  // The checksum download's own message is thrown away; the caller gets the clearer "has no
  // checksum" text below.
  char ignored[16];
  const std::string want = host_download_url_to_file((url + ".sha256").c_str(), sum.c_str(), ignored, sizeof ignored)
                               ? digest_in(sum)
                               : std::string();
  ::unlink(sum.c_str());
  bool ok = true;
  // The empty case must be tested first: an unreadable archive also hashes to an empty string, and
  // two empty strings would compare equal.
  if (want.empty()) ok = set_error(err, err_size, "The toolchain download has no checksum: " + url + ".sha256");
  else if (hex_sha256_of_file(dest) != want)
    ok = set_error(err, err_size, "The toolchain download does not match its checksum: " + url);
  // An archive that failed the check is deleted, so nobody can pick it up from dest later.
  if (!ok) ::unlink(dest.c_str());
  return ok;
}

extern "C" {

// Asks the release API first and falls back to the address the web page redirects to. Both answers
// end up in one temporary file and share the parsing below.
int host_remote_latest_tag(const char* repo, char* out, size_t size) {
  if (!out || size <= 1) {
    if (out && size) out[0] = '\0';
    return 0;
  }
  out[0] = '\0';
  // Only a null repo falls back to the setting; an empty string ends the lookup with 0.
  const std::string repository = repo ? repo : setting("TARNWHEEL_TOOLCHAIN_REPO");
  const std::string api = setting("TARNWHEEL_RELEASE_API_BASE"), web = setting("TARNWHEEL_RELEASE_WEB_BASE");
  if (repository.empty()) return 0;
  const std::string dir = private_temp_folder();
  if (dir.empty()) return 0;
  const std::string file = join(dir, "latest.json");
  bool got = false;
  const std::string api_url = api + "/repos/" + repository + "/releases/latest";
  if (!api.empty() && url_allowed(api_url))
    got = codegen_env::run(curl_argv({"-fsSL", "--connect-timeout", "5", "--max-time", "15", "-A",
                                      "tarnwheel-codegen", "-H", "Accept: application/vnd.github+json", "-o", file},
                                     api_url, {})) == 0 &&
          is_regular(file);
  if (!got) {
    ::unlink(file.c_str());
    const std::string web_url = web + "/" + repository + "/releases/latest";
    if (!web.empty() && url_allowed(web_url)) {
      std::string effective;
      codegen_env::RunOptions options;
      // The page itself is discarded; curl prints the final URL after all redirects, and that URL
      // contains the tag.
      options.output = &effective;
      if (codegen_env::run(curl_argv({"-fsSIL", "--connect-timeout", "5", "--max-time", "15", "-A",
                                      "tarnwheel-codegen", "-o", "/dev/null", "-w", "%{url_effective}"},
                                     web_url, {}),
                           options) == 0) {
        TarnwheelV4::write_file_atomically(file, effective);
        got = true;
      }
    }
  }
  std::string text;
  if (got) TarnwheelV4::read_small_file(file, text, 8191);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  if (!got) return 0;
  std::string value;
  const size_t key = text.find("\"tag_name\"");
  if (key != std::string::npos) {
    // The quoted key is 10 characters long, so the next quote opens the value. In "tag_name":
    // "v1.2" with the key at 0, open is 12 and close 17, which gives 17 - 12 - 1 = 4 characters.
    const size_t open = text.find('"', key + 10);
    const size_t close = open == std::string::npos ? std::string::npos : text.find('"', open + 1);
    if (close != std::string::npos) value = text.substr(open + 1, close - open - 1);
  } else {
    const size_t at = text.find("/releases/tag/");
    if (at != std::string::npos) {
      // "/releases/tag/" is 14 characters long. The tag runs from there to a quote, blank, line
      // end, '#' or '?', so "/releases/tag/v1.2?x" gives "v1.2".
      for (size_t i = at + 14; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\r' || c == '\n' || c == ' ' || c == '#' || c == '\'' || c == '?') break;
        value += c;
      }
    }
  }
  if (value.empty()) return 0;
  // One byte is kept for the NUL; a longer tag is cut and still reported as found.
  if (value.size() >= size) value.resize(size - 1);
  std::memcpy(out, value.c_str(), value.size() + 1);
  return 1;
}

// Tries curl, then wget. dest is removed before each attempt and after a failed one, so a stale or
// partial file is never taken for a download.
int host_download_url_to_file(const char* url_c, const char* dest_c, char* err, size_t err_size) {
  const std::string url = url_c ? url_c : "", dest = dest_c ? dest_c : "";
  const std::string folder = parent_of(dest);
  if (dest.empty() || folder.empty()) return set_error(err, err_size, "Bad download destination.");
  if (!url_allowed(url)) return set_error(err, err_size, "Refused to download from " + url + ": not an https URL.");
  mkdir_p(folder.c_str());
  ::unlink(dest.c_str());
  const int curl = codegen_env::run(curl_argv({"-fsSL", "--retry", "3", "--retry-delay", "2", "-o", dest}, url, {}));
  if (curl == 0 && is_regular(dest)) return 1;
  ::unlink(dest.c_str());
  const int wget = codegen_env::run({"wget", "-q", "-O", dest, url});
  if (wget == 0 && is_regular(dest)) return 1;
  ::unlink(dest.c_str());
  char text[1400];
  std::snprintf(text, sizeof text,
                "Toolchain download failed (curl exit %d, wget exit %d). URL: %s. Check the network, or download "
                "that file by hand, unpack it, and point HOLLICK_TOOLCHAIN_DIR at the folder that holds bin/cmake.",
                curl, wget, url.c_str());
  return set_error(err, err_size, text);
}

int host_download_and_install_toolchain(TarnwheelCodegenProgressFn progress, void* user, char* err,
                                        size_t err_size) {
  const std::string repo = setting("TARNWHEEL_TOOLCHAIN_REPO"), web = setting("TARNWHEEL_RELEASE_WEB_BASE");
  if (repo.empty() || web.empty())
    return set_error(err, err_size, "No toolchain release source is configured (TARNWHEEL_TOOLCHAIN_REPO).");
  const std::string url = web + "/" + repo + "/releases/latest/download/" + kAsset;
  const std::string dir = private_temp_folder();
  if (dir.empty()) return set_error(err, err_size, "Bad download destination.");
  const std::string zip = join(dir, kAsset);
  report(progress, user, "Downloading portable cmake/clang…", 0.10f);
  // install_archive sees the file only after its digest has matched.
  int result = download_verified(url, zip, err, err_size) ? 1 : 0;
  if (result) result = install_archive(zip.c_str(), progress, user, err, err_size);
  // The temporary folder goes on success and failure alike; the installed pack no longer needs the
  // zip.
  rmtree_path(dir.c_str());
  return result;
}

int host_install_toolchain_from_zip(const char* archive, TarnwheelCodegenProgressFn progress, void* user,
                                    char* err, size_t err_size) {
  return install_archive(archive, progress, user, err, err_size);
}

int host_ensure_toolchain_with_progress(int mode, const char* archive, char* err, size_t err_size,
                                        TarnwheelCodegenProgressFn progress, void* user) {
  if (err && err_size) err[0] = '\0';
  if (!g_project_root[0]) return set_error(err, err_size, "Project root is not available.");
  migrate_legacy_tarnwheel_toolchain();
  auto relocate = [] {
    g_toolchain_bin[0] = '\0';
    if (resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin)) activate_toolchain_path();
  };
  // Pointers are healed and the stamp is dropped before the new lookup, so it cannot settle on the
  // pack that just failed. All three globals are cleared for the same reason.
  auto reset = [&] {
    heal_broken_toolchain_pointers();
    clear_project_toolchain_stamp();
    g_toolchain_bin[0] = g_cli_toolchain_bin[0] = g_cmake[0] = '\0';
    relocate();
  };
  const bool have_archive = archive && archive[0];
  const std::string zip_note = std::string("Toolchain zip installed but cmake will not run") + min_suffix() +
                               ". Check that the zip is a Linux x86-64 pack, or set HOLLICK_TOOLCHAIN_DIR to a "
                               "pack whose bin/cmake passes --version.";
  const std::string download_note =
      std::string("Downloaded toolchain is present but cmake will not run") + min_suffix() +
      ". Check ~/.local/share/hollick/toolchains/vurov-izove-v1/<tag>/bin/cmake --version, or set "
      "HOLLICK_TOOLCHAIN_DIR.";
  relocate();
  // Mode 2 skips the readiness checks, because a working pack would otherwise end the update
  // before it began.
  if (mode == 2) {
    report(progress, user, "Preparing toolchain update…", 0.03f);
    reset();
  } else {
    // Checked before and again after the repair, so nothing is installed or downloaded when
    // healing the pointers was enough.
    if (host_portable_cmake_ready()) return 1;
    report(progress, user, "Repairing broken toolchain cache if needed…", 0.03f);
    reset();
    if (host_portable_cmake_ready()) return 1;
  }
  // A picked archive takes precedence over the mode: even modes 1 and 2 install it and download
  // nothing.
  if (have_archive) {
    report(progress, user, "Installing toolchain from zip…", 0.05f);
    if (!host_install_toolchain_from_zip(archive, progress, user, err, err_size)) return 0;
    // Readiness is asked once more, since a pack that installed and started may still be turned
    // down here.
    return host_portable_cmake_ready() ? 1 : set_error(err, err_size, zip_note);
  }
  if (mode == 0)
    return set_error(err, err_size,
                     "No portable toolchain found. Enable automatic download, pick a vurov-izove-v1 zip, or set "
                     "HOLLICK_TOOLCHAIN_DIR.");
  report(progress, user, mode == 2 ? "Downloading toolchain update…" : "Downloading latest portable cmake/clang…",
         0.05f);
  if (!host_download_and_install_toolchain(progress, user, err, err_size)) return 0;
  return host_portable_cmake_ready() ? 1 : set_error(err, err_size, download_note);
}

// The outputs are filled as far as the check gets: version holds the local one even when the
// remote lookup fails and the result is 0.
int host_toolchain_update_available(char* version, size_t version_size, char* latest, size_t latest_size) {
  if (version && version_size) version[0] = '\0';
  if (latest && latest_size) latest[0] = '\0';
  if (codegen_env::switch_on("HOLLICK_TOOLCHAIN_SKIP_UPDATE") || !g_project_root[0]) return 0;
  migrate_legacy_tarnwheel_toolchain();
  char have[64], tag[64];
  host_local_toolchain_version(have, sizeof have);
  if (version && version_size) std::snprintf(version, version_size, "%s", have);
  if (!host_remote_latest_tag(nullptr, tag, sizeof tag)) return 0;
  if (latest && latest_size) std::snprintf(latest, latest_size, "%s", tag);
  // Without a local version there is nothing to update, so the answer is 0 and not 1.
  return have[0] && version_cmp(have, tag) < 0;
}

}  // extern "C"
