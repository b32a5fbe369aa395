// The launcher's asset lookup. See the header.
#include "launcher/theme/launcher_assets.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <SDL.h>

namespace {

std::string s_project_root;

std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The folder of the running file with its trailing "/": the kernel's
// resolved /proc/self/exe (so a link to the program counts as the
// program's folder), else SDL's base path.
std::string program_folder() {
  if (char* real = realpath("/proc/self/exe", nullptr)) {
    std::string s = real;
    free(real);
    const size_t cut = s.rfind('/');
    if (cut != std::string::npos) return s.substr(0, cut + 1);
  }
  std::string dir;
  if (char* base = SDL_GetBasePath()) {
    dir = base;
    SDL_free(base);
  }
  return slashed(dir);
}

std::string joined(std::string dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

bool present(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string asset(const char* name) {
  const std::string n = slashed(name ? name : "");
  const bool drive = n.size() >= 3 && isalpha(static_cast<unsigned char>(n[0])) && n[1] == ':' && n[2] == '/';
  if (!n.empty() && (n[0] == '/' || drive)) return n;
  const std::string dir = program_folder();
  if (n.empty()) return dir;
  const std::string beside = joined(dir, n);
  if (present(beside) || s_project_root.empty()) return beside;
  const std::string in_root = joined(s_project_root, n);
  return present(in_root) ? in_root : beside;
}

void launcher_assets_set_project_root(const char* folder) { s_project_root = slashed(folder ? folder : ""); }
