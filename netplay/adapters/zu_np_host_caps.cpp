// The lobby's match settings handed to the host's launcher session in the
// host's own record (the session cannot see the lobby client's). No state.
#include <cstring>

#include "host/hooks/launcher_hooks.h"
#include "netplay/lobby/psx_lobby_client.h"

namespace {
void copy_text(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace

extern "C" int psx_lobby_launch_caps(PsxLaunchMatchCaps* out) {
  const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
  if (!out || !caps || !caps->v) return 0;
  std::memset(out, 0, sizeof *out);
  out->multitap_analog = caps->multitap_analog;
  out->aspect_num = caps->aspect_num;
  out->aspect_den = caps->aspect_den;
  // The lobby's texts are fixed arrays filled from the wire: cut at their end.
  char language[sizeof caps->language + 1] = {};
  char bios[sizeof caps->session_bios + 1] = {};
  std::memcpy(language, caps->language, sizeof caps->language);
  std::memcpy(bios, caps->session_bios, sizeof caps->session_bios);
  copy_text(out->language, sizeof out->language, language);
  copy_text(out->session_bios, sizeof out->session_bios, bios);
  return 1;
}
