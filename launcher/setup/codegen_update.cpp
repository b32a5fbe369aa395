// The game update check and apply step of the code-generation host (see
// tarnwheel_codegen_host.h): at most one release lookup a day, and an apply
// step that downloads the newer release, checks it against its published
// SHA-256, unpacks it with the host's own ZIP reader into the build folder
// and writes the script that, once this process has ended, copies it over
// the project, regenerates, rebuilds and starts the new product.
//
// No state of its own beyond the host's. The release repository is the
// configuration's update_repo or, when that is empty, the setting
// "<game>_UPDATE_REPO" (TAVRI_UPDATE_REPO for this game).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "config/atomic_file.h"
#include "launcher/setup/codegen_env.h"
#include "launcher/setup/tarnwheel_codegen_host.h"
#include "launcher/setup/tarnwheel_toolchain.h"
#include "launcher/setup/toolchain_install.h"
#include "launcher/setup/toolchain_zip.h"

namespace {

bool usable() {
  return g_cfg && g_cfg->cmake_target && g_cfg->cmake_target[0] && g_cfg->exe_basename && g_cfg->exe_basename[0];
}

// The game's prefix: the force-setup variable's name before "_FORCE_SETUP".
std::string game_prefix() {
  std::string name = g_cfg && g_cfg->force_setup_env && g_cfg->force_setup_env[0] ? g_cfg->force_setup_env
                                                                                    : "TARNWHEEL_FORCE_SETUP";
  const size_t at = name.find("_FORCE_SETUP");
  if (at != std::string::npos) name.resize(at);
  if (name.size() > 127) name.resize(127);
  return name;
}

std::string update_repo() {
  if (g_cfg && g_cfg->update_repo && g_cfg->update_repo[0]) return g_cfg->update_repo;
  return codegen_env::get((game_prefix() + "_UPDATE_REPO").c_str());
}

bool fail(char* err, size_t size, const std::string& text) {
  if (err && size) std::snprintf(err, size, "%s", text.c_str());
  return false;
}

std::string stamp_path() {
  char dir[1100];
  if (!resolve_host_exe_dir(dir)) return {};
  char path[1200];
  return join_path(path, sizeof path, dir, "update_check.txt") ? std::string(path) : std::string();
}

// One shell word: single quotes, a quote inside written as '\''.
std::string word(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string version_of_tag(const std::string& tag) {
  if (tag.size() > 1 && (tag[0] == 'v' || tag[0] == 'V') && std::isdigit(static_cast<unsigned char>(tag[1])))
    return tag.substr(1);
  return tag;
}

// The asset pattern with the version in place of its one "%s".
std::string asset_name(const std::string& version) {
  std::string pattern = g_cfg->update_asset;
  const size_t at = pattern.find("%s");
  if (at != std::string::npos) pattern.replace(at, 2, version);
  return pattern;
}

}  // namespace

extern "C" {

int tarnwheel_codegen_host_update_check(char* local_version, size_t local_size, char* remote_version,
                                        size_t remote_size, int force) {
  if (local_version && local_size) local_version[0] = '\0';
  if (remote_version && remote_size) remote_version[0] = '\0';
  const std::string repo = usable() ? update_repo() : std::string();
  if (!g_ready || repo.empty() || codegen_env::switch_on((game_prefix() + "_SKIP_UPDATE").c_str())) return 0;
  char installed[64];
  read_version_file(g_project_root, "VERSION", installed);
  if (!installed[0]) return 0;
  if (local_version && local_size) std::snprintf(local_version, local_size, "%s", installed);
  const std::string stamp = stamp_path();
  struct stat st;
  if (!force && !stamp.empty() && ::stat(stamp.c_str(), &st) == 0) {
    const long long age = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(st.st_mtime);
    if (age >= 0 && age < 86400) return 0;
  }
  char tag[64];
  if (!host_remote_latest_tag(repo.c_str(), tag, sizeof tag)) return 0;
  write_line_file(stamp.c_str(), tag);
  if (remote_version && remote_size) std::snprintf(remote_version, remote_size, "%s", tag);
  return version_cmp(installed, tag) < 0;
}

int tarnwheel_codegen_host_update_apply(char* out, size_t out_size, char* err, size_t err_size,
                                        TarnwheelCodegenProgressFn progress, void* user) {
  if (out && out_size) out[0] = '\0';
  if (err && err_size) err[0] = '\0';
  const std::string repo = usable() ? update_repo() : std::string();
  if (!g_ready || repo.empty() || !g_cfg->update_asset || !g_cfg->update_asset[0])
    return fail(err, err_size, "This build has no update source configured.");
  char tag[64];
  if (!host_remote_latest_tag(repo.c_str(), tag, sizeof tag))
    return fail(err, err_size, "Could not reach GitHub to fetch the update.");
  const std::string asset = asset_name(version_of_tag(tag));
  const std::string url =
      codegen_env::get("TARNWHEEL_RELEASE_WEB_BASE") + "/" + repo + "/releases/download/" + tag + "/" + asset;
  if (asset.size() > 255 || url.size() > 511) return fail(err, err_size, "Could not place the download.");
  if (!resolve_build_paths()) return fail(err, err_size, "Could not work out where to build.");
  const std::string build = g_build_dir;
  const std::string archive = build + "/" + asset;
  if (archive.size() > 1399) return fail(err, err_size, "Could not place the download.");
  if (progress) progress(user, "Downloading update…", 0.15f);
  mkdir_p(build.c_str());
  if (!download_verified(url, archive, err, err_size)) return 0;
  // Unpacked here, by the host's own reader: the script only copies a tree
  // that was already checked.
  std::string unpacked = build + "/.update-XXXXXX";
  if (!::mkdtemp(unpacked.data())) return fail(err, err_size, "Could not place the download.");
  std::string message;
  if (!toolchain_zip::extract(archive, unpacked, &message)) {
    rmtree_path(unpacked.c_str());
    ::unlink(archive.c_str());
    return fail(err, err_size, "The update archive was refused: " + message);
  }
  if (progress) progress(user, "Scheduling install…", 0.60f);
  const std::string script = build + "/vantle_update.sh";
  if (script.size() > 1099) return fail(err, err_size, "Could not place the update helper.");
  std::snprintf(g_helper_path, sizeof g_helper_path, "%s", script.c_str());
  const std::string root = g_project_root, python = g_python[0] ? g_python : "python3";
  std::string text = "#!/bin/sh\nset -e\n";
  text += "cd " + word(root) + "\n";
  text += "cp -R " + word(unpacked + "/.") + " " + word(root) + "\n";
  text += "rm -rf " + word(unpacked) + "\n";
  text += "rm -f " + word(archive) + "\n";
  text += word(python) + " " + word(g_cli_path) + " generate --config " + word(g_game_toml) + " --project-root " +
          word(root) + "\n";
  text += word(python) + " " + word(g_cli_path) + " rebuild --project-root " + word(root) + " --config " +
          word(g_game_toml) + " --build-dir " + word(build) + " --target " + word(g_cmake_target) +
          " --exe-basename " + word(g_exe_basename) + " --no-pgo\n";
  text += "exec " + word(g_exe_path) + "\n";
  if (!TarnwheelV4::write_file_atomically(script, text) || ::chmod(script.c_str(), 0755) != 0)
    return fail(err, err_size, "Could not write " + script + ".");
  if (out && out_size) std::snprintf(out, out_size, "%s", script.c_str());
  if (progress) progress(user, "Exiting to install the update…", 1.0f);
  return 1;
}

}  // extern "C"
