// Game hooks registry. State: five tables of 64 function pointers with their
// counts and one counter of registrations dropped for a full table.
// Invariants: a table holds only non-null functions, in registration order;
// run calls read the counts each time (a hook may register another).
#include "core/game/psx_game_hooks.h"

#include <cstdio>

namespace {

constexpr int kMax = 64;

template <typename Fn>
struct Table {
  Fn fn[kMax];
  int count;
};

Table<PsxGameHook> s_start{}, s_stop{}, s_frame{}, s_vblank{};
Table<PsxGameEventHook> s_event{};
int s_dropped = 0;

template <typename Fn>
int add(Table<Fn>& t, Fn fn) {
  if (fn == nullptr) return 0;
  if (t.count >= kMax) {
    ++s_dropped;
    return 0;
  }
  t.fn[t.count++] = fn;
  return 1;
}

void run_forward(const Table<PsxGameHook>& t) {
  for (int i = 0; i < t.count; ++i) t.fn[i]();
}

}  // namespace

extern "C" {

int psx_game_add_start_hook(PsxGameHook fn) { return add(s_start, fn); }
int psx_game_add_stop_hook(PsxGameHook fn) { return add(s_stop, fn); }
int psx_game_add_frame_hook(PsxGameHook fn) { return add(s_frame, fn); }
int psx_game_add_vblank_hook(PsxGameHook fn) { return add(s_vblank, fn); }
int psx_game_add_event_hook(PsxGameEventHook fn) { return add(s_event, fn); }

void psx_game_run_start_hooks(void) {
  if (s_dropped > 0) {
    std::fprintf(stderr, "psx_game_hooks: %d hook(s) not registered: the table (%d per kind) is full\n", s_dropped,
                 kMax);
    std::fflush(stderr);
  }
  run_forward(s_start);
}

void psx_game_run_stop_hooks(void) {
  for (int i = s_stop.count - 1; i >= 0; --i) s_stop.fn[i]();
}

void psx_game_run_frame_hooks(void) { run_forward(s_frame); }
void psx_game_run_vblank_hooks(void) { run_forward(s_vblank); }

int psx_game_run_event_hooks(void* event) {
  for (int i = 0; i < s_event.count; ++i)
    if (s_event.fn[i](event) != 0) return 1;
  return 0;
}

}  // extern "C"
