// Plan resolution: the catalog and the player's selections turned into one
// mod plan for a game image. Read-only over the manager; every problem
// becomes a text of the plan instead of an early stop, so all of them can be
// shown at once, and a plan with any error carries no contribution.
#include <algorithm>

#include "mods/mod_feature_rules.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_plan.h"

namespace TarnwheelV4 {

namespace {

// `unvisited` must stay 0: the first marks_[id] creates a zero entry, and that has to read as not
// yet visited.
enum class Visit { unvisited = 0, visiting = 1, visited = 2 };

// An asterisk accepts any game, and an empty digest in the target accepts any image. When the
// image's own digest is empty because it could not be read, only targets that leave that digest
// out can match.
bool target_matches(const ModTarget& t, const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256) {
  return (t.game_id == "*" || t.game_id == game_id) &&
         (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
         (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256);
}

// Good for one run: it keeps references to the catalog and the selections, which must outlive it,
// and run() moves the plan out.
class Resolver {
 public:
  Resolver(const ModCatalog& catalog, const std::map<std::string, ModSelection>& selections)
      : catalog_(catalog), selections_(selections) {}

  ModResolution run(const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256) {
    // The full active set must exist before any check, because dependencies and conflicts are
    // looked up in it.
    activate(game_id, exe_sha256, disc_sha256);
    for (const auto& [id, package] : active_) check(*package);
    for (const auto& [id, package] : active_) visit(id);
    // Errors from these stages stop here, before overlay payloads are read from disk. No
    // contribution exists yet, so the package list is all there is to empty.
    if (!plan_.errors.empty()) {
      plan_.packages.clear();
      return std::move(plan_);
    }
    // The list is now in dependency order, so what a package depends on contributes before the
    // package does.
    for (const ModPackage* package : plan_.packages) build(*package);
    check_plan_conflicts(plan_);
    if (!plan_.errors.empty()) {
      plan_.packages.clear();
      plan_.writes.clear();
      plan_.overlays.clear();
      plan_.derived_discs.clear();
      plan_.plugins.clear();
      plan_.resources.clear();
      return std::move(plan_);
    }
    // Taken over the finished plan and the disc digest, so the same mods on another disc give
    // another fingerprint. The runtime names its derived image files after it.
    plan_.fingerprint = fingerprint_text(canonical_resolution(
        plan_.packages, selections_, plan_.writes, plan_.overlays, plan_.derived_discs,
        plan_.plugins, plan_.resources, disc_sha256));
    plan_.ok = true;
    return std::move(plan_);
  }

 private:
  // Returns the shared empty selection for a package without a record, so callers read one as if
  // nothing had been chosen.
  const ModSelection& selection_of(const std::string& id) const {
    const auto it = selections_.find(id);
    return it == selections_.end() ? empty_ : it->second;
  }

  bool enabled(const ModPackage& package, const ModSelection& selection,
               const std::string& feature_id) const {
    const ModFeature* feature = find_feature(package, feature_id);
    return feature && is_feature_enabled(package, selection, *feature);
  }

  void activate(const std::string& game_id, const std::string& exe_sha256,
                const std::string& disc_sha256) {
    for (const auto& [id, versions] : catalog_) {
      const bool has_record = selections_.count(id) != 0;
      const ModSelection& selection = selection_of(id);
      const ModPackage* package = find_selected(catalog_, id, selection);
      if (!package) {
        // Without a selected version, only a package the player has a record for is an error; the
        // others are passed over.
        if (has_record) plan_.errors.push_back("selected package/version is not installed: " + id);
        continue;
      }
      // Tested before the targets, so a mod for another game causes no error while it is switched
      // off.
      if (!has_enabled_feature(*package, selection)) continue;
      // One matching target is enough; an enabled package that lists no target is refused.
      const bool matches = std::any_of(
          package->targets.begin(), package->targets.end(),
          [&](const ModTarget& t) { return target_matches(t, game_id, exe_sha256, disc_sha256); });
      if (matches) active_[id] = package;
      else plan_.errors.push_back("package does not target this game/image: " + id);
    }
  }

  void check(const ModPackage& package) {
    const std::string& id = package.id;
    for (const ModRequirement& dep : package.dependencies) {
      // Being active means installed, enabled and made for this image, so an installed but
      // disabled dependency still counts as missing.
      const auto it = active_.find(dep.id);
      if (it == active_.end())
        plan_.errors.push_back(id + " requires enabled package " + dep.id);
      else if (!version_satisfies(it->second->version, dep.version))
        plan_.errors.push_back(id + " requires " + dep.id + " " + dep.version);
    }
    // It is enough that one of the two declares the conflict; if both do, both report it.
    for (const std::string& other : package.conflicts)
      if (active_.count(other)) plan_.errors.push_back(id + " conflicts with " + other);
    const ModSelection& selection = selection_of(id);
    std::string feature, message;
    if (!package_constraints_satisfied(package, selection, &feature, &message))
      plan_.errors.push_back(id + "/" + feature + ": " + message);
    if (selections_.count(id)) {
      for (const ModOption& option : package.options) {
        const ModFeature* f = find_feature(package, option.feature);
        if (!f) continue;
        // Points at the package's values for a legacy feature, or at the feature's own. It stays
        // null while the feature is off, so a bad value left there does not block the launch.
        const std::map<std::string, std::string>* values = nullptr;
        if (f->legacy) {
          if (selection.enabled) values = &selection.values;
        } else if (is_feature_enabled(package, selection, *f)) {
          const auto chosen = selection.features.find(f->id);
          if (chosen != selection.features.end()) values = &chosen->second.values;
        }
        if (!values) continue;
        const auto stored = values->find(option.id);
        if (stored != values->end() && !valid_option_value(option, stored->second))
          plan_.errors.push_back(id + "/" + option.feature + ": invalid value for " + option.id);
      }
    }
    if (package.resolver.rfind("builtin:", 0) == 0) {
      // The prefix "builtin:" has 8 characters, so "builtin:abc" gives the name "abc".
      const std::string name = package.resolver.substr(8);
      if (!mod_find_builtin_resolver(name))
        plan_.errors.push_back(id + ": built-in resolver is unavailable: " + name);
    }
  }

  // Depth first, and a package is added after its dependencies: if A needs B and C, the order is
  // B, C, A.
  void visit(const std::string& id) {
    Visit& mark = marks_[id];
    if (mark == Visit::visited) return;
    // Reached again while still on the current path, as in A needs B needs A. The error is noted
    // and the walk goes on.
    if (mark == Visit::visiting) {
      plan_.errors.push_back("dependency cycle includes " + id);
      return;
    }
    mark = Visit::visiting;
    const ModPackage* package = active_.at(id);
    std::vector<std::string> deps;
    for (const ModRequirement& dep : package->dependencies)
      if (active_.count(dep.id)) deps.push_back(dep.id);
    // Sorted so that the plan's order, and with it the fingerprint, does not depend on how a
    // manifest lists its dependencies.
    std::sort(deps.begin(), deps.end());
    for (const std::string& dep : deps) visit(dep);
    marks_[id] = Visit::visited;
    plan_.packages.push_back(package);
  }

  template <typename Entry>
  static void sort_by_order(std::vector<const Entry*>& entries) {
    // Stable, so entries with equal order numbers keep the order they have in the package.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry* a, const Entry* b) { return a->order < b->order; });
  }

  bool when_feature_holds(const ModOverlay& overlay) const {
    if (!overlay.has_when_feature) return true;
    // A package that is not active counts as having the feature off, so an overlay that asks for
    // the feature to be off applies when that package is absent.
    bool actual = false;
    const auto it = active_.find(overlay.when_feature_package);
    if (it != active_.end())
      actual = enabled(*it->second, selection_of(overlay.when_feature_package),
                       overlay.when_feature_id);
    return actual == overlay.when_feature_enabled;
  }

  void build(const ModPackage& package) {
    const std::string& id = package.id;
    const ModSelection& selection = selection_of(id);
    if (package.resolver == "declarative") {
      // Derived discs are taken only from a package whose first feature is legacy and which is
      // switched on as a whole.
      if (!package.features.empty() && package.features.front().legacy && selection.enabled) {
        for (const ModDerivedDisc& d : package.derived_discs) {
          if (!conditions_match(package, selection, "legacy", d.conditions)) continue;
          plan_.derived_discs.push_back(
              {d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, id});
        }
      }
      build_package_writes(package, selection, plan_.writes, plan_.errors);
    } else {
      const std::string name = package.resolver.size() > 8 ? package.resolver.substr(8) : "";
      if (const ModBuiltinResolver* resolver = mod_find_builtin_resolver(name)) {
        const ModBuiltinResolverContext context{active_, selections_};
        // A resolver that fails without any error recorded so far still gets one here; otherwise
        // its failure would pass as a good plan.
        if (!(*resolver)(package, selection, context, plan_.writes, plan_.errors) &&
            plan_.errors.empty())
          plan_.errors.push_back(id + ": built-in resolver failed");
      }
    }

    std::vector<const ModOverlay*> overlays;
    for (const ModOverlay& o : package.overlays)
      if (enabled(package, selection, o.feature) &&
          conditions_match(package, selection, o.feature, o.conditions) && when_feature_holds(o))
        overlays.push_back(&o);
    sort_by_order(overlays);
    for (const ModOverlay* o : overlays) {
      ModBytes payload;
      std::string why;
      if (!read_file(o->file, payload, &why)) {
        plan_.errors.push_back(id + "/" + o->feature + ": " + why);
        continue;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
      // The payload is checked at each resolve, since the file may have changed on disk after the
      // install. The cheap size test comes first.
      if (payload.size() != o->size || fingerprint_text(bytes) != o->sha256) {
        plan_.errors.push_back(id + "/" + o->feature + ": overlay payload changed after installation");
        continue;
      }
      // The bytes move into the plan, so later use does not depend on the file any more.
      plan_.overlays.push_back(
          {o->target, o->offset, std::move(payload), o->sha256, o->expected_sha256, id, o->feature});
    }

    std::vector<const ModPlugin*> plugins;
    for (const ModPlugin& p : package.plugins)
      if (enabled(package, selection, p.feature) &&
          conditions_match(package, selection, p.feature, p.conditions))
        plugins.push_back(&p);
    sort_by_order(plugins);
    for (const ModPlugin* p : plugins) {
      if (mod_plugin_registered(p->id))
        plan_.plugins.push_back({p->id, id, p->feature});
      else
        plan_.errors.push_back(id + "/" + p->feature + ": trusted plugin is unavailable: " + p->id);
    }

    for (const ModResource& r : package.resources) {
      if (!enabled(package, selection, r.feature)) continue;
      const std::filesystem::path path = effective_resource_path(package, selection, r.feature, r.id);
      // An unset resource is an error only when it is required; an optional one is just left out.
      if (!path.empty())
        plan_.resources.push_back({id, r.feature, r.id, path});
      else if (r.required)
        plan_.errors.push_back(id + "/" + r.feature + ": required resource not selected: " + r.id);
    }
  }

  const ModCatalog& catalog_;
  const std::map<std::string, ModSelection>& selections_;
  const ModSelection empty_;
  std::map<std::string, const ModPackage*> active_;
  std::map<std::string, Visit> marks_;
  ModResolution plan_;
};

}  // namespace

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const {
  return Resolver(catalog, selections).run(game_id, exe_sha256, disc_sha256);
}

}  // namespace TarnwheelV4
