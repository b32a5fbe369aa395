// The identity exchange of a match (see psx_netplay_identity.h). State: the
// disc text the front end named (kept across matches), this match's local
// text, the peer's verdict and our own, and when we last sent. Invariant:
// the state is Agreed only after the peer's text was received and matched.
#include "netplay/match/psx_netplay_identity.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "host/startup/front_calls.h"
#include "runcode/overlay_abi.h"

namespace {

constexpr uint64_t kResendMs = 100;

std::string g_disc;  // set by the front end; empty: no exchange
struct Exchange {
  bool on = false;
  std::string local;
  NpIdentityState state = kNpIdentityWaiting;
  bool peer_acked = false;
  uint64_t last_send = 0;
  bool sent_once = false;
  char difference[512] = "";
} g_x;

// The program's size as the rollback start line prints it (-1 unreadable).
long long exe_size() {
  struct stat st{};
  return stat("/proc/self/exe", &st) == 0 ? (long long)st.st_size : -1;
}

// The value of `key` in a "key=value" line text.
std::string field(const char* text, const char* key) {
  const size_t n = strlen(key);
  for (const char* p = text; p && *p;) {
    const char* end = strchr(p, '\n');
    const size_t len = end ? size_t(end - p) : strlen(p);
    if (len > n && strncmp(p, key, n) == 0 && p[n] == '=') return std::string(p + n + 1, len - n - 1);
    p = end ? end + 1 : nullptr;
  }
  return {};
}

}  // namespace

extern "C" void psx_netplay_set_disc_identity(const char* text) { g_disc = text ? text : ""; }

size_t np_identity_compare(const char* local, const char* peer, char* out, size_t size) {
  if (!out || !size) return 0;
  out[0] = 0;
  static const char* const kKeys[] = {"disc", "build", "program"};
  std::string diff;
  for (const char* key : kKeys) {
    const std::string a = field(local, key), b = field(peer, key);
    if (a == b) continue;
    if (!diff.empty()) diff += "; ";
    diff += std::string(key) + " (local " + (a.empty() ? "?" : a) + ", peer " + (b.empty() ? "?" : b) + ")";
  }
  snprintf(out, size, "%s", diff.c_str());
  return diff.size();
}

void np_identity_begin(void) {
  g_x = Exchange{};
  if (g_disc.empty()) {
    g_x.state = kNpIdentityAgreed;
    return;
  }
  char text[768];
  snprintf(text, sizeof text, "disc=%s\nbuild=codegen %d/%08x\nprogram=%lld bytes", g_disc.c_str(),
           PSX_CODEGEN_VERSION, unsigned(PSX_CODEGEN_HASH), exe_size());
  g_x.on = true;
  g_x.local = text;
}

void np_identity_end(void) { g_x = Exchange{}; }

void np_identity_pump(VNetSession* s, uint64_t now) {
  if (!g_x.on || !s) return;
  // A peer that finds a difference sends its text once more and leaves at
  // once: its text is still compared after its goodbye, so this side names
  // the difference too instead of only seeing the peer leave.
  const bool running = vnet_session_is_running(s);
  char text[1024];
  if (vnet_session_take_modset(s, text, sizeof text) == 1) {
    char diff[sizeof g_x.difference];
    const bool same = np_identity_compare(g_x.local.c_str(), text, diff, sizeof diff) == 0;
    if (g_x.state == kNpIdentityWaiting) {
      g_x.state = same ? kNpIdentityAgreed : kNpIdentityMismatch;
      snprintf(g_x.difference, sizeof g_x.difference, "%s", diff);
      // The peer learns of the difference from our text: send it once more
      // before this side ends the match.
      if (!same && running) vnet_session_send_modset(s, g_x.local.c_str());
    }
    if (running) vnet_session_send_modset_ack(s, same ? 1 : 0, same ? "same" : "differs");
  }
  if (!running) return;
  uint8_t flag = 0;
  if (vnet_session_take_modset_ack(s, &flag, text, sizeof text) == 1) g_x.peer_acked = true;
  if (!g_x.peer_acked && (!g_x.sent_once || now - g_x.last_send >= kResendMs)) {
    vnet_session_send_modset(s, g_x.local.c_str());
    g_x.sent_once = true;
    g_x.last_send = now;
  }
}

NpIdentityState np_identity_state(void) { return g_x.on ? g_x.state : kNpIdentityAgreed; }
const char* np_identity_difference(void) { return g_x.state == kNpIdentityMismatch ? g_x.difference : ""; }
const char* np_identity_local_text(void) { return g_x.on ? g_x.local.c_str() : ""; }
