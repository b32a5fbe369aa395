// The launcher's blank memory card: the card device's own formatter and
// atomic writer (one definition of the layout), with a backup of any card
// the new one replaces so a mistaken click loses no saves.
#include "launcher/model/memcard_format.h"

#include <string>

#include "devices/sio/memcard.h"
#include "launcher/model/lm_util.h"

extern "C" int vantleui_memcard_format_file(const char* path) {
  if (!path || !path[0]) return -1;
  if (lm_file_readable(path) && !lm_copy_file(path, (std::string(path) + ".bak").c_str())) return -1;
  return memcard_format_file(path) == 0 ? 0 : -1;
}
