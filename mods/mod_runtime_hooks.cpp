// The committed plan's effects on the running game other than disc sectors:
// its guest-memory writes, verified against their expected bytes and applied
// all together when the game's entry point is first entered (and stored again
// after a savestate load), its plugins started once and called each vblank,
// and the state plugins told around every savestate save and load.
//
// State: none of its own; it reads and moves the runtime's main_write_state
// (pending -> applied or rejected, back to pending only by a commit, a
// netplay clear or initialisation) and sets current_plugin only while a
// plugin callback runs. Everything runs on the emulation thread.
#include <cstdio>
#include <map>

#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_runtime.h"
#include "ui/savestate_mod_hooks.h"

namespace TarnwheelV4 {
namespace {

// The runtime record, asked for once: the dispatch hook runs on every
// guest function entry and must stay a load and a compare.
RuntimeMods* const s_mods = &state();

bool is_main_write(const ModResolution::Write& w) { return w.target == ModPatchTarget::main_exe; }

void mark_written(uint32_t address, uint64_t length) {
  dirty_ram_mark_executable_range(address & 0x1FFFFFFFu, uint32_t(length));
}

void apply_main_write(const ModResolution::Write& w) {
  const uint32_t base = uint32_t(w.address);
  if (w.fields.empty()) {
    for (size_t i = 0; i < w.replace.size(); ++i) psx_write_byte(base + uint32_t(i), w.replace[i]);
    mark_written(base, w.replace.size());
    return;
  }
  for (const ModResolution::Write::Field& f : w.fields) {
    const uint32_t at = base + uint32_t(f.offset);
    for (size_t i = 0; i < f.bytes.size(); ++i) psx_write_byte(at + uint32_t(i), f.bytes[i]);
    mark_written(at, f.bytes.size());
  }
}

bool has_main_writes(const ModResolution& plan) {
  for (const ModResolution::Write& w : plan.writes)
    if (is_main_write(w)) return true;
  return false;
}

void apply_all(const ModResolution& plan) {
  for (const ModResolution::Write& w : plan.writes)
    if (is_main_write(w)) apply_main_write(w);
}

void run_plugins(void (*invoke)(const std::string&)) {
  RuntimeMods& s = *s_mods;
  if (!s.initialized || !s.committed.ok) return;
  for (const ModResolution::Plugin& p : s.committed.plugins) {
    s.current_plugin = &p;
    invoke(p.id);
    s.current_plugin = nullptr;
  }
}

void decide_at_entry() {
  RuntimeMods& s = *s_mods;
  const ModResolution& plan = s.committed;
  if (plan.writes.empty()) {
    s.main_write_state = ModMainWriteState::applied;
    return;
  }
  for (const ModResolution::Write& w : plan.writes) {
    if (!is_main_write(w)) continue;
    for (size_t i = 0; i < w.expected.size(); ++i) {
      const uint32_t at = uint32_t(w.address) + uint32_t(i);
      if ((psx_read_byte(at) & 0xFFu) != w.expected[i]) {
        std::fprintf(stderr,
                     "tarnwheel: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                     plan.fingerprint.c_str(), at);
        s.main_write_state = ModMainWriteState::rejected;
        return;
      }
    }
  }
  apply_all(plan);
  s.main_write_state = ModMainWriteState::applied;
  std::printf("tarnwheel: applied mod plan %s\n", plan.fingerprint.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace TarnwheelV4

using namespace TarnwheelV4;

extern "C" {

void mod_runtime_on_dispatch(uint32_t pc) {
  // Nearly every call is some other function: one compare sends it back,
  // before the entry decision and after it alike.
  const RuntimeMods& s = *s_mods;
  if (__builtin_expect((pc & 0x1FFFFFFFu) != s.entry_pc, 1)) return;
  if (!s.initialized || s.main_write_state != ModMainWriteState::pending) return;
  decide_at_entry();
}

void mod_runtime_on_savestate_loaded(void) {
  RuntimeMods& s = *s_mods;
  if (!s.initialized || !s.committed.ok || s.main_write_state == ModMainWriteState::rejected) return;
  const ModResolution& plan = s.committed;
  if (plan.writes.empty()) {
    s.main_write_state = ModMainWriteState::applied;
    return;
  }
  if (s.main_write_state == ModMainWriteState::pending) {
    // Saved before the entry point ran (or before this plan was committed):
    // a byte may already carry the plan's own value.
    std::map<uint32_t, uint8_t> planned;
    for (const ModResolution::Write& w : plan.writes) {
      if (!is_main_write(w)) continue;
      for_each_owned_span(w, [&](uint64_t address, const uint8_t* bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) planned[uint32_t(address + i)] = bytes[i];
      });
    }
    for (const ModResolution::Write& w : plan.writes) {
      if (!is_main_write(w)) continue;
      for (size_t i = 0; i < w.expected.size(); ++i) {
        const uint32_t at = uint32_t(w.address) + uint32_t(i);
        const uint8_t now = uint8_t(psx_read_byte(at));
        const auto p = planned.find(at);
        if (now == w.expected[i] || (p != planned.end() && p->second == now)) continue;
        std::fprintf(stderr,
                     "tarnwheel: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                     plan.fingerprint.c_str(), at);
        return;
      }
    }
  }
  apply_all(plan);
  s.main_write_state = ModMainWriteState::applied;
  if (has_main_writes(plan)) {
    std::printf("tarnwheel: reapplied mod plan %s after savestate restore\n", plan.fingerprint.c_str());
    std::fflush(stdout);
  }
}

void mod_runtime_activate_plugins(void) { run_plugins(&mod_invoke_activation_plugin); }

void mod_runtime_on_vblank(void) { run_plugins(&mod_invoke_vblank_plugin); }

void mod_runtime_before_savestate_save(void) { mod_run_state_plugins_before_save(); }

void mod_runtime_after_savestate_load(void) { mod_run_state_plugins_after_load(); }

}  // extern "C"
