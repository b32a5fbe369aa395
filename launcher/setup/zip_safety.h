// Name and link rules for unpacking ZIP archives that come from outside (a
// downloaded toolchain pack, a player's mod archive): whether an entry's name
// or a link entry's target can only ever name something inside the folder it
// is unpacked into. Pure functions of their text, no state and no messages:
// each unpacker maps the verdict to its own policy and wording.
//
// Both '/' and '\\' separate components, so a name written on another system
// is judged the way it would be unpacked there. A component of two dots is a
// parent step; "a..b" or "..." are plain names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Kinds from harmless to refused; a name that is several of them gets the
// one listed last among those its walk meets (a NUL, an absolute or a drive
// form is judged before the components are walked).
enum class ZipNameKind : uint8_t {
  plain,      // every component a real name: usable as it stands
  redundant,  // "." components or doubled separators, no ".."
  cancelled,  // ".." components that all cancel against names before them
  trailing,   // normalises to a name that ends in a separator ("a/", "a/.", "a/b/..")
  empty,      // no bytes, or nothing left after normalisation (".", "a/..")
  escapes,    // a ".." climbs above the folder ("../x", "a/../../x")
  absolute,   // begins with '/' or '\\'
  drive,      // an ASCII letter then ':' ("C:x", "z:")
  nul,        // holds a NUL byte, which would end the name the system opens
};

// Judges a name as it stands. A directory entry's one trailing separator is
// the caller's to set aside before asking.
ZipNameKind zip_name_kind(std::string_view name);

// Whether the kind names a place inside the folder (plain, redundant or
// cancelled). Callers that refuse every ".." component accept only plain and
// redundant.
bool zip_name_stays_inside(ZipNameKind kind);

// The name's normal form: components joined by '/', "." and empty components
// dropped, each ".." cancelled against the name before it. Meaningful for the
// kinds zip_name_stays_inside accepts.
std::string zip_name_normal(std::string_view name);

// Whether the external attributes of a central directory entry carry a Unix
// mode (their high 16 bits) of a symbolic link.
bool zip_attributes_are_link(uint32_t external_attributes);

// The Unix permission bits in the external attributes (their bits 16 to 27:
// permissions with setuid, setgid and sticky); 0 when none were stored.
uint32_t zip_attributes_permissions(uint32_t external_attributes);

// Whether a link unpacked at `entry_name` (a name that stays inside) whose
// content is `target` leads to a place inside the folder, judged lexically
// from the link's own folder: a relative target whose ".." steps never climb
// above the folder. An empty target, an absolute or drive target and a NUL
// are refused. Lexical only: a target that passes through another link can
// still leave, so an unpacker that follows links it unpacked must resolve
// them on disk as well.
bool zip_link_stays_inside(std::string_view entry_name, std::string_view target);
