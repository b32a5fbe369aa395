// Debug command registry. State: up to 128 entries of a copied name (a
// fixed field) and a handler. Invariants: names are non-empty, at most
// PSX_DEBUG_COMMAND_NAME_MAX bytes and distinct; entries are never removed.
#include "core/game/psx_debug_commands.h"

#include <cstring>

namespace {

constexpr int kMax = 128;

struct Entry {
  char name[PSX_DEBUG_COMMAND_NAME_MAX + 1];
  PsxDebugCommandHandler handler;
};
Entry s_cmds[kMax];
int s_count = 0;

// The entry named name, or null.
Entry* find(const char* name) {
  for (int i = 0; i < s_count; ++i)
    if (std::strcmp(s_cmds[i].name, name) == 0) return &s_cmds[i];
  return nullptr;
}

}  // namespace

extern "C" {

int psx_debug_add_command(const char* name, PsxDebugCommandHandler handler) {
  if (name == nullptr || handler == nullptr || s_count >= kMax) return 0;
  const size_t len = strnlen(name, PSX_DEBUG_COMMAND_NAME_MAX + 1);
  if (len == 0 || len > PSX_DEBUG_COMMAND_NAME_MAX || find(name) != nullptr) return 0;
  Entry& e = s_cmds[s_count++];
  std::memcpy(e.name, name, len);
  e.name[len] = 0;
  e.handler = handler;
  return 1;
}

int psx_debug_run_command(const char* name, uint32_t id, const char* payload) {
  if (name == nullptr) return 0;
  if (strnlen(name, PSX_DEBUG_COMMAND_NAME_MAX + 1) > PSX_DEBUG_COMMAND_NAME_MAX) return 0;
  Entry* e = find(name);
  if (e == nullptr) return 0;
  e->handler(id, payload);
  return 1;
}

}  // extern "C"
