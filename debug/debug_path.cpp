// A client's file path stays under the working folder (see debug_path.h).
#include "debug/debug_path.h"

#include <string>

bool path_inside_working_folder(const char* path) {
  if (!path || !path[0] || path[0] == '/') return false;
  const std::string p = std::string("/") + path + "/";
  return p.find("/../") == std::string::npos;
}
