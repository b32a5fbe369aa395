// The small pieces both mod pages draw with: the editor row of one feature
// option, the integer and text editors, the author line with its links, and
// the plain rules under them (number parsing and snapping, the author split,
// the failure rule, record termination, the data-safe widgets). UI thread
// only: the integer editors' states and the one text edit buffer are
// file-static and unguarded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

// The edit state of one integer editor, kept for the whole run under its
// ImGui id.
struct ModIntegerEditState {
  int64_t value = 0;        // the number shown and edited
  std::string source_text;  // the option value last loaded or committed
};

void draw_mod_feature_option(LauncherModel* model, const VantleLauncherCModFeature& feature,
                             const VantleLauncherCModOption& option);
// Both editors write the committed value text into value (size bytes) and
// answer true on the frame a new value was committed.
bool draw_mod_integer_option(const VantleLauncherCModOption& option, char* value, size_t size);
bool draw_mod_text_option(const VantleLauncherCModOption& option, char* value, size_t size);
// "by: " and the author text, link names turned into web links.
void draw_linkified_mod_author(const char* author, const VantleLauncherCModAuthorLink* links, int link_count,
                               const LauncherTheme& theme);

namespace mod_pages {

// Records copied from a provider may fill their texts to the last byte:
// these end every text inside its array.
void terminate(VantleLauncherCModPackage& r);
void terminate(VantleLauncherCModFeature& r);
void terminate(VantleLauncherCModOption& r);
void terminate(VantleLauncherCModChoice& r);
void terminate(VantleLauncherCModVersion& r);
void terminate(VantleLauncherCModResource& r);
void terminate(VantleLauncherCModDiagnostic& r);

// The failure rule: the result line becomes the provider's error text, or
// "The mod operation failed." when there is none.
void fail(LauncherModel* model);
// The provider's error text when it has a non-empty one, else null.
const char* provider_error(const VantleLauncherCModProvider* p);

// An option value text read as strtoll reads it: "" is 0; leftover
// characters or a number out of range give min.
int64_t parse_integer(const char* text, int64_t min);
// At most max, then at least min (min wins when it exceeds max).
int64_t limit_integer(int64_t value, int64_t min, int64_t max);
// limit_integer, then snapped down onto the grid of step from min; a step
// below 1 acts as 1.
int64_t commit_integer(int64_t value, int64_t min, int64_t max, int64_t step);

// One piece of the author line: plain text (link < 0) or the name of
// links[link].
struct AuthorPiece {
  std::string text;
  int link;
};
std::vector<AuthorPiece> author_pieces(const char* author, const VantleLauncherCModAuthorLink* links,
                                       int link_count);

// Whether needle occurs in haystack, both lowered byte by byte (ASCII letters
// only; other bytes compare as they are); an empty needle always does.
bool lower_contains(const std::string& haystack, const char* needle);

// The combo preview of a choice option: the label (or the value when the
// label is empty) of the first choice whose value is value; else value.
std::string choice_preview(const std::vector<VantleLauncherCModChoice>& choices, const char* value);

// Text for a picker or the screen with control characters removed.
std::string without_controls(const char* text);

// Widgets whose shown text is data: "##" and "%" in it are drawn as they
// stand, and the id comes from the caller's scope, never from the text.
bool data_checkbox(const char* id, const char* label, bool* value);
bool data_selectable(const char* id, const char* label, bool selected, float height);
bool data_begin_combo(const char* id, const char* preview, float width);
bool data_collapsing_header(const char* id, const char* label, bool force_open);

}  // namespace mod_pages
