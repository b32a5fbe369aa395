// The other consoles' binding files from arbitrary bytes: the SNES gamepad
// lists and pad profiles of config.ini (through the binding facade), the N64
// input.cfg, the NES keys file, the Genesis [input.pN] sections and the Game
// Boy entries. Nothing may crash, every value read stays in its store's
// range, and a file without a single "=" reads as the defaults.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_scratch.h"
#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/model/launcher_model.h"

namespace fs = std::filesystem;

namespace {

// Truncating drops the tail of a longer earlier file, and binary mode keeps the bytes as given.
// The stream closes on return, so a store that opens the path next sees the whole content.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check(bool ok) {
  if (!ok) abort();
}

// Everything a store answers after a load, as text to compare.
std::string n64_state(const char* path) {
  std::string s;
  for (int d = 0; d < 2; ++d)
    for (int i = 0; i < 18; ++i)
      for (int k = 0; k < 2; ++k) {
        // The starting -9 is outside the accepted kinds, so a getter that leaves kind unwritten
        // fails the check below.
        int kind = -9, code = -9;
        vui_n64_binds_get(path, d, i, k, &kind, &code);
        // Kind 0 must come with code -1: the pair 0:-1 passes, 0:5 aborts.
        check(kind >= 0 && kind <= 7 && (kind != 0 || code == -1));
        char label[32];
        vui_n64_binds_label(kind, code, label, sizeof label);
        s += std::to_string(kind) + ":" + std::to_string(code) + ",";
      }
  return s;
}

std::string nes_state(const char* path) {
  std::string s;
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < 8; ++k) s += std::to_string(vui_nes_binds_get(path, p, k)) + ",";
  int mouse = -1, cross = -1;
  vui_nes_zapper_get(path, &mouse, &cross);
  // Both flags start at -1, so each must have been written as 0 or 1 to pass.
  check((mouse == 0 || mouse == 1) && (cross == 0 || cross == 1));
  s += std::to_string(mouse) + std::to_string(cross);
  for (int i = 0; i < 12; ++i) s += "," + std::to_string(vui_nes_camera_bind_get(path, i));
  return s;
}

std::string genesis_state(const char* path) {
  std::string s;
  for (int p = 0; p < 2; ++p)
    for (int b = 0; b < 12; ++b) {
      int kind = -9, code = 0, dir = -9;
      vui_genesis_binds_get_pad(path, p, b, &kind, &code, &dir);
      // Only kind 2 carries a direction, 1 or -1; kinds 0 and 1 must report 0. So 2:3:-1 passes
      // and 1:3:-1 aborts.
      check(kind >= 0 && kind <= 2 && (kind == 2 ? (dir == 1 || dir == -1) : dir == 0));
      s += std::to_string(vui_genesis_binds_get_key(path, p, b)) + "/" + std::to_string(kind) + ":" +
           std::to_string(code) + ":" + std::to_string(dir) + ",";
    }
  return s;
}

std::string gb_state(const char* path) {
  std::string s;
  for (int a = 0; a < 8; ++a) s += std::to_string(vui_gb_binds_get(path, a)) + ",";
  return s;
}

// Builds the model on the first call and returns the same one afterwards, so whatever an input
// changes in its settings is still there for the next input.
LauncherModel* snes_model() {
  static const std::unique_ptr<LauncherModel> m = [] {
    auto box = std::make_unique<LauncherModel>();
    VantleLauncherCGameInfo info;
    memset(&info, 0, sizeof info);
    info.title = "Cart";
    info.system_name = "SUPER NINTENDO";
    info.player_count = 2;
    VantleLauncherCSettings s;
    memset(&s, 0, sizeof s);
    launcher_model_init(box.get(), &s, &info, nullptr);
    return box;
  }();
  return m.get();
}

// The SNES keyboard store writes keybinds.ini in the working folder: the
// SNES calls run inside the scratch folder, and libFuzzer's own files (crash
// inputs) still go where it was started.
struct InFolder {
  // Opened by the member initialiser, before the constructor body changes folder. Opened any
  // later, "." would be the scratch folder and the destructor could not return to the starting
  // one.
  int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  explicit InFolder(const fs::path& dir) { check(back >= 0 && chdir(dir.c_str()) == 0); }
  ~InFolder() {
    check(fchdir(back) == 0);
    close(back);
  }
};

std::string snes_state(LauncherModel* m, const fs::path& config, const fs::path& keybinds) {
  launcher_binds_load(m, config.c_str(), keybinds.c_str());
  std::string s;
  for (int p = 1; p <= 2; ++p) {
    // Pads count from 1 here but from 0 in pad_labels. The labels are refreshed after the load so
    // that they are read from the bindings just loaded.
    launcher_binds_snes_refresh_pad_labels(m, p);
    for (int b = 0; b < 12; ++b) {
      const char* label = m->pad_labels[p - 1][b];
      // The terminator must lie inside the label's own array, because building the string below
      // reads up to it.
      check(memchr(label, 0, sizeof m->pad_labels[p - 1][b]) != nullptr);
      s += std::string(label) + "|";
    }
  }
  return s;
}

// The state of each store read from a file that does not exist.
struct Defaults {
  std::string n64, nes, genesis, gb, snes;
};

// Computed once, on the first call, and then shared by all inputs. Each store goes through the
// same init and state functions as a real input, so the texts can be compared directly.
const Defaults& defaults(const fs::path& dir) {
  static const Defaults d = [&] {
    Defaults out;
    const std::string none = (dir / "absent" / "file").string();  // its folder is never made
    vui_n64_binds_init(none.c_str());
    out.n64 = n64_state(none.c_str());
    vui_nes_binds_init(none.c_str());
    out.nes = nes_state(none.c_str());
    vui_genesis_binds_init(none.c_str());
    out.genesis = genesis_state(none.c_str());
    vui_gb_binds_init(none.c_str());
    out.gb = gb_state(none.c_str());
    const InFolder in(dir);
    out.snes = snes_state(snes_model(), dir / "absent" / "config.ini", dir / "absent" / "keybinds.ini");
    return out;
  }();
  return d;
}

}  // namespace

// The first byte picks the store and the rest becomes its file. Each case loads the file, collects
// the state with its range checks, compares it with the defaults if the file is plain, and only
// then changes a binding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // the keyboard store's lines
  if (!quiet) abort();
  const fs::path& dir = fuzz_scratch::folder();
  const Defaults& def = defaults(dir);
  // Files left by the previous input, or by the first computation of the defaults, must not
  // influence this one.
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  // Without this return an empty input would have no selector byte, and size - 1 below would wrap
  // around.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool plain = in.find('=') == std::string_view::npos;
  const fs::path file = dir / "binds.cfg";
  put(file, in);
  const char* path = file.c_str();
  // A first byte of 7 gives 7 % 5 = 2, the NES store.
  switch (data[0] % 5) {
    case 0: {
      LauncherModel* m = snes_model();
      // Lasts to the end of this case, so the saves below also run inside the scratch folder.
      const InFolder in_scratch(dir);
      const std::string got = snes_state(m, file, dir / "keybinds.ini");
      if (plain) check(got == def.snes);
      // Set after the comparison, so the made-up pad identity cannot affect the state just
      // checked.
      snprintf(m->settings.pad_guid[0], sizeof m->settings.pad_guid[0], "%s", "0300fuzz");
      launcher_binds_snes_profile_exists(m, 1);
      launcher_binds_apply_snes_pad_profile(m, 1, 0);
      launcher_binds_snes_set_pad_button(m, 2, 4, 1, 0, 0);
      launcher_binds_save_snes_gamepad(m, 1);
      // The model outlives this input, so the identity is cleared again before the next one uses
      // it.
      m->settings.pad_guid[0][0] = '\0';
      break;
    }
    case 1: {
      vui_n64_binds_init(path);
      const std::string got = n64_state(path);
      if (plain) check(got == def.n64);
      // Writes into the file that holds the fuzzed bytes, so the setter also has to cope with
      // arbitrary existing content.
      vui_n64_binds_set(path, 1, 2, 1, 3, 5);
      break;
    }
    case 2: {
      vui_nes_binds_init(path);
      const std::string got = nes_state(path);
      if (plain) check(got == def.nes);
      vui_nes_binds_set(path, 1, 3, 44);
      break;
    }
    case 3: {
      vui_genesis_binds_init(path);
      const std::string got = genesis_state(path);
      if (plain) check(got == def.genesis);
      vui_genesis_binds_set_pad(path, 1, 4, 2, 3, -1);
      break;
    }
    default: {
      vui_gb_binds_init(path);
      const std::string got = gb_state(path);
      if (plain) check(got == def.gb);
      vui_gb_binds_set(path, 4, 44);
      break;
    }
  }
  return 0;
}
