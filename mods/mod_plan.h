// The mod plan: everything the player's selection does to one game image,
// as plan resolution produces it, plus the rules that build and check it
// (value encodings, conflict checks, the canonical text the fingerprint is
// taken of).
//
// A plan is a plain value. A successful one (`ok`) has no errors and no
// diagnostics, a 64-digit fingerprint, non-empty guards, whole-range
// replacements as long as their guard or sorted non-overlapping fields inside
// it, no two contributions that leave a byte in two states, at most one
// derived disc and one entry per plugin id. A failed one keeps only its
// diagnostics and errors. `packages` points into the catalog of the manager
// that resolved it and is valid until that catalog changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_packages.h"

namespace TarnwheelV4 {

struct ModResolution {
  struct Write {
    struct Field {
      uint64_t offset = 0;  // inside the guarded range
      ModBytes bytes;
      bool operator==(const Field&) const = default;
    };
    ModPatchTarget target = ModPatchTarget::main_exe;
    uint64_t address = 0;
    ModBytes expected;
    ModBytes replace;  // empty for a sparse write
    std::vector<Field> fields;
    std::string package;
    std::string feature;
    bool operator==(const Write&) const = default;
  };
  struct Overlay {
    ModPatchTarget target = ModPatchTarget::disc_raw;
    uint64_t offset = 0;
    ModBytes payload;
    std::string sha256;
    std::string expected_sha256;  // empty: the stock range is not checked
    std::string package;
    std::string feature;
    bool operator==(const Overlay&) const = default;
  };
  struct DerivedDisc {
    std::string kind;
    std::filesystem::path patch;
    std::string patch_sha256;
    uint64_t output_size = 0;
    std::string output_sha256;
    std::string package;
    bool operator==(const DerivedDisc&) const = default;
  };
  struct Plugin {
    std::string id;
    std::string package;
    std::string feature;
    bool operator==(const Plugin&) const = default;
  };
  struct Resource {
    std::string package;
    std::string feature;
    std::string id;
    std::filesystem::path path;
    bool operator==(const Resource&) const = default;
  };
  // A conflict: the later owner (`package`/`feature`) lost to the related one.
  struct Diagnostic {
    std::string message;
    std::string resource;
    std::string package;
    std::string feature;
    std::string related_package;
    std::string related_feature;
    bool operator==(const Diagnostic&) const = default;
  };

  bool ok = false;
  std::string fingerprint;
  std::vector<const ModPackage*> packages;
  std::vector<Write> writes;
  std::vector<Overlay> overlays;
  std::vector<DerivedDisc> derived_discs;
  std::vector<Plugin> plugins;
  std::vector<Resource> resources;
  std::vector<Diagnostic> diagnostics;
  std::vector<std::string> errors;
};

// What a built-in resolver may read of the whole plan being resolved.
struct ModBuiltinResolverContext {
  const std::map<std::string, const ModPackage*>& active;
  const std::map<std::string, ModSelection>& selections;
};

// Appends writes (and error texts) for one package; false on failure.
using ModBuiltinResolver =
    std::function<bool(const ModPackage& package, const ModSelection& selection,
                       const ModBuiltinResolverContext& context,
                       std::vector<ModResolution::Write>& writes, std::vector<std::string>& errors)>;

// "main_exe", "disc_raw" or "disc_user".
const char* mod_target_name(ModPatchTarget target);

// `value` little-endian in the encoding's width. False for a negative value
// or one above the encoding's maximum, and for mips_lui_ori_u32 (its bytes
// depend on the guarded instruction pair; `bytes` is still sized to 8). An
// unknown encoding takes only 0 and gives no bytes.
bool encode_unsigned_value(ModValueEncoding encoding, int64_t value, ModBytes& bytes);

// The patches of a declarative package that its selection enables, as
// writes in plan order; problems are appended to `errors`.
void build_package_writes(const ModPackage& package, const ModSelection& selection,
                          std::vector<ModResolution::Write>& writes,
                          std::vector<std::string>& errors);

// ---- Conflict checks.

// "<target>:0x<address>-0x<address+1>", lowercase hex.
std::string overlap_resource(ModPatchTarget target, uint64_t address);
// The bytes a write really changes: each field, or the whole replacement.
void for_each_owned_span(const ModResolution::Write& write,
                         const std::function<void(uint64_t address, const uint8_t* bytes,
                                                  size_t length)>& visit);
// Owned spans of two writes of the same target intersect.
bool writes_overlap(const ModResolution::Write& a, const ModResolution::Write& b);
// The first address where the owned spans of `accepted` and `next` meet and
// their guard or new bytes differ.
bool write_overlap_mismatch(const ModResolution::Write& accepted, const ModResolution::Write& next,
                            uint64_t& address);
// Drops every contribution that conflicts with an earlier one, reporting it
// in `errors` (and in `diagnostics` when two owners collide).
void check_plan_conflicts(ModResolution& plan);

// ---- Canonical text and fingerprint.

std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& source_disc);

}  // namespace TarnwheelV4
