// Mod option editors and author links, and the plain rules the mod pages
// share. State owned: the integer editors' edit states (one per ImGui id,
// never pruned) and the text editor's single edit buffer with its owner id.
// Invariant: the text buffer belongs to at most one field, the one being
// edited; every other text field shows its stored value.
#include "launcher/mods/mod_option_editors.h"
#include "launcher/theme/launcher_widgets.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>

#include <imgui.h>
#include <imgui_internal.h>

namespace {

// Label and editor share this column so rows line up. The packages page repeats 260 and 230 as
// literals for its choice rows, so a change here has to be made there too.
constexpr float kEditorX = 260.0f;
constexpr float kEditorWidth = 230.0f;

// Binding to an array reference lets the compiler supply N and rejects a plain pointer, whose size
// would be unknown. A text that fills its array loses its last byte to the terminator.
template <size_t N>
void end_text(char (&s)[N]) {
  s[N - 1] = '\0';
}

// Cuts to size - 1 characters and ends the result: "abcdef" into 4 bytes gives "abc". A null text
// writes an empty string. The source must not overlap out, because snprintf does not allow it.
void copy_text(char* out, size_t size, const char* text) {
  if (!out || !size) return;
  snprintf(out, size, "%s", text ? text : "");
}


// The editor's label as data, then the widget's place on the line.
void editor_label(const VantleLauncherCModOption& option) {
  ImGui::TextUnformatted(option.label);
  ImGui::SameLine(kEditorX);
  // The width holds for the next widget only, so the caller has to submit its editor straight
  // after this call.
  ImGui::SetNextItemWidth(kEditorWidth);
}

// Zero means that no text field is being edited.
ImGuiID text_owner = 0;
char* text_edit = nullptr;  // 128 bytes on first use

// References to the elements of an unordered_map survive later insertions, so an editor may hold
// its state by reference while other editors add theirs.
std::unordered_map<ImGuiID, ModIntegerEditState>& integer_edits() {
  // Function-static and heap-held: built on first use, gone at exit.
  static std::unordered_map<ImGuiID, ModIntegerEditState> edits;
  return edits;
}

}  // namespace

namespace mod_pages {

// A char array added to one of these records needs its own end_text here, since the pages read the
// fields as C strings. The link loop covers the whole array, whatever count the provider reported.
void terminate(VantleLauncherCModPackage& r) {
  end_text(r.id), end_text(r.version), end_text(r.name), end_text(r.author), end_text(r.description);
  end_text(r.license), end_text(r.source_name), end_text(r.source_url), end_text(r.diagnostic);
  for (auto& l : r.links) end_text(l.name), end_text(l.url);
}
void terminate(VantleLauncherCModFeature& r) {
  end_text(r.id), end_text(r.package_id), end_text(r.package_version), end_text(r.package_name);
  end_text(r.name), end_text(r.author), end_text(r.description), end_text(r.source_name);
  end_text(r.source_url), end_text(r.group), end_text(r.diagnostic);
  for (auto& l : r.links) end_text(l.name), end_text(l.url);
}
void terminate(VantleLauncherCModOption& r) {
  end_text(r.id), end_text(r.label), end_text(r.description), end_text(r.group), end_text(r.value);
  end_text(r.default_value);
}
void terminate(VantleLauncherCModChoice& r) { end_text(r.value), end_text(r.label); }
void terminate(VantleLauncherCModVersion& r) { end_text(r.version); }
void terminate(VantleLauncherCModResource& r) {
  end_text(r.id), end_text(r.label), end_text(r.description), end_text(r.path), end_text(r.status);
  end_text(r.file_patterns), end_text(r.file_description), end_text(r.format);
}
void terminate(VantleLauncherCModDiagnostic& r) {
  end_text(r.resource), end_text(r.message), end_text(r.related_package), end_text(r.related_feature);
}

const char* provider_error(const VantleLauncherCModProvider* p) {
  if (!p || !p->error) return nullptr;
  const char* e = p->error(p->ctx);
  return e && *e ? e : nullptr;
}

// Reads the provider's error text at the moment of the call, so call it directly after the
// operation that failed, before another provider call.
void fail(LauncherModel* model) {
  if (!model) return;
  const char* e = provider_error(model->mod_provider);
  copy_text(model->mod_status, sizeof model->mod_status, e ? e : "The mod operation failed.");
}

int64_t parse_integer(const char* text, int64_t min) {
  if (!text || !*text) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise turn a good number into min.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  // "12abc" stops at 'a' and gives min, and so does a text without digits, where end stays at the
  // start.
  if (errno == ERANGE || end == text || *end) return min;
  return v;
}

int64_t limit_integer(int64_t value, int64_t min, int64_t max) {
  if (value > max) value = max;
  if (value < min) value = min;
  return value;
}

// The grid starts at min, not at zero: value 17 with min 5 and step 5 is 12 above min, 12 % 5 = 2
// is taken off, and 15 results. Snapping down cannot pass min, and a max off the grid is not
// reachable: 0 to 10 by 4 ends at 8. Unsigned arithmetic keeps the distance from overflowing when
// min is very negative and value very large.
int64_t commit_integer(int64_t value, int64_t min, int64_t max, int64_t step) {
  value = limit_integer(value, min, max);
  const uint64_t s = step < 1 ? 1u : static_cast<uint64_t>(step);
  // value >= min here, so the unsigned difference is the true distance.
  const uint64_t off = (static_cast<uint64_t>(value) - static_cast<uint64_t>(min)) % s;
  return static_cast<int64_t>(static_cast<uint64_t>(value) - off);
}

// Scans from the left, each round taking the link name that occurs earliest from pos on. With
// links Blue and Red, "Red & Blue" becomes "Red" (link 1), " & " (plain) and "Blue" (link 0).
// Joined in order, the pieces give back the author text. Matching is case sensitive and ignores
// word boundaries.
std::vector<AuthorPiece> author_pieces(const char* author, const VantleLauncherCModAuthorLink* links,
                                       int link_count) {
  std::vector<AuthorPiece> out;
  if (!author || !*author) return out;
  const std::string text(author);
  if (link_count < 1 || !links) {
    out.push_back({text, -1});
    return out;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t best = std::string::npos;
    int which = -1;
    for (int i = 0; i < link_count; ++i) {
      const VantleLauncherCModAuthorLink& l = links[i];
      const size_t name_len = strnlen(l.name, sizeof l.name);
      // An empty name would match at pos with length zero and the outer loop would not advance. A
      // link without a URL is passed over, so its name stays plain text.
      if (!name_len || !l.url[0]) continue;
      const size_t at = text.find(std::string(l.name, name_len), pos);
      // Strictly earlier only: on a tie the link listed first stays.
      if (at != std::string::npos && (best == std::string::npos || at < best)) best = at, which = i;
    }
    // No name occurs in the rest, so the remainder goes out as one plain piece.
    if (which < 0) {
      out.push_back({text.substr(pos), -1});
      break;
    }
    if (best > pos) out.push_back({text.substr(pos, best - pos), -1});
    const size_t name_len = strnlen(links[which].name, sizeof links[which].name);
    out.push_back({text.substr(best, name_len), which});
    pos = best + name_len;
  }
  return out;
}

std::string choice_preview(const std::vector<VantleLauncherCModChoice>& choices, const char* value) {
  for (const VantleLauncherCModChoice& c : choices)
    if (strcmp(c.value, value) == 0) return c.label[0] ? c.label : c.value;
  return value;
}

// Works on copies, so neither argument is changed.
bool lower_contains(const std::string& haystack, const char* needle) {
  if (!needle || !*needle) return true;
  std::string h = haystack, n = needle;
  // ASCII letters only, whatever locale the process runs in.
  auto fold = [](std::string& s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  };
  fold(h), fold(n);
  return h.find(n) != std::string::npos;
}

// Bytes are tested as unsigned, so those from 0x80 up, and with them UTF-8 text, are kept.
// Controls are dropped without a space in their place: "a\tb" becomes "ab".
std::string without_controls(const char* text) {
  std::string out;
  if (!text) return out;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
    if (*c >= 0x20 && *c != 0x7f) out.push_back(static_cast<char>(*c));
  return out;
}

bool data_checkbox(const char* id, const char* label, bool* value) {
  const bool changed = ImGui::Checkbox(id, value);
  // With a label, the text becomes ImGui's last item, so item queries made after this call refer
  // to the label and not to the box.
  if (label && *label) {
    ImGui::SameLine();
    ImGui::TextUnformatted(label);
  }
  return changed;
}

bool data_selectable(const char* id, const char* label, bool selected, float height) {
  const char* text = label ? label : "";
  // The height asked for is a minimum; a label with several lines makes the row taller. Passing
  // false counts the characters after "##" in the measurement, as they are drawn too.
  const float h = std::max(height, ImGui::CalcTextSize(text, nullptr, false).y);
  const bool clicked = ImGui::Selectable(id, selected, 0, ImVec2(0.0f, h));
  const ImVec2 min = ImGui::GetItemRectMin();
  // Drawing through the draw list adds no item, so the selectable stays the last item and callers
  // can still use SetItemDefaultFocus on it.
  ImGui::GetWindowDrawList()->AddText(min, ImGui::GetColorU32(ImGuiCol_Text), text);
  return clicked;
}

// As with BeginCombo itself, the caller must call ImGui::EndCombo when this returns true, and only
// then.
bool data_begin_combo(const char* id, const char* preview, float width) {
  ImGui::SetNextItemWidth(width);
  // Taken before BeginCombo, which moves the cursor and, when the list is open, makes the popup
  // the current window.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool open = ImGui::BeginCombo(id, "");
  // The preview is drawn here rather than by the combo, which would read
  // "##" in it as the start of an id.
  const ImGuiStyle& st = ImGui::GetStyle();
  // The arrow button is a square as wide as the frame is high: with width 230 and a frame height
  // of 20, the preview is clipped at 210.
  const float arrow = ImGui::GetFrameHeight();
  const ImVec2 a(pos.x + st.FramePadding.x, pos.y + st.FramePadding.y);
  const ImVec4 clip(pos.x, pos.y, pos.x + std::max(0.0f, width - arrow), pos.y + ImGui::GetFrameHeight());
  ImGui::GetWindowDrawList()->AddText(nullptr, 0.0f, a, ImGui::GetColorU32(ImGuiCol_Text), preview ? preview : "",
                                      nullptr, 0.0f, &clip);
  return open;
}

bool data_collapsing_header(const char* id, const char* label, bool force_open) {
  // Set again on each frame while force_open holds, so a click cannot keep the header closed
  // during that time.
  if (force_open) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
  const bool open = ImGui::CollapsingHeader(id, ImGuiTreeNodeFlags_DefaultOpen);
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  // Leaves room for the arrow: a font size of 13 and a padding of 4 put the text 13 + 12 = 25
  // pixels from the left edge.
  const ImVec2 at(min.x + ImGui::GetFontSize() + st.FramePadding.x * 3.0f, min.y + st.FramePadding.y);
  const ImVec4 clip(min.x, min.y, max.x, max.y);
  ImGui::GetWindowDrawList()->AddText(nullptr, 0.0f, at, ImGui::GetColorU32(ImGuiCol_Text), label ? label : "",
                                      nullptr, 0.0f, &clip);
  return open;
}

}  // namespace mod_pages

// The number being typed lives in the edit state, not in the option, because the option arrives
// anew on each call. The state is reloaded when the option's text differs from the one last loaded
// or committed.
bool draw_mod_integer_option(const VantleLauncherCModOption& option, char* value, size_t size) {
  using namespace mod_pages;
  editor_label(option);
  const int64_t parsed = parse_integer(option.value, option.min);
  // The id text is the same for each option, so the caller's PushID scope is what keeps two
  // editors from sharing one state.
  ModIntegerEditState& st = integer_edits()[ImGui::GetID("##integer")];
  if (st.source_text != option.value) {
    st.value = limit_integer(parsed, option.min, option.max);
    st.source_text = option.value;
  }
  const int64_t step = option.step < 1 ? 1 : option.step;
  const bool changed = ImGui::InputScalar("##integer", ImGuiDataType_S64, &st.value, &step, nullptr, nullptr);
  // Typing commits when the field is left after an edit; the second test takes a change made while
  // the widget is not active. Committing on each keystroke would break typing: with min 10, the
  // "1" of "15" would turn into 10 at once.
  const bool commit = ImGui::IsItemDeactivatedAfterEdit() || (changed && !ImGui::IsItemActive());
  if (!commit) return false;
  st.value = commit_integer(st.value, option.min, option.max, option.step);
  char text[32];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(st.value));
  copy_text(value, size, text);
  // Remembers what was handed out. If the option still carries its old text on the next call, the
  // two differ and the editor goes back to the stored value.
  st.source_text = text;
  return true;
}

// All text fields share one buffer. A field without ownership refills it from its stored value
// just before drawing, so on the frame it is activated the edit starts from that value; from then
// on the refill is skipped and the typing survives.
bool draw_mod_text_option(const VantleLauncherCModOption& option, char* value, size_t size) {
  constexpr size_t kEdit = 128;
  if (!text_edit) text_edit = static_cast<char*>(calloc(1, kEdit));
  if (!text_edit) return false;
  editor_label(option);
  const ImGuiID id = ImGui::GetID("##text");
  if (id != text_owner) copy_text(text_edit, kEdit, option.value);
  ImGui::InputText("##text", text_edit, kEdit);
  if (ImGui::IsItemActivated()) text_owner = id;
  const bool deactivated = ImGui::IsItemDeactivated();
  const bool edited = ImGui::IsItemDeactivatedAfterEdit();
  if (edited) copy_text(value, size, text_edit);
  // Released even when nothing was edited, so the field shows its stored value again. The owner
  // check keeps a field that ends late from taking the buffer away from the one activated since.
  if (deactivated && text_owner == id) text_owner = 0;
  return edited;
}

// Type 0 is a checkbox, 1 a choice list, 3 a text, and other types get the integer editor. The
// editors change only the local copy in value; the provider hears of it once, after the widget, on
// a frame that reports a change.
void draw_mod_feature_option(LauncherModel* model, const VantleLauncherCModFeature& feature,
                             const VantleLauncherCModOption& option) {
  using namespace mod_pages;
  if (!model || !model->mod_provider) return;
  const VantleLauncherCModProvider* p = model->mod_provider;
  ImGui::PushID(option.id);
  char value[128];
  copy_text(value, sizeof value, option.value);
  const bool disabled = option.disabled != 0;
  if (disabled) ImGui::BeginDisabled(true);
  bool changed = false;
  if (option.type == 0) {
    bool on = strcmp(value, "true") == 0;
    if (data_checkbox("##bool", option.label, &on)) {
      copy_text(value, sizeof value, on ? "true" : "false");
      changed = true;
    }
  } else if (option.type == 1) {
    ImGui::TextUnformatted(option.label);
    ImGui::SameLine(kEditorX);
    std::vector<VantleLauncherCModChoice> choices;
    if (p->feature_choice_get) {
      for (int i = 0; i < option.choice_count; ++i) {
        VantleLauncherCModChoice c;
        memset(&c, 0, sizeof c);
        // A choice the provider refuses is left out, so positions in the vector may differ from
        // the provider's indices. Later steps therefore identify a choice by its value.
        if (!p->feature_choice_get(p->ctx, feature.package_id, feature.id, option.id, i, &c)) continue;
        terminate(c);
        choices.push_back(c);
      }
    }
    const std::string preview = choice_preview(choices, value);
    if (data_begin_combo("##choice", preview.c_str(), kEditorWidth)) {
      for (size_t i = 0; i < choices.size(); ++i) {
        const bool marked = strcmp(choices[i].value, value) == 0;
        ImGui::PushID(static_cast<int>(i));
        if (data_selectable("##c", choices[i].label, marked, 0.0f)) {
          copy_text(value, sizeof value, choices[i].value);
          changed = true;
        }
        if (marked) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  } else if (option.type == 3) {
    changed = draw_mod_text_option(option, value, sizeof value);
  } else {
    changed = draw_mod_integer_option(option, value, sizeof value);
  }
  // Disabled items normally do not count as hovered; the flag lets a greyed-out option still
  // explain itself.
  if (option.description[0] && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", option.description);
  if (disabled) ImGui::EndDisabled();
  if (!disabled && changed && p->feature_set_option &&
      !p->feature_set_option(p->ctx, feature.package_id, feature.id, option.id, value))
    fail(model);
  ImGui::PopID();
}

void draw_linkified_mod_author(const char* author, const VantleLauncherCModAuthorLink* links, int link_count,
                               const LauncherTheme& theme) {
  using namespace mod_pages;
  if (!author || !*author) return;
  launcher_text_in(theme.text_muted, "by: ");
  const std::vector<AuthorPiece> pieces = author_pieces(author, links, link_count);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Zero spacing makes the pieces read as one unbroken line.
    ImGui::SameLine(0.0f, 0.0f);
    if (pieces[i].link < 0) {
      launcher_text_in(theme.text_muted, pieces[i].text.c_str());
      continue;
    }
    // A name that occurs twice gives two links with the same text; the piece index keeps their ids
    // apart.
    ImGui::PushID(static_cast<int>(i));
    launcher_web_link(pieces[i].text.c_str(), links[pieces[i].link].url);
    ImGui::PopID();
  }
}
