// The two mod pages of the Mods view (features, installed packages) and the
// plain rules under them: the search texts and matches, the feature list with
// its order and selection clamp, the picker pattern split, and the
// switch-everything operation with its undo. The pages keep no state: what
// lasts lives in the model (selection, search text, result line).
#pragma once

#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/theme/launcher_theme.h"

// One row of the features list, built afresh every frame.
struct ModFeatureListItem {
  int index;  // provider index of the feature
  VantleLauncherCModFeature feature;
};

// The list order: group, name, package id, feature id, byte-wise.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b);
// Turns every feature on or off; on a refusal undoes what it changed.
void set_all_mod_features(LauncherModel* model, bool enable);
// The packages page's search test.
bool mod_text_matches(const char* search, const VantleLauncherCModPackage& package);

namespace mod_pages {

// The text a feature search runs over: its texts joined by blanks, then the
// channel word for experimental and developer features.
std::string feature_search_text(const VantleLauncherCModFeature& f);
// The selected index after the clamp against n features.
int clamp_selection(int selected, int n);
// The listed rows in list order: failed fetches skipped, hidden features
// only while enabled, the search applied; n receives feature_count().
void build_feature_list(const VantleLauncherCModProvider* p, const char* search,
                        std::vector<ModFeatureListItem>& rows, int* n);
// The pieces between commas, empty ones dropped, nothing trimmed.
std::vector<std::string> split_patterns(const char* patterns);
// A resource is a folder when its format is exactly "directory" or "folder".
bool resource_is_folder(const char* format);
// The archive extension and description a provider offers, or the defaults.
std::string archive_extension(const VantleLauncherCModProvider* p);
std::string archive_description(const VantleLauncherCModProvider* p);
// The install button's work: the native picker for one archive, then the
// provider's install. title is shown as it is given.
void install_archive(LauncherModel* model, const char* title);

}  // namespace mod_pages
