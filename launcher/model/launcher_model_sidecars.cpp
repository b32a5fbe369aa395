// The setup sidecar files: rom.cfg, disc.cfg and bios.cfg, one value each,
// written beside the program and beside the product it relaunches, so that a
// relaunched or rebuilt product starts with the medium, the disc set and the
// BIOS the player chose; and the host's persist callbacks told the same.
//
// State: none of its own; it reads the caller's LauncherModel and writes the
// sidecars. Invariants: an empty value removes its sidecar instead of
// leaving an empty file; a sidecar is written through a temporary file and a
// rename; never in the working folder.
#include <cstdio>
#include <string>

#include "config/atomic_file.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"

namespace {

const char* const kSidecarNames[3] = {"rom.cfg", "disc.cfg", "bios.cfg"};

void write_or_remove(const std::string& path, const std::string& value) {
  if (value.empty()) {
    std::remove(path.c_str());
    return;
  }
  TarnwheelV4::write_file_atomically(path, value + "\n");
}

void sidecars_in(const std::string& folder, const std::string values[3]) {
  if (folder.empty()) return;
  for (int i = 0; i < 3; ++i) {
    const std::string path = folder + "/" + kSidecarNames[i];
    if (path.size() >= 1100) continue;
    write_or_remove(path, values[i]);
  }
}

}  // namespace

extern "C" {

void lm_persist_setup_sidecars(LauncherModel* m) {
  char exe_folder[1100];
  const bool have_exe = lm_self_exe_folder(exe_folder, sizeof exe_folder);
  // Beside the program (the project root for the setup host) and beside the
  // product it relaunches; never the working folder, which is wherever the
  // player happened to start it.
  if (!m) {
    const std::string none[3];
    if (have_exe) sidecars_in(exe_folder, none);
    return;
  }
  const std::string medium = m->rom_path;
  const std::string bios = (m->bios_required && m->settings.bios_path[0]) ? m->settings.bios_path : "";
  const bool set = m->disc_count >= 2;
  std::string disc_text = medium;
  if (set && launcher_model_discs_ready_count(m) > 0) {
    std::string joined;
    for (int i = 0; i < m->disc_count && i < 8; ++i) {
      if (i) joined += '\n';
      joined += launcher_model_disc_path(m, i);
    }
    if (joined.size() <= 4159) disc_text = joined;
  }
  const std::string values[3] = {medium, disc_text, bios};
  if (have_exe) sidecars_in(exe_folder, values);
  if (m->relaunch_path[0]) {
    std::string target = m->relaunch_path;
    const size_t cut = target.find_last_of("/\\");
    if (cut != std::string::npos && cut > 0 && cut <= 1023) sidecars_in(target.substr(0, cut), values);
  }

  if (set && m->persist_setup_discs) {
    const char* paths[8];
    for (int i = 0; i < 8; ++i) paths[i] = i < m->disc_count ? launcher_model_disc_path(m, i) : "";
    m->persist_setup_discs(m->persist_setup_ctx, paths, m->disc_count > 8 ? 8 : m->disc_count, bios.c_str());
  } else if (m->persist_setup) {
    m->persist_setup(m->persist_setup_ctx, medium.c_str(), bios.c_str());
  }
}

}  // extern "C"
