// The plugin registries: trusted plugins and built-in resolvers by id,
// savestate plugins by name, function-entry plugins by (name, pc).
//
// State: four function-local registries (created on first use, never shrunk
// during a run) and, per thread, the register block and skip request of the
// function-entry call in progress, saved and restored around each call so a
// nested entry keeps the outer one's request. g_mod_function_entry_plugins
// always equals the number of function-entry plugins: the interpreter calls
// in only while it is non-zero.
#include "mods/mod_function_entry.h"

#include <map>
#include <vector>

#include "core/hooks/session_hooks.h"

namespace TarnwheelV4 {

namespace {

// One id can carry both callbacks, registered separately; a callback not yet registered is an
// empty function.
struct RegisteredPlugin {
  ModPluginCallback activate;
  ModPluginCallback vblank;
};

// Both pointers are non-null, because registration refuses anything else; the run loops call them
// without a test.
struct StatePlugin {
  std::string name;
  PsxModPluginFn before_save;
  PsxModPluginFn after_load;
};

// Several names may share one pc, and one name may appear at several; only the pair is unique.
struct FunctionEntryPlugin {
  std::string name;
  uint32_t pc;
  PsxModFunctionEntryFn callback;
};

std::map<std::string, RegisteredPlugin>& registered_plugins() {
  // Being local to the function, the map is built on first use, so registrations made during
  // another file's static initialisation find it ready.
  static std::map<std::string, RegisteredPlugin> registry;
  return registry;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers() {
  static std::map<std::string, ModBuiltinResolver> registry;
  return registry;
}

std::vector<StatePlugin>& state_plugins() {
  static std::vector<StatePlugin> registry;
  return registry;
}

std::vector<FunctionEntryPlugin>& function_entry_plugins() {
  static std::vector<FunctionEntryPlugin> registry;
  return registry;
}

thread_local uint32_t* s_mod_entry_cpu = nullptr;
thread_local uint8_t s_mod_entry_skip = 0;

bool register_plugin(const std::string& id, ModPluginCallback callback,
                     ModPluginCallback RegisteredPlugin::*slot) {
  // These checks come before the map is touched, so a refused id leaves no empty entry behind.
  if (!valid_id(id) || !callback) return false;
  RegisteredPlugin& entry = registered_plugins()[id];
  // Only the requested slot has to be free: an id that already has an activation callback can
  // still receive a vblank one.
  if (entry.*slot) return false;
  entry.*slot = std::move(callback);
  return true;
}

void invoke_plugin(const std::string& id, ModPluginCallback RegisteredPlugin::*slot) {
  const auto& registry = registered_plugins();
  const auto it = registry.find(id);
  // An unknown id, or one without this kind of callback, is silently ignored.
  if (it != registry.end() && it->second.*slot) (it->second.*slot)();
}

}  // namespace

bool mod_register_activation_plugin(const std::string& id, ModPluginCallback callback) {
  return register_plugin(id, std::move(callback), &RegisteredPlugin::activate);
}

bool mod_register_vblank_plugin(const std::string& id, ModPluginCallback callback) {
  return register_plugin(id, std::move(callback), &RegisteredPlugin::vblank);
}

bool mod_plugin_registered(const std::string& id) {
  const auto& registry = registered_plugins();
  const auto it = registry.find(id);
  return it != registry.end() && (it->second.activate || it->second.vblank);
}

void mod_invoke_activation_plugin(const std::string& id) {
  invoke_plugin(id, &RegisteredPlugin::activate);
}

void mod_invoke_vblank_plugin(const std::string& id) { invoke_plugin(id, &RegisteredPlugin::vblank); }

void mod_clear_plugins_for_tests() { registered_plugins().clear(); }

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver) {
  if (!valid_id(id) || !resolver) return false;
  // emplace keeps an existing resolver and reports false, which is how a duplicate id is refused.
  return builtin_resolvers().emplace(id, std::move(resolver)).second;
}

const ModBuiltinResolver* mod_find_builtin_resolver(const std::string& id) {
  const auto& registry = builtin_resolvers();
  const auto it = registry.find(id);
  // Map nodes do not move, so the pointer survives later registrations and ends with the clear
  // call.
  return it == registry.end() ? nullptr : &it->second;
}

void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

void mod_run_state_plugins_before_save() {
  for (const StatePlugin& p : state_plugins()) p.before_save();
}

void mod_run_state_plugins_after_load() {
  for (const StatePlugin& p : state_plugins()) p.after_load();
}

}  // namespace TarnwheelV4

using namespace TarnwheelV4;

extern "C" {

uint32_t g_mod_function_entry_plugins = 0;

int psx_mod_register_activation_plugin(const char* id, PsxModPluginFn callback) {
  if (!id) return 0;
  // A null pointer becomes an empty callback, which register_plugin then refuses, so the caller
  // gets 0.
  return mod_register_activation_plugin(std::string(id), callback ? ModPluginCallback(callback)
                                                                  : ModPluginCallback())
             ? 1
             : 0;
}

int psx_mod_register_vblank_plugin(const char* id, PsxModPluginFn callback) {
  if (!id) return 0;
  return mod_register_vblank_plugin(std::string(id), callback ? ModPluginCallback(callback)
                                                              : ModPluginCallback())
             ? 1
             : 0;
}

int psx_mod_register_state_plugin(const char* name, PsxModPluginFn before_save,
                                  PsxModPluginFn after_load) {
  // Both halves are required; a plugin that needs just one must pass a function that does nothing
  // for the other.
  if (!name || !*name || !before_save || !after_load) return 0;
  auto& registry = state_plugins();
  for (const StatePlugin& p : registry)
    if (p.name == name) return 0;
  registry.push_back({name, before_save, after_load});
  return 1;
}

int psx_mod_register_function_entry_plugin(const char* name, uint32_t pc,
                                           PsxModFunctionEntryFn callback) {
  // Address 0 is refused along with missing names and callbacks.
  if (!name || !*name || pc == 0 || !callback) return 0;
  auto& registry = function_entry_plugins();
  for (const FunctionEntryPlugin& p : registry)
    if (p.pc == pc && p.name == name) return 0;
  registry.push_back({name, pc, callback});
  g_mod_function_entry_plugins = static_cast<uint32_t>(registry.size());
  return 1;
}

int32_t psx_mod_function_entry(uint32_t* regs, uint32_t pc) {
  if (!regs) return 0;
  uint32_t* const saved_cpu = s_mod_entry_cpu;
  const uint8_t saved_skip = s_mod_entry_skip;
  s_mod_entry_cpu = regs;
  // A nested call starts without a request, so a skip asked for by the outer function's plugins
  // does not carry over to the inner one.
  s_mod_entry_skip = 0;
  // By index: a callback may register further plugins.
  const auto& registry = function_entry_plugins();
  // Every plugin bound to pc runs, even after one has asked for the skip; a single request is
  // enough. The size is read anew each round, so a plugin registered for this pc by a callback
  // runs in the same pass.
  for (size_t i = 0; i < registry.size(); ++i)
    if (registry[i].pc == pc) registry[i].callback(regs, pc);
  // The request must be read before the outer call's values are put back, or the outer request
  // would be returned instead.
  const int32_t skip = s_mod_entry_skip ? 1 : 0;
  s_mod_entry_cpu = saved_cpu;
  s_mod_entry_skip = saved_skip;
  return skip;
}

void psx_mod_skip_current_function(uint32_t* regs) {
  // Outside an entry call the stored pointer is null and the request has no effect. During a
  // nested call with a different register block, the outer block does not match either.
  if (regs && regs == s_mod_entry_cpu) s_mod_entry_skip = 1;
}

}  // extern "C"
