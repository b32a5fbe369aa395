// The launcher's view of the mods: one table of plain C calls over the
// runtime's package manager, filling fixed-size records the launcher pages
// read, and running the player's edits, installs and commits.
//
// State: the table itself (never changed), and a flat index of the selected
// packages' features, rebuilt whenever the runtime's generation counter moves
// (every commit, edit and initialisation bumps it). The index holds package
// ids and feature positions, never pointers, so a stale one can only give a
// wrong answer, never a bad read. Every getter clears its record before it
// fills it and writes only inside it; texts are cut to the field and always
// NUL-terminated. Runs on the launcher's (the emulation) thread, except
// that an install may run on a worker thread of the launcher while the
// window keeps drawing: every slot holds one lock, and an install holds it
// only to publish (the unpacking and checking, which can take long, share
// nothing but the file system). A commit refuses while an install runs.
#include <cstring>
#include <mutex>
#include <system_error>

#include "launcher/model/launcher_ng_capi.h"
#include "mods/mod_feature_rules.h"
#include "mods/mod_runtime.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;

// N comes from the destination array itself, so the cut always follows the field's real size and a
// field resized in the header needs no change here. A 10-character text going into an 8-byte field
// copies 7 bytes and puts the NUL at index 7.
template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  const size_t n = src.size() < N - 1 ? src.size() : N - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Zeroing the whole record makes every text empty and every count and flag 0, so the fill code
// sets just the fields it has a value for. The record must be a plain C struct for this to be
// valid.
template <class Record>
void clear(Record* out) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
}

// Built on first use, which the language makes thread-safe. Being recursive, it lets a thread that
// already holds it enter another locked slot without blocking on itself.
std::recursive_mutex& provider_lock() {
  static std::recursive_mutex lock;
  return lock;
}
// A counter rather than a flag, so two overlapping installs both hold commits off: it goes 0, 1,
// 2, 1, 0, and a commit passes again at 0.
int g_installs_running = 0;  // under provider_lock()

// A slot that runs under the provider's lock.
template <auto F>
struct Locked;
// The specialisation takes the slot's function type apart, so `call` has exactly the same
// signature and can stand in the plain C table. The result is computed while the lock is held, and
// the guard lets go on return.
template <class R, class... A, R (*F)(A...)>
struct Locked<F> {
  static R call(A... args) {
    std::lock_guard<std::recursive_mutex> hold(provider_lock());
    return F(args...);
  }
};

// Names a feature by its position in the selected version of the package. The position means
// something for one generation only, which is why provider_feature_get checks it again before use.
struct FeatureRef {
  std::string package;
  size_t feature = 0;
};

// The all-ones start value differs from any count the runtime reaches in practice, so the first
// call of feature_index() builds the list.
struct FeatureIndex {
  uint64_t generation = ~uint64_t(0);
  std::vector<FeatureRef> features;
};

// Flattens the features in catalog order, then in package order. With package a holding 2 features
// and package b holding 3, indexes 0 and 1 belong to a, and index 3 is b's feature 1.
FeatureIndex& feature_index() {
  static FeatureIndex index;
  RuntimeMods& s = state();
  if (index.generation != s.generation) {
    index.features.clear();
    for (const auto& [id, versions] : s.manager.catalog) {
      const ModPackage* p = s.manager.selected_package(id);
      // A package without a selected version adds no entries, so feature indexes cannot be derived
      // from package indexes.
      if (!p) continue;
      for (size_t i = 0; i < p->features.size(); ++i) index.features.push_back({id, i});
    }
    // Recorded last: if building the list throws, the old generation stays in place and the next
    // call builds it again.
    index.generation = s.generation;
  }
  return index;
}

// Takes the launcher's pointer as it comes, so the slots need to test just the result: null covers
// both a missing name and a package with no selected version.
const ModPackage* selected(const char* package) {
  return package ? state().manager.selected_package(package) : nullptr;
}

bool feature_is_enabled(const std::string& package, const std::string& feature) {
  return state().manager.feature_enabled(package, feature);
}

// A package counts as enabled as soon as one of its features is; one without features is never
// enabled.
bool any_feature_enabled(const ModPackage& p) {
  for (const ModFeature& f : p.features)
    if (feature_is_enabled(p.id, f.id)) return true;
  return false;
}

// The array type fixes the limit of 8. Further links are dropped and the count tells what was
// written: 11 links give 8 entries and a count of 8.
void fill_links(VantleLauncherCModAuthorLink (&links)[8], int32_t& count, const std::vector<ModAuthorLink>& from) {
  count = 0;
  for (const ModAuthorLink& l : from) {
    if (count == 8) break;
    copy_text(links[count].name, l.name);
    copy_text(links[count].url, l.url);
    ++count;
  }
}

// The option's value as the launcher shows it; `value` is already chosen.
void fill_option(VantleLauncherCModOption* out, const ModPackage& p, const ModOption& o, const std::string& value) {
  clear(out);
  copy_text(out->id, o.id);
  copy_text(out->label, o.label);
  copy_text(out->description, o.description);
  copy_text(out->group, o.group);
  copy_text(out->value, value);
  copy_text(out->default_value, o.default_value);
  // A type outside 0 to 2 is shown as 2, so the launcher never receives a number beyond that
  // range.
  const int32_t type = int32_t(o.type);
  out->type = type >= 0 && type <= 2 ? type : 2;
  out->min = o.min;
  out->max = o.max;
  out->step = o.step;
  // This is the full number of choices; the launcher fetches them one at a time through the choice
  // slots, using indexes below this count.
  out->choice_count = int32_t(o.choices.size());
  // `disabled_by` names another option, looked up under the same feature. The flag is set while
  // that option's effective value is the text "true"; without such a name it stays 0 from the
  // clear.
  if (!o.disabled_by.empty()) {
    const RuntimeMods& s = state();
    const auto sel = s.manager.selections.find(p.id);
    // Stands in for a package the player has no record of, so the lookup below has a selection to
    // read in either case.
    const ModSelection empty;
    out->disabled = effective_option_value(p, sel == s.manager.selections.end() ? empty : sel->second, o.feature,
                                           o.disabled_by) == "true";
  }
}

void fill_choice(VantleLauncherCModChoice* out, const ModChoice& c) {
  clear(out);
  copy_text(out->value, c.value);
  copy_text(out->label, c.label);
}

// The index-th option of the package whose feature is `feature` (any
// feature when null).
const ModOption* nth_option(const ModPackage& p, const char* feature, int index) {
  // Rejected up front because the loop counts down to zero, which a negative index would not
  // reach.
  if (index < 0) return nullptr;
  for (const ModOption& o : p.options) {
    if (feature && o.feature != feature) continue;
    // Counts down on matching options only, since the others were skipped above. For features A,
    // B, A with `feature` A and index 1, the first A lowers it to 0, B is passed over and the
    // third option is returned.
    if (index-- == 0) return &o;
  }
  return nullptr;
}

// With a null feature the first option of that id in package order wins, so a caller that knows
// the feature should pass it when two features may share an option id.
const ModOption* first_option(const ModPackage& p, const char* feature, const char* option) {
  for (const ModOption& o : p.options)
    if ((!feature || o.feature == feature) && o.id == option) return &o;
  return nullptr;
}

// Here `feature` is compared directly and must not be null, unlike in nth_option;
// provider_feature_resource_get tests it before calling.
const ModResource* nth_resource(const ModPackage& p, const char* feature, int index) {
  if (index < 0) return nullptr;
  for (const ModResource& r : p.resources) {
    if (r.feature != feature) continue;
    if (index-- == 0) return &r;
  }
  return nullptr;
}

// A diagnostic can name two sides, and a match on either is enough, so one conflict shows up under
// both features. Both pointers must be non-null, as they are compared with strings.
bool concerns(const ModResolution::Diagnostic& d, const char* package, const char* feature) {
  return (d.package == package && d.feature == feature) ||
         (d.related_package == package && d.related_feature == feature);
}

// One edit of the selection: on success the preview follows it.
template <class Op>
int mutate(Op op) {
  // `op` gets a place for its error text and returns whether it succeeded. Slots that change the
  // selection go through here, so that the generation, the preview and the last error move
  // together.
  RuntimeMods& s = state();
  std::string error;
  // On failure only the error text changes: the generation and the preview keep describing the
  // state before the edit.
  if (!op(&error)) {
    s.last_error = error;
    return 0;
  }
  // Makes the next feature_index() call rebuild, because an edit may have changed which version,
  // and so which features, a package shows.
  ++s.generation;
  // The disc path is first set by a commit. Until then there is no image to resolve against, so
  // the preview is emptied instead of keeping diagnostics for an older selection.
  if (!s.disc_path.empty())
    s.preview = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256);
  else
    s.preview = ModResolution();
  // Cleared even when the new preview holds errors: the edit itself worked, and those problems
  // stay in the preview.
  s.last_error.clear();
  return 1;
}

// Returns 0 so that a slot can return this call directly; neither the generation nor the preview
// is touched.
int refuse_missing() {
  state().last_error = "missing argument";
  return 0;
}

// A legacy feature keeps its switch and values in the package's own record instead of one per
// feature, so edits of it must take the package-level calls. An unknown package or feature answers
// false.
bool legacy_feature(const char* package, const char* feature) {
  const ModPackage* p = selected(package);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  return f && f->legacy;
}

// ---- The slots.

int provider_package_count(void*) { return int(state().manager.catalog.size()); }

// The index runs over the whole catalog, so an entry whose package has no selected version answers
// 0 although it is below the count. The caller should skip it and go on. The checks come before
// the clear, so a refused call leaves the record as it was.
int provider_package_get(void*, int index, VantleLauncherCModPackage* out) {
  const ModCatalog& catalog = state().manager.catalog;
  if (!out || index < 0 || size_t(index) >= catalog.size()) return 0;
  auto it = catalog.begin();
  std::advance(it, index);
  const ModPackage* p = state().manager.selected_package(it->first);
  if (!p) return 0;
  clear(out);
  copy_text(out->id, p->id);
  copy_text(out->version, p->version);
  copy_text(out->name, p->name);
  copy_text(out->author, p->author);
  fill_links(out->links, out->link_count, p->author_links);
  copy_text(out->description, p->description);
  copy_text(out->license, p->license);
  copy_text(out->source_name, p->source_name);
  copy_text(out->source_url, p->source_url);
  const bool enabled = any_feature_enabled(*p);
  out->enabled = enabled;
  out->option_count = int32_t(p->options.size());
  // Two conditions must hold: no feature is enabled, and the package came in by an install.
  out->removable = !enabled && p->origin == ModPackageOrigin::installed;
  return 1;
}

int provider_option_get(void*, const char* package, int index, VantleLauncherCModOption* out) {
  const ModPackage* p = selected(package);
  const ModOption* o = p && out ? nth_option(*p, nullptr, index) : nullptr;
  if (!o) return 0;
  const auto& selections = state().manager.selections;
  const auto sel = selections.find(p->id);
  // The default stands unless the package has a record that stores this option. With a default of
  // "2" and a stored "5", `value` is "5" while default_value still reads "2".
  std::string value = o->default_value;
  if (sel != selections.end()) {
    const auto v = sel->second.values.find(o->id);
    if (v != sel->second.values.end()) value = v->second;
  }
  fill_option(out, *p, *o, value);
  return 1;
}

// Looks the option up across all features of the package; provider_feature_choice_get is the
// variant narrowed to one feature.
int provider_choice_get(void*, const char* package, const char* option, int index, VantleLauncherCModChoice* out) {
  const ModPackage* p = selected(package);
  const ModOption* o = p && option && out ? first_option(*p, nullptr, option) : nullptr;
  if (!o || index < 0 || size_t(index) >= o->choices.size()) return 0;
  fill_choice(out, o->choices[size_t(index)]);
  return 1;
}

int provider_version_count(void*, const char* package) {
  if (!package) return 0;
  const auto it = state().manager.catalog.find(package);
  return it == state().manager.catalog.end() ? 0 : int(it->second.size());
}

int provider_version_get(void*, const char* package, int index, VantleLauncherCModVersion* out) {
  if (!package || !out || index < 0) return 0;
  const RuntimeMods& s = state();
  const auto it = s.manager.catalog.find(package);
  if (it == s.manager.catalog.end() || size_t(index) >= it->second.size()) return 0;
  auto v = it->second.begin();
  std::advance(v, index);
  const ModPackage* chosen = s.manager.selected_package(package);
  // Compared by version text, the key of the inner map. With no selected version, no entry is
  // marked.
  const bool is_selected = chosen && chosen->version == v->first;
  clear(out);
  copy_text(out->version, v->first);
  out->selected = is_selected;
  // The selected version cannot be removed while one of its features is enabled; for the rest the
  // origin decides. An installed older version can thus go while a newer one is in use.
  out->removable = is_selected && any_feature_enabled(*chosen) ? 0 : v->second.origin == ModPackageOrigin::installed;
  return 1;
}

// Works in three steps: note the root under the lock, unpack without it, then take it again to
// publish. It therefore must not be wrapped in Locked, which would hold the lock through the
// unpacking.
int provider_install(void*, const char* archive) {
  fs::path root;
  {
    std::lock_guard<std::recursive_mutex> hold(provider_lock());
    if (!archive) return refuse_missing();
    // Copied, because the shared manager may be read only while the lock is held. The count is
    // raised after the null check, so a refused call never leaves it up.
    root = state().manager.root;
    ++g_installs_running;
  }
  // Unpacked, checked and published by a manager of its own: the shared one
  // learns of the package in the rescan below.
  ModPackageManager unpacker(root);
  // install_archive reports here what the archive turned out to contain; the selection below needs
  // both names.
  std::string id, version, error;
  const bool published = unpacker.install_archive(archive, &id, &version, &error);
  std::lock_guard<std::recursive_mutex> hold(provider_lock());
  // Lowered under the same hold that publishes, so a commit sees either a running install or its
  // finished result, never the gap between them.
  --g_installs_running;
  if (!published) {
    state().last_error = error;
    return 0;
  }
  // The scan has to come first: it brings the new package into the shared catalog, where
  // select_version looks for it. If the scan fails, nothing is selected.
  return mutate([&](std::string* e) {
    ModPackageManager& m = state().manager;
    return m.scan(e) && m.select_version(id, version, e);
  });
}

int provider_remove(void*, const char* package, const char* version) {
  if (!package || !version) return refuse_missing();
  return mutate([&](std::string* error) { return state().manager.remove_version(package, version, error); });
}

int provider_enable(void*, const char* package, int enabled) {
  if (!package) return refuse_missing();
  // Any non-zero number from the C side counts as on.
  return mutate([&](std::string* error) { return state().manager.set_enabled(package, enabled != 0, error); });
}

int provider_select(void*, const char* package, const char* version) {
  if (!package || !version) return refuse_missing();
  return mutate([&](std::string* error) { return state().manager.select_version(package, version, error); });
}

int provider_set_option(void*, const char* package, const char* option, const char* value) {
  if (!package || !option || !value) return refuse_missing();
  // The value arrives as text whatever the option's type. If the manager turns it down, its
  // message becomes the last error and the preview stays.
  return mutate([&](std::string* error) { return state().manager.set_option(package, option, value, error); });
}

// What a commit answers while an install still runs: the plan would miss
// the package, and the launch would start with the install half done.
constexpr const char* kInstallRunning = "A mod package is still being installed.";

int provider_commit(void*, const char* disc) {
  RuntimeMods& s = state();
  // Read under the lock that an install takes to raise the count, so no install can begin between
  // this test and the end of the commit.
  if (g_installs_running > 0) {
    s.last_error = kInstallRunning;
    return 0;
  }
  std::string error;
  // A null disc becomes an empty path, for which the runtime stores an empty digest.
  const bool ok = mod_runtime_commit(disc ? fs::path(disc) : fs::path(), &error);
  if (!ok) {
    s.last_error = error;
    return 0;
  }
  s.last_error.clear();
  return 1;
}

// A copy per thread: the text stays as it was for the caller while another
// thread's slot sets the next one.
const char* provider_error(void*) {
  // The returned pointer holds until the same thread calls this slot again or ends, so the caller
  // must copy the text to keep it longer.
  thread_local std::string shown;
  shown = state().last_error;
  return shown.c_str();
}

int provider_feature_count(void*) { return int(feature_index().features.size()); }

int provider_feature_get(void*, int index, VantleLauncherCModFeature* out) {
  // Refreshed on every call, so an index obtained before an edit may name another feature
  // afterwards; the launcher should count again after each edit.
  const FeatureIndex& fi = feature_index();
  if (!out || index < 0 || size_t(index) >= fi.features.size()) return 0;
  const FeatureRef& ref = fi.features[size_t(index)];
  const ModPackage* p = state().manager.selected_package(ref.package);
  // Checked again, so an entry that no longer fits its package ends in a plain refusal.
  if (!p || ref.feature >= p->features.size()) return 0;
  const ModFeature& f = p->features[ref.feature];
  clear(out);
  copy_text(out->id, f.id);
  copy_text(out->package_id, p->id);
  copy_text(out->package_version, p->version);
  copy_text(out->package_name, p->name);
  copy_text(out->name, f.name);
  copy_text(out->author, f.author.empty() ? p->author : f.author);
  fill_links(out->links, out->link_count, p->author_links);
  copy_text(out->description, f.description);
  copy_text(out->source_name, p->source_name);
  copy_text(out->source_url, p->source_url);
  copy_text(out->group, f.group);
  out->enabled = feature_is_enabled(p->id, f.id);
  int32_t options = 0;
  // Each match adds 1. nth_option filters by the same feature, so indexes from 0 to this count
  // less one are valid there.
  for (const ModOption& o : p->options) options += o.feature == f.id;
  out->option_count = options;
  out->hidden = f.hidden;
  // A channel outside 0 to 2 is shown as 0.
  const int32_t channel = int32_t(f.channel);
  out->channel = channel >= 0 && channel <= 2 ? channel : 0;
  // Only the first diagnostic that concerns this feature fits in the record;
  // provider_diagnostic_get pages through the full list.
  for (const ModResolution::Diagnostic& d : state().preview.diagnostics) {
    if (!concerns(d, p->id.c_str(), f.id.c_str())) continue;
    out->has_diagnostic = 1;
    copy_text(out->diagnostic, d.message);
    break;
  }
  return 1;
}

int provider_feature_option_get(void*, const char* package, const char* feature, int index,
                                VantleLauncherCModOption* out) {
  const ModPackage* p = selected(package);
  const ModOption* o = p && feature && out ? nth_option(*p, feature, index) : nullptr;
  if (!o) return 0;
  // Asks for the feature's own value: non-legacy features store their choices under the feature,
  // where provider_option_get does not look.
  fill_option(out, *p, *o, state().manager.feature_option_value(package, feature, o->id));
  return 1;
}

int provider_feature_choice_get(void*, const char* package, const char* feature, const char* option, int index,
                                VantleLauncherCModChoice* out) {
  const ModPackage* p = selected(package);
  const ModOption* o = p && feature && option && out ? first_option(*p, feature, option) : nullptr;
  if (!o || index < 0 || size_t(index) >= o->choices.size()) return 0;
  fill_choice(out, o->choices[size_t(index)]);
  return 1;
}

int provider_feature_enable(void*, const char* package, const char* feature, int enabled) {
  if (!package || !feature) return refuse_missing();
  // Settled before the edit. Switching a legacy feature switches its whole package, as the two
  // share one state.
  const bool legacy = legacy_feature(package, feature);
  return mutate([&](std::string* error) {
    ModPackageManager& m = state().manager;
    return legacy ? m.set_enabled(package, enabled != 0, error)
                  : m.set_feature_enabled(package, feature, enabled != 0, error);
  });
}

int provider_feature_set_option(void*, const char* package, const char* feature, const char* option,
                                const char* value) {
  if (!package || !feature || !option || !value) return refuse_missing();
  const bool legacy = legacy_feature(package, feature);
  return mutate([&](std::string* error) {
    ModPackageManager& m = state().manager;
    return legacy ? m.set_option(package, option, value, error)
                  : m.set_feature_option(package, feature, option, value, error);
  });
}

int provider_diagnostic_count(void*, const char* package, const char* feature) {
  if (!package || !feature) return 0;
  int n = 0;
  for (const ModResolution::Diagnostic& d : state().preview.diagnostics) n += concerns(d, package, feature);
  return n;
}

int provider_diagnostic_get(void*, const char* package, const char* feature, int index,
                            VantleLauncherCModDiagnostic* out) {
  if (!package || !feature || !out || index < 0) return 0;
  for (const ModResolution::Diagnostic& d : state().preview.diagnostics) {
    // The index drops only for diagnostics that concern the feature. With index 1 and matches at
    // positions 0 and 2, position 0 lowers it to 0, position 1 is skipped untouched, and position
    // 2 is returned.
    if (!concerns(d, package, feature) || index-- != 0) continue;
    // Tells which side the caller asked about, so the related fields always name the other one.
    // For a conflict of A/x with B/y, asking about B/y reports A/x.
    const bool own = d.package == package && d.feature == feature;
    clear(out);
    out->severity = 2;
    copy_text(out->resource, d.resource);
    copy_text(out->message, d.message);
    copy_text(out->related_package, own ? d.related_package : d.package);
    copy_text(out->related_feature, own ? d.related_feature : d.feature);
    return 1;
  }
  return 0;
}

int provider_commit_netplay(void*, const char*) {
  if (g_installs_running > 0) {
    state().last_error = kInstallRunning;
    return 0;
  }
  std::string error;
  // The clear has no failing path, so its result is not looked at. The player's selections survive
  // it.
  mod_runtime_clear_for_netplay(&error);
  state().last_error.clear();
  return 1;
}

int provider_feature_resource_count(void*, const char* package, const char* feature) {
  const ModPackage* p = selected(package);
  if (!p || !feature) return 0;
  int n = 0;
  for (const ModResource& r : p->resources) n += r.feature == feature;
  return n;
}

int provider_feature_resource_get(void*, const char* package, const char* feature, int index,
                                  VantleLauncherCModResource* out) {
  const ModPackage* p = selected(package);
  const ModResource* r = p && feature && out ? nth_resource(*p, feature, index) : nullptr;
  if (!r) return 0;
  const fs::path path = state().manager.feature_resource_path(package, feature, r->id);
  bool ok = false;
  // An empty path means nothing was chosen. The formats "directory" and "folder" need a directory,
  // any other a regular file; the error_code forms keep a file system failure from throwing, and
  // it then counts as not found.
  if (!path.empty()) {
    std::error_code ec;
    ok = r->format == "directory" || r->format == "folder" ? fs::is_directory(path, ec)
                                                           : fs::is_regular_file(path, ec);
  }
  clear(out);
  copy_text(out->id, r->id);
  copy_text(out->label, r->label);
  copy_text(out->description, r->description);
  copy_text(out->path, path.string());
  copy_text(out->status, path.empty() ? "Not selected" : ok ? "Selected" : "Selected path is missing");
  copy_text(out->file_patterns, r->file_patterns);
  copy_text(out->file_description, r->file_description);
  out->required = r->required;
  out->path_ok = ok;
  copy_text(out->format, r->format);
  return 1;
}

int provider_feature_resource_set_path(void*, const char* package, const char* feature, const char* resource,
                                       const char* path) {
  if (!package || !feature || !resource || !path) return refuse_missing();
  return mutate([&](std::string* error) {
    return state().manager.set_feature_resource_path(package, feature, resource, path, error);
  });
}

// Filled by position, so the order must match the struct in the C header, and the null entries
// have to stay to keep later slots in place. provider_install stands here unwrapped because it
// does its own locking.
const VantleLauncherCModProvider provider = {
    nullptr,
    Locked<provider_package_count>::call,
    Locked<provider_package_get>::call,
    Locked<provider_option_get>::call,
    Locked<provider_choice_get>::call,
    Locked<provider_version_count>::call,
    Locked<provider_version_get>::call,
    provider_install,
    Locked<provider_remove>::call,
    Locked<provider_enable>::call,
    Locked<provider_select>::call,
    Locked<provider_set_option>::call,
    Locked<provider_commit>::call,
    Locked<provider_error>::call,
    Locked<provider_feature_count>::call,
    Locked<provider_feature_get>::call,
    Locked<provider_feature_option_get>::call,
    Locked<provider_feature_choice_get>::call,
    Locked<provider_feature_enable>::call,
    Locked<provider_feature_set_option>::call,
    Locked<provider_diagnostic_count>::call,
    Locked<provider_diagnostic_get>::call,
    nullptr,
    nullptr,
    Locked<provider_commit_netplay>::call,
    Locked<provider_feature_resource_count>::call,
    Locked<provider_feature_resource_get>::call,
    Locked<provider_feature_resource_set_path>::call,
    nullptr,
    nullptr,
};

}  // namespace

const VantleLauncherCModProvider* mod_runtime_launcher_provider() { return &provider; }

}  // namespace TarnwheelV4
