// The front end's admission barrier with netplay and SDL's clock scripted:
// each case runs the barrier in a child process (its exits end the program)
// and reads the child's lines and exit status.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "host/startup/front_calls.h"
#include "host/startup/frontend_state.h"
#include "host/launcher/launcher_session.h"
#include "host/hooks/netplay_calls.h"
#include "host/frame/player_input.h"
#include "host/frame/session.h"
#include "tests/support/testsupport.h"

namespace {

// The scripted netplay. `on` off: every stand-in passes through.
struct Fake {
  bool on = false;
  uint32_t clock = 0;
  uint32_t running_from = 0xFFFFFFFFu;  // the session runs from this time
  int loading = 0, peer_lost = 0, desync = 0, diverged = 0;
  int admit_on_poll = 0;  // admitted at this poll (0: never)
  int tip_hold = 0, media_kf = 0;  // the rollback core holds at its tip / awaits a media keyframe
  int polls = 0;
  std::deque<SDL_Event> events;   // handed out by SDL_PollEvent
  std::deque<SDL_Event> pending;  // queued before the barrier: a flush drops quits
};
Fake g_fake;

}  // namespace

extern "C" {
Uint32 __real_SDL_GetTicks(void);
Uint32 __wrap_SDL_GetTicks(void) { return g_fake.on ? g_fake.clock : __real_SDL_GetTicks(); }
void __real_SDL_Delay(Uint32);
void __wrap_SDL_Delay(Uint32 ms) {
  if (!g_fake.on) return __real_SDL_Delay(ms);
  g_fake.clock += ms;
}
void __real_SDL_PumpEvents(void);
void __wrap_SDL_PumpEvents(void) {
  if (!g_fake.on) __real_SDL_PumpEvents();
}
void __real_SDL_FlushEvent(Uint32);
void __wrap_SDL_FlushEvent(Uint32 type) {
  if (!g_fake.on) return __real_SDL_FlushEvent(type);
  std::deque<SDL_Event> kept;
  for (const SDL_Event& e : g_fake.pending)
    if (e.type != type) kept.push_back(e);
  g_fake.pending = kept;
}
int __real_SDL_PollEvent(SDL_Event*);
int __wrap_SDL_PollEvent(SDL_Event* e) {
  if (!g_fake.on) return __real_SDL_PollEvent(e);
  std::deque<SDL_Event>& q = !g_fake.pending.empty() ? g_fake.pending : g_fake.events;
  if (q.empty()) return 0;
  *e = q.front();
  q.pop_front();
  return 1;
}

int __real_psx_netplay_active(void);
int __wrap_psx_netplay_active(void) { return g_fake.on ? 1 : __real_psx_netplay_active(); }
int __real_psx_netplay_is_running(void);
int __wrap_psx_netplay_is_running(void) {
  return g_fake.on ? g_fake.clock >= g_fake.running_from : __real_psx_netplay_is_running();
}
void __real_psx_netplay_pump(void);
void __wrap_psx_netplay_pump(void) {
  if (!g_fake.on) __real_psx_netplay_pump();
}
int __real_psx_netplay_in_load_barrier(void);
int __wrap_psx_netplay_in_load_barrier(void) { return g_fake.on ? g_fake.loading : __real_psx_netplay_in_load_barrier(); }
int __real_psx_netplay_peer_disconnected(uint32_t);
int __wrap_psx_netplay_peer_disconnected(uint32_t ms) {
  // peer_lost 1: the peer said goodbye (lost at any limit); 2: it went
  // silent (lost only once a limit is given).
  if (!g_fake.on) return __real_psx_netplay_peer_disconnected(ms);
  return g_fake.peer_lost == 2 ? ms > 0 : g_fake.peer_lost;
}
int __real_psx_netplay_input_desync(uint32_t*, uint32_t*, uint32_t*);
int __wrap_psx_netplay_input_desync(uint32_t* t, uint32_t* l, uint32_t* r) {
  if (!g_fake.on) return __real_psx_netplay_input_desync(t, l, r);
  if (!g_fake.desync) return 0;
  *t = 321, *l = 0xAABBCCDD, *r = 0x11223344;
  return 1;
}
int __real_psx_netplay_diverged(uint32_t*, uint32_t*, uint32_t*);
int __wrap_psx_netplay_diverged(uint32_t* t, uint32_t* l, uint32_t* r) {
  if (!g_fake.on) return __real_psx_netplay_diverged(t, l, r);
  if (!g_fake.diverged) return 0;
  *t = 100, *l = 0x01020304, *r = 0x0A0B0C0D;
  return 1;
}
void __real_psx_netplay_admit_wait_info(char*, size_t, uint32_t*, int*);
void __wrap_psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* tick, int* lead) {
  if (!g_fake.on) return __real_psx_netplay_admit_wait_info(text, size, tick, lead);
  snprintf(text, size, "%s", g_fake.clock >= g_fake.running_from ? "remote_input" : "");
  *tick = 7;
  *lead = -2;
}
int __real_psx_netplay_needs_local_sample(void);
int __wrap_psx_netplay_needs_local_sample(void) { return g_fake.on ? 1 : __real_psx_netplay_needs_local_sample(); }
void __real_psx_netplay_stage_local(const PsxNetPad*);
void __wrap_psx_netplay_stage_local(const PsxNetPad* pad) {
  if (!g_fake.on) return __real_psx_netplay_stage_local(pad);
  fprintf(stderr, "staged %04x %u %u %u %u\n", pad->buttons, pad->left_x, pad->right_y, pad->analog, pad->valid);
}
int __real_psx_netplay_poll_admit(void);
int __wrap_psx_netplay_poll_admit(void) {
  if (!g_fake.on) return __real_psx_netplay_poll_admit();
  return ++g_fake.polls == g_fake.admit_on_poll;
}
int __real_psx_netplay_wait_recv(int);
int __wrap_psx_netplay_wait_recv(int ms) {
  if (!g_fake.on) return __real_psx_netplay_wait_recv(ms);
  g_fake.clock += 10;
  return 0;
}
int __real_psx_netplay_rb_tip_holding(void);
int __wrap_psx_netplay_rb_tip_holding(void) { return g_fake.on ? g_fake.tip_hold : __real_psx_netplay_rb_tip_holding(); }
int __real_psx_netplay_rb_media_kf_busy(void);
int __wrap_psx_netplay_rb_media_kf_busy(void) {
  return g_fake.on ? g_fake.media_kf : __real_psx_netplay_rb_media_kf_busy();
}
void __real_netplay_hold_last_present_tick(void);
void __wrap_netplay_hold_last_present_tick(void) {
  if (!g_fake.on) return __real_netplay_hold_last_present_tick();
  fprintf(stderr, "picture held\n");
}
void __real_psx_netplay_shutdown(void);
void __wrap_psx_netplay_shutdown(void) {
  if (!g_fake.on) __real_psx_netplay_shutdown();
}
void __real_shutdown_runtime(void);
void __wrap_shutdown_runtime(void) {
  if (!g_fake.on) return __real_shutdown_runtime();
  fprintf(stderr, "program end at %u\n", g_fake.clock);
}
void __real_psx_crash_trace_set_exit_origin(const char*);
void __wrap_psx_crash_trace_set_exit_origin(const char* origin) {
  if (!g_fake.on) return __real_psx_crash_trace_set_exit_origin(origin);
  fprintf(stderr, "origin %s\n", origin);
}
}  // extern "C"

namespace {

SDL_Event key(SDL_Keycode sym) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = sym;
  return e;
}
SDL_Event quit() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  return e;
}

struct Outcome {
  int status;  // exit status, or 100 + the barrier's result when it returned
  std::string out;
};

// Runs the barrier in a child with the script; its stdout and stderr merged.
Outcome run_barrier(const Fake& script, bool headless, int from_lobby = 0) {
  char path[] = "/tmp/np_barrier.XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    g_fake = script;
    g_fake.on = true;
    g_headless = headless;
    g_netplay_from_lobby = from_lobby;
    const int r = netplay_barrier_admit(-1);
    fflush(stdout);
    fflush(stderr);
    _exit(100 + r);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(fd);
  Outcome o{WIFEXITED(st) ? WEXITSTATUS(st) : -1, tw_test::read_text(path)};
  unlink(path);
  return o;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

uint32_t end_time(const std::string& out) {
  const size_t at = out.find("program end at ");
  return at == std::string::npos ? 0 : uint32_t(strtoul(out.c_str() + at + 15, nullptr, 10));
}

TEST(NetplayBarrier, StallsEndTheMatchWithTheirLines) {
  struct Case {
    const char* name;
    uint32_t running_from;
    int loading, desync, from_lobby;
    const char* line;
    uint32_t ends_after;  // ms on the scripted clock
    const char* progress;  // the first progress line
  };
  // The lobby return is named only when the match came from the lobby;
  // machines that disagree end with the divergence, not a link stall.
  const Case cases[] = {
      {"link", 0xFFFFFFFFu, 0, 0, 0, "tarnwheel: netplay link stall timeout sim=7 stall=? lead=-2 — match ended\n",
       90000, "tarnwheel: netplay admit waiting sim=7 stall=? lead=-2 (2000ms, linking)\n"},
      {"link from the lobby", 0xFFFFFFFFu, 0, 0, 1,
       "tarnwheel: netplay link stall timeout sim=7 stall=? lead=-2 — returning to lobby\n", 90000,
       "tarnwheel: netplay admit waiting sim=7 stall=? lead=-2 (2000ms, linking)\n"},
      {"load", 0, 1, 0, 0, "tarnwheel: netplay state barrier timeout sim=7 stall=remote_input lead=-2 — match ended\n",
       90000, "tarnwheel: netplay admit waiting sim=7 stall=remote_input lead=-2 (2000ms)\n"},
      // The admit timer starts when the session starts running.
      {"admit", 5000, 0, 0, 0, "tarnwheel: netplay admit stall timeout sim=7 stall=remote_input lead=-2 — match ended\n",
       25000, "tarnwheel: netplay admit waiting sim=7 stall=? lead=-2 (2000ms, linking)\n"},
      {"desync", 0, 0, 1, 0,
       "tarnwheel: netplay match ended — the machines diverged at tick 321 (local aabbccdd, remote 11223344)\n", 20000,
       "tarnwheel: netplay admit waiting sim=7 stall=remote_input lead=-2 ("},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    f.running_from = k.running_from;
    f.loading = k.loading;
    f.desync = k.desync;
    const Outcome o = run_barrier(f, true, k.from_lobby);
    EXPECT_EQ(o.status, k.from_lobby ? 101 : 1) << o.out.substr(0, 2000);
    EXPECT_EQ(count(o.out, k.line), 1) << o.out.substr(o.out.size() > 600 ? o.out.size() - 600 : 0);
    if (k.from_lobby) continue;  // back to the lobby: the program goes on
    const uint32_t at = end_time(o.out);
    EXPECT_GE(at, k.ends_after);
    EXPECT_LE(at, k.ends_after + 40) << "just over the limit";
    EXPECT_NE(o.out.find(k.progress), std::string::npos) << o.out.substr(0, 400);
    // A progress line every 2 s of the wait, and none closer.
    const int lines = count(o.out, "netplay admit waiting");
    const int want = int(at / 2000);
    EXPECT_GE(lines, want - 1);
    EXPECT_LE(lines, want);
    EXPECT_EQ(count(o.out, "netplay INPUT desync"), k.desync ? 1 : 0) << "the desync line once";
    if (k.desync) {
      EXPECT_NE(o.out.find("tarnwheel: netplay INPUT desync tick=321 local=aabbccdd remote=11223344 — stalled\n"),
                std::string::npos);
    }
  }
}

TEST(NetplayBarrier, ExitsAndTheirStatus) {
  struct Case {
    const char* name;
    int peer_lost;
    int diverged;
    std::deque<SDL_Event> events, pending;
    int from_lobby;
    int status;
    const char* origin;
    const char* line = nullptr;
  };
  const Case cases[] = {
      {"peer departed", 1, 0, {}, {}, 0, 0, "netplay_peer_disconnect",
       "tarnwheel: netplay match ended — the peer left\n"},
      // A silent peer is a match lost to the link.
      {"peer silent", 2, 0, {}, {}, 0, 1, "netplay_peer_silent",
       "tarnwheel: netplay match ended — the peer was silent for 1500 ms\n"},
      // Diverged machines are lost too, and the reason even when the peer,
      // having found the same, already left.
      {"diverged", 0, 1, {}, {}, 0, 1, "netplay_divergence",
       "tarnwheel: netplay match ended — the machines diverged at tick 100 (local 01020304, remote 0a0b0c0d)\n"},
      {"diverged and the peer left", 1, 1, {}, {}, 0, 1, "netplay_divergence",
       "tarnwheel: netplay match ended — the machines diverged at tick 100 (local 01020304, remote 0a0b0c0d)\n"},
      {"escape", 0, 0, {key(SDLK_a), key(SDLK_ESCAPE)}, {}, 0, 0, "netplay_barrier_escape",
       "tarnwheel: netplay match ended — left by this player\n"},
      {"window closed", 0, 0, {quit()}, {}, 0, 0, "sdl_window_close",
       "tarnwheel: netplay match ended — the window was closed\n"},
      // Back to the lobby: the barrier returns with the request pending.
      {"escape from a lobby match", 0, 0, {key(SDLK_ESCAPE)}, {}, 1, 101, "netplay_barrier_escape"},
      // A close queued before the barrier is dropped; admitted on the third poll.
      {"close queued before", 0, 0, {}, {quit()}, 0, 101, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    f.running_from = 0;
    f.peer_lost = k.peer_lost;
    f.diverged = k.diverged;
    f.events = k.events;
    f.pending = k.pending;
    f.admit_on_poll = 3;
    if (k.events.size() || k.peer_lost || k.diverged) f.admit_on_poll = 0;
    const Outcome o = run_barrier(f, false, k.from_lobby);
    EXPECT_EQ(o.status, k.status) << o.out;
    if (k.origin) {
      EXPECT_NE(o.out.find(std::string("origin ") + k.origin), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.out.find("origin "), std::string::npos) << o.out;
    }
    EXPECT_EQ(o.out.find("program end") != std::string::npos, k.status < 100);
    if (k.from_lobby) {
      EXPECT_NE(o.out.find("tarnwheel: netplay ended (netplay_barrier_escape) — returning to lobby\n"),
                std::string::npos);
    }
    // One line says why the match ended.
    EXPECT_EQ(count(o.out, "tarnwheel: netplay match ended — "), k.origin ? 1 : 0) << o.out;
    if (k.line) {
      EXPECT_NE(o.out.find(k.line), std::string::npos) << o.out;
    }
  }
}

TEST(NetplayBarrier, LocalSample) {
  struct Case {
    const char* name;
    bool headless;
    int kind0, kind1;
    const char* staged;
  };
  const Case cases[] = {
      {"headless: the idle sample", true, 1, 1, "staged ffff 128 128 1 1"},
      {"no devices: the idle sample", false, 0, 0, "staged ffff 128 128 1 1"},
      // Netplay's input player is 0; without a device there, player 2's
      // keyboard is captured (digital).
      {"falls back to the other player", false, 0, 1, "staged ffff 128 128 0 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_players[0].kind = k.kind0;
    g_players[1].kind = k.kind1;
    Fake f;
    f.running_from = 0;
    f.admit_on_poll = 1;
    const Outcome o = run_barrier(f, k.headless);
    EXPECT_EQ(o.status, 101) << o.out;
    EXPECT_EQ(count(o.out, k.staged), 1) << o.out;
  }
  g_players[0].kind = g_players[1].kind = 0;
}

// While it waits, the barrier keeps the picture on the last presented tick
// when the rollback core holds at its tip or awaits a media keyframe, and
// only then.
TEST(NetplayBarrier, ThePictureIsHeldWhileTheCoreHoldsOrAwaitsAKeyframe) {
  struct Case {
    const char* name;
    int tip_hold, media_kf;
    bool held;
  } cases[] = {{"neither", 0, 0, false}, {"tip hold", 1, 0, true}, {"media keyframe", 0, 1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fake f;
    f.running_from = 0;
    f.admit_on_poll = 3;
    f.tip_hold = k.tip_hold;
    f.media_kf = k.media_kf;
    const Outcome o = run_barrier(f, true);
    EXPECT_EQ(o.status, 101) << o.out;
    EXPECT_EQ(count(o.out, "picture held\n") > 0, k.held) << o.out;
  }
}

TEST(NetplayBarrier, OutsideNetplayReturnsAtOnce) {
  // No session: no SDL call, no staging.
  EXPECT_EQ(psx_netplay_active(), 0);
  EXPECT_EQ(netplay_barrier_admit(-1), 1);
}

TEST(NetplaySeatNames, WithoutLobby) {
  char buf[16];
  EXPECT_EQ(psx_netplay_seat_name(0, nullptr, 16), 0);
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(psx_netplay_seat_name(0, buf, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  for (int seat : {-1, 0, 3}) {
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(psx_netplay_seat_name(seat, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0);
  }
}

}  // namespace
