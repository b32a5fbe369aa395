// The overlay-cache worker: the start-up of the run-time overlay machinery,
// run once per process on its own thread while the launcher is open. It
// chooses the capture store (environment, then environment files, then the
// program folder), sets up capture, its history and the overlay loader,
// picks the compiler tier and the background-compile command, and starts the
// code provider. It owns no state: what it decides is left in the capture,
// loader, autocompile and code-provider modules, which nothing else touches
// before the launcher session joins this thread. Every choice is reported on
// stdout or stderr; a store path capture refuses twice is thrown.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/util/env_switch.h"
#include "host/launcher/launcher_session.h"
#include "host/platform/psx_paths.h"
#include "runcode/code_provider.h"
#include "runcode/overlay_autocapture.h"
#include "runcode/overlay_capture.h"
#include "runcode/overlay_loader.h"
#include "runcode/overlay_posix.h"

namespace fs = std::filesystem;

namespace {

// Environment files are looked for in the program folder and at most this
// many folders in all going up.
constexpr int kEnvFileFolders = 8;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimmed(const std::string& text) {
  const char* ws = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

// The capture settings as the environment and its files give them.
struct CaptureSettings {
  std::string captures;
  std::string root;
  fs::path base;  // relative values are taken against this folder
};

// One environment file; false when it cannot be read. The search climbs
// into folders other users may write, so a file is trusted only when it is
// ours and nobody else can change it.
bool read_env_file(const fs::path& file, CaptureSettings& out) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  char why[1024] = "";
  if (!psx_overlay_posix_owner_safe(file.c_str(), why, sizeof why)) {
    std::fprintf(stderr, "tarnwheel: environment file skipped: %s\n", why);
    std::fflush(stderr);
    return false;
  }
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    std::string value = trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "PSX_OVERLAY_CAPTURES") {
      out.captures = value;
      out.base = file.parent_path();
    } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
      out.root = value;
      out.base = file.parent_path();
    }
  }
  return true;
}

void read_env_files(const fs::path& game_dir, const fs::path& program_dir, CaptureSettings& out) {
  auto done = [&] { return !out.captures.empty() || !out.root.empty(); };
  for (const char* name : {".tarnwheel.env", ".env"}) {
    read_env_file(game_dir / name, out);
    if (done()) return;
  }
  fs::path dir = program_dir;
  for (int i = 0; i < kEnvFileFolders; ++i) {
    read_env_file(dir / ".tarnwheel.env", out);
    if (done()) return;
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return;
    dir = parent;
  }
}

fs::path against(const fs::path& base, const std::string& value) {
  const fs::path p(value);
  return p.is_absolute() ? p : base / p;
}

// The command line quotes paths for a shell without escaping them, so a
// path holding a character a shell would read inside double quotes (or a
// control character) cannot be placed in it safely.
bool quotable(const std::string& path) {
  for (const unsigned char c : path) {
    if (c == '"' || c == '$' || c == '`' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The path as it can be shown on one line.
std::string printable(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// The compile script's command line for one compiler; empty (with one line
// on stderr) when a path cannot be quoted.
std::string built_command(const fs::path& toolchain, const fs::path& python, const fs::path& store,
                          const PsxBootConfig& config, const fs::path& program_dir, const char* compiler) {
  const bool tcc = std::string(compiler) == "tcc";
  const std::string game_toml = config.game_toml ? config.game_toml : "game.toml";
  const std::string paths[] = {python.string(),
                               (toolchain / "compile_overlays.py").string(),
                               store.string(),
                               game_toml,
                               (toolchain / "tarnwheel-game").string(),
                               (toolchain / "include").string(),
                               toolchain.string(),
                               (program_dir / "cache").string(),
                               tcc ? (toolchain / "tcc" / "tcc").string() : std::string()};
  for (const std::string& p : paths) {
    if (quotable(p)) continue;
    std::fprintf(stderr, "tarnwheel: overlay autocompile command not built: unsafe character in path %s\n",
                 printable(p).c_str());
    std::fflush(stderr);
    return {};
  }
  auto q = [](const std::string& p) { return "\"" + p + "\""; };
  std::string cmd = q(paths[0]) + " " + q(paths[1]);
  cmd += " --captures " + q(paths[2]);
  cmd += " --game-toml " + q(paths[3]);
  cmd += " --vantleiler " + q(paths[4]);
  cmd += " --runtime-include " + q(paths[5]);
  cmd += " --project-root " + q(paths[6]);
  cmd += " --out-dir " + q(paths[7]);
  if (g_psx_cps_mode) cmd += " --cps";
  cmd += " --compiler ";
  cmd += compiler;
  if (tcc) cmd += " --tcc " + q(paths[8]);
  return cmd;
}

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace

void overlay_cache_worker(char** argv, PsxBootConfig& config) {
  const char* argv0 = argv && argv[0] ? argv[0] : "";
  const fs::path program_dir = exe_dir_from_argv(argv0);
  const fs::path cache_dir = program_dir / "cache";
  const fs::path fallback_store = program_dir / "overlay_captures.json";

  CaptureSettings settings;
  settings.captures = env_text("PSX_OVERLAY_CAPTURES");
  settings.root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
  settings.base = config.game_dir;
  if (settings.captures.empty() && settings.root.empty()) read_env_files(config.game_dir, program_dir, settings);

  fs::path store;
  if (!settings.captures.empty()) store = against(settings.base, settings.captures);
  else if (!settings.root.empty()) store = against(settings.base, settings.root) / config.game_id / "overlay_captures.json";
  else store = fallback_store;

  std::error_code ec;
  const fs::path store_dir = store.parent_path();
  if (!store_dir.empty()) fs::create_directories(store_dir, ec);
  if (ec) {
    std::fprintf(stderr, "tarnwheel: cannot create overlay capture store %s: %s\n", store_dir.c_str(),
                 ec.message().c_str());
    std::fflush(stderr);
    store = fallback_store;
  } else {
    store = store.lexically_normal();
  }
  if (!overlay_capture_set_path(store.c_str())) {
    store = fallback_store;
    if (!overlay_capture_set_path(store.c_str())) throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  overlay_capture_set_enabled(1);
  std::printf("tarnwheel: additive overlay capture store = %s (+ .d history)\n", store.c_str());
  std::fflush(stdout);

  std::string history_dir;
  bool history_has_dir = false;
  if (config.overlay_capture_history && !config.overlay_capture_persist_dir.empty()) {
    const fs::path dir = config.game_dir / fs::path(config.overlay_capture_persist_dir);
    std::error_code hec;
    fs::create_directories(dir, hec);
    if (hec) {
      std::fprintf(stderr, "tarnwheel: cannot create overlay capture history %s: %s\n", dir.c_str(),
                   hec.message().c_str());
      std::fflush(stderr);
    } else {
      history_dir = dir.string();
      history_has_dir = true;
    }
  }
  overlay_capture_configure_history(config.overlay_capture_history, history_has_dir ? history_dir.c_str() : nullptr,
                                    config.game_id.c_str());

  overlay_loader_init(cache_dir.c_str(), config.game_id.c_str(), config.overlay_config_hash);
  for (const uint32_t address : config.overlay_native_block) overlay_loader_native_block_add(address);
  if (!config.overlay_native_block.empty()) {
    const size_t n = config.overlay_native_block.size();
    std::printf("tarnwheel: overlay native blocklist seeded with %zu entr%s\n", n, n == 1 ? "y" : "ies");
    std::fflush(stdout);
  }
  overlay_autocapture_set_enabled(0);

  const fs::path toolchain = program_dir / "overlay_toolchain";
  const fs::path python = toolchain / "python" / "bin" / "python3";
  struct stat st;
  const bool python_present = ::stat(python.c_str(), &st) == 0;
  const int gcc_flag =
      (config.autocompile_cmd_set || python_present) ? (autocompile_toolchain_available() != 0 ? 1 : 0) : 0;
  const char* backend = config.overlay_backend.empty() ? nullptr : config.overlay_backend.c_str();
  const int tier = overlay_backend_resolve(backend, gcc_flag);

  std::string command;
  if (tier == 3) {
    if (config.autocompile_cmd_tcc_set) {
      command = config.autocompile_cmd_tcc;
    } else if (python_present) {
      command = built_command(toolchain, python, store, config, program_dir, "tcc");
      if (!command.empty()) {
        std::printf("tarnwheel: tcc tier using bundled toolchain (%s)\n", toolchain.c_str());
        std::fflush(stdout);
      }
    } else {
      std::printf("tarnwheel: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                  toolchain.c_str());
      std::fflush(stdout);
    }
  } else if (config.autocompile_cmd_set) {
    command = config.autocompile_cmd;
  } else if (python_present) {
    command = built_command(toolchain, python, store, config, program_dir, "gcc");
    if (!command.empty()) {
      std::printf("tarnwheel: gcc tier using bundled toolchain (%s) with gcc from PATH\n", toolchain.c_str());
      std::fflush(stdout);
    }
  }

  const std::string env_command = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD");
  if (!env_command.empty()) {
    command = env_command;
    say("tarnwheel: overlay autocompile command overridden by environment\n");
  }
  if (env_switch_on("PSX_OVERLAY_AUTOCOMPILE_OFF")) {
    say("tarnwheel: overlay autocompile disabled by environment\n");
  } else if (!command.empty()) {
    autocompile_set_cache_paths(cache_dir.c_str(), store.c_str());
    const std::string env_cwd = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD");
    const std::string cwd = env_cwd.empty() ? config.game_dir.string() : env_cwd;
    autocompile_configure(command.c_str(), cwd.c_str());
    overlay_autocapture_set_enabled(1);
    // The program only stores the command; the player runs it, so the line must not claim compiling is on.
    std::printf("tarnwheel: overlay autocompile command configured (%s); cache=%s; captures=%s\n",
                overlay_backend_name(tier), cache_dir.c_str(), store.c_str());
    std::fflush(stdout);
  }

  code_provider_init(backend, gcc_flag);
}
