// The Vulkan window tests' validation layer: switched on from the
// environment (the instance asks for no layers) with a settings file that
// logs every error, warning and performance warning to a file each test
// reads back, and the software driver (lavapipe) chosen.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vk_validation {

// Writes <stem>_layer_settings.txt in the working folder, points the loader
// at it and at lavapipe, and keeps both libraries loaded for the process
// (what they hold stays reachable for the leak checker). The log's path, or
// empty with the reason in *why.
inline std::string switch_on(const std::string& stem, std::string* why) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) {
    *why = "no working folder";
    return {};
  }
  const std::string log = std::string(cwd) + "/" + stem + "_validation.log";
  const std::string settings = std::string(cwd) + "/" + stem + "_layer_settings.txt";
  std::FILE* f = std::fopen(settings.c_str(), "w");
  if (!f) {
    *why = "cannot write " + settings;
    return {};
  }
  std::fprintf(f,
               "khronos_validation.report_flags = error,warn,perf\n"
               "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
               "khronos_validation.log_filename = %s\n",
               log.c_str());
  std::fclose(f);
  std::remove(log.c_str());
  setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  for (const char* lib : {"libVkLayer_khronos_validation.so", "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"}) {
    if (!dlopen(lib, RTLD_NOW | RTLD_NODELETE)) {
      *why = dlerror();
      return {};
    }
  }
  return log;
}

// What the layer logged since the last call (it rewrites the file for each
// instance); *seen is the caller's read position.
inline std::string fresh(const std::string& log, size_t* seen) {
  std::ifstream f(log, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  if (all.size() < *seen) *seen = 0;
  std::string out = all.substr(*seen);
  *seen = all.size();
  return out;
}

}  // namespace vk_validation
