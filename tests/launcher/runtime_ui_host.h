// A recording host for runtime menu tests: values and texts kept per item
// key, every storing call, action, change and open/close written to a log,
// and switches that make each callback fail.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/runtime/vantle_runtime_ui.h"

namespace tw_test {

// Connects the menu's C callbacks to one C++ object: desc() stores the object's address as the
// user pointer and each static callback casts it back, so the host must stay in place while a menu
// uses it. Storing calls and actions are logged before their failure switch is looked at, so a
// refused write shows in the log while the stored value stays as it was. Reads and enabled checks
// are not logged. take() hands over the log and empties it, so each check sees just what came
// after the last one.
struct RuntimeUiHost {
  std::map<std::string, int32_t> values;
  std::map<std::string, std::string> texts;
  std::set<std::string> disabled;
  std::vector<std::string> log;
  bool get_ok = true, set_ok = true, action_ok = true, get_text_ok = true, set_text_ok = true;

  static std::string key(const VantleRuntimeUiItem* it) { return it && it->key ? it->key : "?"; }
  static RuntimeUiHost& of(void* u) { return *static_cast<RuntimeUiHost*>(u); }

  static int get_value(void* u, const VantleRuntimeUiItem* it, int32_t* out) {
    auto& h = of(u);
    if (!h.get_ok) return 0;
    *out = h.values[key(it)];
    return 1;
  }
  static int set_value(void* u, const VantleRuntimeUiItem* it, int32_t v) {
    auto& h = of(u);
    h.log.push_back("set " + key(it) + "=" + std::to_string(v));
    if (!h.set_ok) return 0;
    h.values[key(it)] = v;
    return 1;
  }
  static int run_action(void* u, const VantleRuntimeUiItem* it) {
    auto& h = of(u);
    h.log.push_back("run " + key(it));
    return h.action_ok ? 1 : 0;
  }
  static int is_enabled(void* u, const VantleRuntimeUiItem* it) { return of(u).disabled.count(key(it)) ? 0 : 1; }
  static void on_changed(void* u) { of(u).log.push_back("changed"); }
  static void on_open_changed(void* u, int open) { of(u).log.push_back(open ? "open" : "close"); }
  static int get_text(void* u, const VantleRuntimeUiItem* it, char* buf, size_t cap) {
    auto& h = of(u);
    if (!h.get_text_ok) {
      // Fills the buffer although the read fails, so a menu that ignores the result would show the
      // word.
      if (cap) snprintf(buf, cap, "%s", "junk");
      return 0;
    }
    snprintf(buf, cap, "%s", h.texts[key(it)].c_str());
    return 1;
  }
  static int set_text(void* u, const VantleRuntimeUiItem* it, const char* text) {
    auto& h = of(u);
    h.log.push_back("text " + key(it) + "=" + text);
    if (!h.set_text_ok) return 0;
    h.texts[key(it)] = text;
    return 1;
  }

  // Keeps the items pointer without copying the array.
  VantleRuntimeUiDesc desc(const VantleRuntimeUiItem* items, size_t n) {
    VantleRuntimeUiDesc d{};
    d.items = items;
    d.item_count = n;
    d.user = this;
    d.get_value = get_value;
    d.set_value = set_value;
    d.run_action = run_action;
    d.is_enabled = is_enabled;
    d.on_changed = on_changed;
    d.on_open_changed = on_open_changed;
    d.get_text = get_text;
    d.set_text = set_text;
    d.system = "PS";
    return d;
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }
};

}  // namespace tw_test
