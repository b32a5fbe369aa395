// The plugin registries native code fills at start-up and the mods runtime
// consults: trusted plugins (activation and vblank callbacks by id), built-in
// resolvers (writes computed in code for a package), savestate plugins and
// function-entry plugins bound to guest addresses.
//
// Each registry is created empty on first use and lives until process exit;
// entries are only ever added, except by the clear calls tests use. The first
// registration of an id (or of a state plugin name, or of a (name, pc) pair)
// stays; a second one is refused. Everything runs on the emulation thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mods/mod_plan.h"

namespace TarnwheelV4 {

using ModPluginCallback = std::function<void()>;

bool mod_register_activation_plugin(const std::string& id, ModPluginCallback callback);
bool mod_register_vblank_plugin(const std::string& id, ModPluginCallback callback);
bool mod_plugin_registered(const std::string& id);
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
void mod_clear_plugins_for_tests();

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);
// The resolver registered under `id`, or null.
const ModBuiltinResolver* mod_find_builtin_resolver(const std::string& id);
void mod_clear_builtin_resolvers_for_tests();

// Savestate plugins, in registration order.
void mod_run_state_plugins_before_save();
void mod_run_state_plugins_after_load();

}  // namespace TarnwheelV4

extern "C" {
typedef void (*PsxModPluginFn)(void);
typedef void (*PsxModFunctionEntryFn)(uint32_t* regs, uint32_t pc);

int psx_mod_register_activation_plugin(const char* id, PsxModPluginFn callback);
int psx_mod_register_vblank_plugin(const char* id, PsxModPluginFn callback);
int psx_mod_register_state_plugin(const char* name, PsxModPluginFn before_save,
                                  PsxModPluginFn after_load);
// `regs` is the guest register block: its first 32 words are the general
// registers.
int psx_mod_register_function_entry_plugin(const char* name, uint32_t pc,
                                           PsxModFunctionEntryFn callback);
// Asks that the guest function whose entry plugins are running be skipped;
// only the register block of the call in progress counts.
void psx_mod_skip_current_function(uint32_t* regs);
}
