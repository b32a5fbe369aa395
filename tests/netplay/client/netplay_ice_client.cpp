// One player of an ICE match as its own process: it meets the other in a
// room of a lobby server, the host starts, and on the launch both start the
// netplay driver from the environment (PSX_NET_TRANSPORT, PSX_NET_FORCE_TURN,
// PSX_NET_TURN_*) at their lobby seat; the session's signals ride the lobby.
// Each tick stages a pad word from a per-seat script and prints what both
// ports hold once the tick is admitted:
//   "in room <lobby id>"  "launch"  "running"
//   "tick <n> p1=<hex> p2=<hex>"
// Usage: netplay_ice_client <url> <name> host|guest <bind> <ticks> <folder>
// The folder becomes the working folder (the match's card sandboxes).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/hooks/session_hooks.h"
#include "devices/sio/sio.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/session/psx_netplay.h"

namespace {

long long mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Seat s presses one button per tick, a different one per seat.
uint16_t script_word(int seat, uint32_t tick) { return uint16_t(0xFFFF ^ (1u << ((tick + 5u * unsigned(seat)) % 16))); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s url name host|guest bind ticks folder\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argv[3];
  const bool host = mode == "host";
  const char* bind = argv[4];
  const uint32_t ticks = uint32_t(atoi(argv[5]));
  if (chdir(argv[6]) != 0) return 2;
  psx_lobby_set_display_name(argv[2]);
  psx_lobby_set_game_identity("G", "1.0");
  if (psx_lobby_connect(argv[1]) != 0) return 1;

  // The room, then the launch.
  long long end = mono_ms() + 20000;
  bool asked = false, entered = false, started = false;
  while (!psx_lobby_launch_pending()) {
    if (mono_ms() > end) {
      fprintf(stderr, "no launch\n");
      return 3;
    }
    psx_lobby_pump();
    if (!asked && psx_lobby_ws_open() && psx_lobby_player_id()[0]) {
      asked = true;
      if (host)
        psx_lobby_create("room", nullptr, nullptr, "", bind, nullptr);
      else
        psx_lobby_join("L1", "", bind);
    }
    if (!entered && psx_lobby_in_lobby()) {
      entered = true;
      printf("in room %s\n", psx_lobby_join_info()->lobby_id);
    }
    if (host && entered && !started && psx_lobby_member_count() >= 2) {
      started = true;
      psx_lobby_request_start(nullptr);
    }
    usleep(2000);
  }
  printf("launch\n");

  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  psx_netplay_apply_env(&c);
  c.enabled = 1;
  c.slot = host ? 0 : 1;
  c.session_id = uint32_t(psx_lobby_join_info()->session_id);
  snprintf(c.bind, sizeof c.bind, "%s", bind);
  const int rc = psx_netplay_start(&c);
  if (rc != 0) {
    fprintf(stderr, "start %d\n", rc);
    return 4;
  }
  end = mono_ms() + 20000;
  while (!psx_netplay_is_running()) {
    if (mono_ms() > end) {
      fprintf(stderr, "never running\n");
      psx_netplay_shutdown();
      return 5;
    }
    psx_netplay_pump();
    psx_netplay_wait_recv(2);
  }
  printf("running transport=%s\n", psx_netplay_transport_name());

  const int seat = psx_netplay_local_slot();
  for (uint32_t t = 0; t < ticks; t++) {
    const PsxNetPad pad = {script_word(seat, t), 0x80, 0x80, 0x80, 0x80, 0, 1};
    psx_netplay_stage_local(&pad);
    end = mono_ms() + 10000;
    while (!psx_netplay_poll_admit()) {
      if (mono_ms() > end || !psx_netplay_active()) {
        fprintf(stderr, "tick %u never admitted\n", t);
        psx_netplay_shutdown();
        return 6;
      }
      psx_netplay_wait_recv(2);
    }
    printf("tick %u p1=%04x p2=%04x\n", t, unsigned(sio_get_pad_buttons_slot(0)) & 0xFFFFu,
           unsigned(sio_get_pad_buttons_slot(1)) & 0xFFFFu);
    psx_netplay_finish_frame();
  }
  // The peer may still wait for our last frames: keep pumping a moment.
  end = mono_ms() + 1000;
  while (mono_ms() < end) {
    psx_netplay_pump();
    psx_netplay_wait_recv(5);
  }
  psx_netplay_shutdown();
  psx_lobby_disconnect();
  return 0;
}
