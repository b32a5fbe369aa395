// The rules that turn a package's patches into plan writes, check a collected
// plan for conflicting contributions, and write its canonical text. Pure
// functions of their arguments; no state.
#include "mods/mod_plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "mods/mod_feature_rules.h"

namespace TarnwheelV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

// The trailing return covers values outside the enum; encode_unsigned_value filters those out
// through known_encoding before it asks for a limit.
uint64_t encoding_limit(ModValueEncoding encoding) {
  switch (encoding) {
    case ModValueEncoding::u8: return 0xFF;
    case ModValueEncoding::u16le: return 0xFFFF;
    case ModValueEncoding::u32le:
    case ModValueEncoding::mips_lui_ori_u32: return 0xFFFFFFFF;
  }
  return 0;
}

// The lui/ori width is 8 because the value is spread over two 4-byte instructions, although only
// four of those bytes carry it.
size_t encoding_width(ModValueEncoding encoding) {
  switch (encoding) {
    case ModValueEncoding::u8: return 1;
    case ModValueEncoding::u16le: return 2;
    case ModValueEncoding::u32le: return 4;
    case ModValueEncoding::mips_lui_ori_u32: return 8;
  }
  return 0;
}

// Works on the raw number, so an enumerator numbered outside 0 to 3 would count as unknown even if
// the two switches above handled it.
bool known_encoding(ModValueEncoding encoding) {
  const auto v = static_cast<int32_t>(encoding);
  return v >= 0 && v <= 3;
}

// The option's value plus `addend`, when the value is a canonical integer and
// the sum does not overflow.
bool option_sum(const std::string& text, int64_t addend, int64_t& sum) {
  int64_t value = 0;
  if (!parse_canonical_int64(text, value)) return false;
  // The limit is moved to the addend's side so the test itself cannot overflow. With addend 5, the
  // largest accepted value is max - 5. The next line mirrors this for negative addends, and `sum`
  // is written only after both tests pass.
  if (addend > 0 && value > std::numeric_limits<int64_t>::max() - addend) return false;
  if (addend < 0 && value < std::numeric_limits<int64_t>::min() - addend) return false;
  sum = value + addend;
  return true;
}

// An operator outside the enum falls through to false, which leaves the patch unselected.
bool integer_predicate_holds(int64_t value, ModIntegerPredicateOp op, int64_t constant) {
  switch (op) {
    case ModIntegerPredicateOp::eq: return value == constant;
    case ModIntegerPredicateOp::ne: return value != constant;
    case ModIntegerPredicateOp::lt: return value < constant;
    case ModIntegerPredicateOp::le: return value <= constant;
    case ModIntegerPredicateOp::gt: return value > constant;
    case ModIntegerPredicateOp::ge: return value >= constant;
  }
  return false;
}

bool patch_selected(const ModPackage& package, const ModSelection& selection,
                    const ModPatch& patch) {
  const ModFeature* feature = find_feature(package, patch.feature);
  // The null test must come first, since the feature is dereferenced right after it. A patch that
  // names an unknown feature is skipped without an error.
  if (!feature || !is_feature_enabled(package, selection, *feature)) return false;
  if (!conditions_match(package, selection, patch.feature, patch.conditions)) return false;
  // The integer condition is an extra test on top of the ordinary ones. Option text that is not a
  // canonical integer just deselects the patch here, whereas the same text feeding a replacement
  // value is reported as an error.
  if (patch.has_when_integer) {
    int64_t value = 0;
    if (!parse_canonical_int64(
            effective_option_value(package, selection, patch.feature, patch.when_integer_option),
            value))
      return false;
    if (!integer_predicate_holds(value, patch.when_integer_op, patch.when_integer_value))
      return false;
  }
  return true;
}

// Whether `bytes` equal the guard at `offset` (false when they reach past it).
bool same_as_guard(const ModBytes& guard, uint64_t offset, const ModBytes& bytes) {
  // Compares by subtraction so that a huge offset cannot wrap; the first test keeps the
  // subtraction from going below zero. For an 8-byte guard, 4 bytes at offset 6 have only 2 left
  // and give false.
  if (offset > guard.size() || guard.size() - offset < bytes.size()) return false;
  return std::equal(bytes.begin(), bytes.end(), guard.begin() + static_cast<ptrdiff_t>(offset));
}

// A sparse patch's write; false (with a message) when a field cannot be
// encoded. An empty field list means the patch changes nothing.
bool sparse_fields(const ModPackage& package, const ModSelection& selection, const ModPatch& patch,
                   std::vector<Write::Field>& out, std::string& error) {
  // Drops bytes that would leave the guard as it is, so the write owns only what it changes. A
  // field reaching past the guard does not count as equal; it is kept here and valid_write refuses
  // it later.
  auto keep = [&](uint64_t offset, ModBytes bytes) {
    if (bytes.empty() || same_as_guard(patch.expected, offset, bytes)) return;
    out.push_back({offset, std::move(bytes)});
  };
  for (const ModPatchField& field : patch.fields) {
    // Literal bytes win over the option: when `replace` is set, the field's option, addend and
    // encoding are not read.
    if (!field.replace.empty()) {
      keep(field.offset, field.replace);
      continue;
    }
    const std::string text = effective_option_value(package, selection, patch.feature, field.option);
    int64_t sum = 0;
    bool encoded = option_sum(text, field.addend, sum);
    // The lui/ori pair is handled here because encode_unsigned_value refuses it. A sum outside 32
    // bits clears `encoded` and falls through to the error below.
    if (encoded && field.encoding == ModValueEncoding::mips_lui_ori_u32) {
      encoded = sum >= 0 && static_cast<uint64_t>(sum) <= 0xFFFFFFFFu;
      if (encoded) {
        const auto v = static_cast<uint32_t>(sum);
        // Each instruction is a little-endian word with its immediate in the first two bytes. For
        // 0x80123456 the lui at the offset gets 12 80 and the ori four bytes on gets 56 34. Since
        // ori zero-extends, the upper half needs no carry correction. Each half is kept or dropped
        // on its own, so the write may own just one of them.
        keep(field.offset, {uint8_t(v >> 16), uint8_t(v >> 24)});
        keep(field.offset + 4, {uint8_t(v), uint8_t(v >> 8)});
        continue;
      }
    }
    ModBytes bytes;
    // An unknown encoding with a sum of 0 succeeds with no bytes, and `keep` then ignores the
    // field.
    if (encoded) encoded = encode_unsigned_value(field.encoding, sum, bytes);
    if (!encoded) {
      error = package.id + "/" + patch.feature + ": could not encode sparse field option " +
              field.option;
      return false;
    }
    keep(field.offset, std::move(bytes));
  }
  // valid_write walks the fields once and needs ascending offsets, while a package may list them
  // in another order. Sorting does not merge anything: overlapping fields are still refused there.
  std::stable_sort(out.begin(), out.end(),
                   [](const Write::Field& a, const Write::Field& b) { return a.offset < b.offset; });
  return true;
}

// A replace_from patch's replacement; false (with a message) when the value
// cannot be encoded into the guard.
bool computed_replacement(const ModPackage& package, const ModPatch& patch, const std::string& text, ModBytes& replace,
                          std::string& error) {
  // The message is set before anything can fail, so each early return can be a plain false. It
  // stays set on success too, so the caller may read it only after false.
  error = package.id + "/" + patch.feature + ": could not encode replace_from option " +
          patch.replace_from_option;
  int64_t sum = 0;
  if (!option_sum(text, patch.replace_from_addend, sum)) return false;
  // Starting from a copy of the guard keeps the bytes around the value and gives the replacement
  // the length that valid_write demands.
  replace = patch.expected;
  if (patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32) {
    // The highest byte written below is index 5, hence at least 6 bytes. The pair is taken to
    // start at the guard's first byte; replace_from_offset is not used for this encoding. Bytes 2
    // and 3, the rest of the lui, keep their guard values.
    if (sum < 0 || static_cast<uint64_t>(sum) > 0xFFFFFFFFu || replace.size() < 6) return false;
    const auto v = static_cast<uint32_t>(sum);
    replace[0] = uint8_t(v >> 16);
    replace[1] = uint8_t(v >> 24);
    replace[4] = uint8_t(v);
    replace[5] = uint8_t(v >> 8);
    return true;
  }
  ModBytes bytes;
  if (!encode_unsigned_value(patch.replace_from_encoding, sum, bytes)) return false;
  const uint64_t at = patch.replace_from_offset;
  // The encoded value must fit wholly inside the guard. A u16le value in a 4-byte guard may start
  // at 2 but not at 3, where one byte is left.
  if (at > replace.size() || replace.size() - at < bytes.size()) return false;
  std::copy(bytes.begin(), bytes.end(), replace.begin() + static_cast<ptrdiff_t>(at));
  return true;
}

std::string hex_number(uint64_t value) {
  // A 64-bit value takes at most 16 hex digits plus the terminator, so 20 characters are enough.
  // The result has no prefix or padding.
  char text[20];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

// Ranges are half-open and an empty one meets nothing. Ranges that only touch do not meet: 4 bytes
// at 10 end at 14, where the next may begin.
bool ranges_meet(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  return a_len && b_len && a < b + b_len && b < a + a_len;
}

// The form check that the conflict code relies on: once it passes, address sums within the guard
// do not wrap and each owned byte has a guard byte at the same address.
bool valid_write(const Write& w) {
  const uint64_t length = w.expected.size();
  if (length == 0 || w.address + length < w.address) return false;
  if (w.fields.empty()) return w.replace.size() == length;
  // A write is either whole-range or sparse; carrying both a replacement and fields is refused.
  if (!w.replace.empty()) return false;
  uint64_t end = 0;
  for (const Write::Field& f : w.fields) {
    if (f.bytes.empty() || f.offset > length || length - f.offset < f.bytes.size()) return false;
    // `end` is where the previous field stopped, so this rejects unsorted and overlapping fields
    // in one test. After 2 bytes at offset 0, a field at 2 passes and one at 1 fails.
    if (f.offset < end) return false;
    end = f.offset + f.bytes.size();
  }
  return true;
}

// The lowest address where two guards disagree over their overlap.
bool guard_mismatch(const Write& a, const Write& b, uint64_t& address) {
  // Looks at the whole guards, including bytes that neither write changes. When they are disjoint,
  // `lo` is not below `hi` and the loop does not run. Targets are not compared, so the caller must
  // have matched them.
  const uint64_t lo = std::max(a.address, b.address);
  const uint64_t hi = std::min(a.address + a.expected.size(), b.address + b.expected.size());
  for (uint64_t x = lo; x < hi; ++x) {
    if (a.expected[x - a.address] != b.expected[x - b.address]) {
      address = x;
      return true;
    }
  }
  return false;
}

// The first address of the overlap of two byte runs where they differ.
bool run_mismatch(uint64_t a, const uint8_t* a_bytes, size_t a_len, uint64_t b,
                  const uint8_t* b_bytes, size_t b_len, uint64_t& address) {
  // `x - a` and `x - b` below index the two runs directly, so the overlap has to be real before
  // the loop starts.
  if (!ranges_meet(a, a_len, b, b_len)) return false;
  const uint64_t lo = std::max(a, b), hi = std::min(a + a_len, b + b_len);
  for (uint64_t x = lo; x < hi; ++x) {
    if (a_bytes[x - a] != b_bytes[x - b]) {
      address = x;
      return true;
    }
  }
  return false;
}

// Records one conflict in both lists with the same message. The verb brings its own spaces, giving
// for example "p2/f collides at main_exe:0x10-0x11 with p1/g". The first owner is the one being
// dropped.
void add_diagnostic(ModResolution& plan, const std::string& package, const std::string& feature,
                    const std::string& verb, const std::string& resource,
                    const std::string& related_package, const std::string& related_feature) {
  ModResolution::Diagnostic d;
  d.message = package + "/" + feature + verb + resource + " with " + related_package + "/" +
              related_feature;
  d.resource = resource;
  d.package = package;
  d.feature = feature;
  d.related_package = related_package;
  d.related_feature = related_feature;
  plan.errors.push_back(d.message);
  plan.diagnostics.push_back(std::move(d));
}

// An overlay's first byte that differs from what an accepted write sets.
bool overlay_write_mismatch(const Overlay& o, const Write& w, uint64_t& address) {
  const uint8_t* payload = o.payload.data();
  if (w.fields.empty())
    return run_mismatch(w.address, w.replace.data(), w.replace.size(), o.offset, payload,
                        o.payload.size(), address);
  // Only bytes the write sets are compared. An overlay may cover bytes that a sparse write guards
  // but does not own without being reported.
  for (const Write::Field& f : w.fields)
    if (run_mismatch(w.address + f.offset, f.bytes.data(), f.bytes.size(), o.offset, payload,
                     o.payload.size(), address))
      return true;
  return false;
}

}  // namespace

// These names go into conflict labels and the canonical text, so renaming one changes that text
// for the same plan.
const char* mod_target_name(ModPatchTarget target) {
  switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    case ModPatchTarget::disc_user: return "disc_user";
  }
  return "unknown";
}

bool encode_unsigned_value(ModValueEncoding encoding, int64_t value, ModBytes& bytes) {
  if (value < 0) return false;
  if (!known_encoding(encoding)) {
    if (value != 0) return false;
    bytes.clear();
    return true;
  }
  const auto v = static_cast<uint64_t>(value);
  if (v > encoding_limit(encoding)) return false;
  bytes.assign(encoding_width(encoding), 0);
  // Refused only after the resize, so `bytes` holds eight zeros on this failure. sparse_fields and
  // computed_replacement place the immediates themselves.
  if (encoding == ModValueEncoding::mips_lui_ori_u32) return false;
  // Lowest byte first: 0x1234 as u16le gives 34 12.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return true;
}

void build_package_writes(const ModPackage& package, const ModSelection& selection,
                          std::vector<Write>& writes, std::vector<std::string>& errors) {
  std::vector<const ModPatch*> selected;
  for (const ModPatch& patch : package.patches)
    if (patch_selected(package, selection, patch)) selected.push_back(&patch);
  // Writes leave in this sequence, and check_plan_conflicts lets the earlier one win. The stable
  // sort keeps patches of equal order as the package lists them.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const ModPatch* a, const ModPatch* b) { return a->order < b->order; });
  for (const ModPatch* patch : selected) {
    Write w;
    w.target = patch->target;
    w.address = patch->offset;
    w.expected = patch->expected;
    w.package = package.id;
    w.feature = patch->feature;
    std::string error;
    if (!patch->fields.empty()) {
      if (!sparse_fields(package, selection, *patch, w.fields, error)) {
        // A failed patch is reported and skipped while the rest go on, so one call can gather
        // several errors. The half-filled write is discarded.
        errors.push_back(error);
        continue;
      }
      // Needed beyond saving work: with no fields and no replacement, the write would be read as a
      // whole-range one and fail valid_write.
      if (w.fields.empty()) continue;
    } else if (!patch->replace_from_option.empty()) {
      const std::string text =
          effective_option_value(package, selection, patch->feature, patch->replace_from_option);
      const ModOption* option = find_option(package, patch->feature, patch->replace_from_option);
      const bool omit = patch->replace_from_omit_when_default;
      // Compares the option's text, not the resulting bytes, so an option left at its default
      // claims nothing in the plan.
      if (omit && option && text == option->default_value) continue;
      if (!computed_replacement(package, *patch, text, w.replace, error)) {
        errors.push_back(error);
        continue;
      }
      // Without the omit flag, an unchanged result is no write. With it, a non-default value that
      // happens to yield the guard's bytes is still written, so it claims those bytes and can
      // collide with another patch.
      if (w.replace == w.expected && !omit) continue;
    } else {
      // A fixed replacement is passed on unexamined, even if it equals the guard; valid_write
      // checks its length later.
      w.replace = patch->replace;
    }
    writes.push_back(std::move(w));
  }
}

// Names a single byte with an exclusive end: address 0x1f in the executable gives
// "main_exe:0x1f-0x20".
std::string overlap_resource(ModPatchTarget target, uint64_t address) {
  return std::string(mod_target_name(target)) + ":0x" + hex_number(address) + "-0x" +
         hex_number(address + 1);
}

// Spans are reported at absolute addresses, with field offsets already added. The byte pointers
// point into `write` and hold only while it is unchanged.
void for_each_owned_span(const Write& write,
                         const std::function<void(uint64_t, const uint8_t*, size_t)>& visit) {
  if (write.fields.empty()) {
    visit(write.address, write.replace.data(), write.replace.size());
    return;
  }
  for (const Write::Field& f : write.fields)
    visit(write.address + f.offset, f.bytes.data(), f.bytes.size());
}

// Guards may overlap while the owned bytes do not. Fields of 2 bytes at 0x100 and 0x104 do not
// meet a 2-byte write at 0x102.
bool writes_overlap(const Write& a, const Write& b) {
  if (a.target != b.target) return false;
  bool meet = false;
  for_each_owned_span(a, [&](uint64_t at, const uint8_t*, size_t len) {
    for_each_owned_span(b, [&](uint64_t bt, const uint8_t*, size_t blen) {
      meet = meet || ranges_meet(at, len, bt, blen);
    });
  });
  return meet;
}

// Both writes must have the same target and pass valid_write: the target is not compared, and the
// guards are indexed by owned addresses. With sorted fields, the address returned is the lowest
// one.
bool write_overlap_mismatch(const Write& accepted, const Write& next, uint64_t& address) {
  bool found = false;
  for_each_owned_span(accepted, [&](uint64_t at, const uint8_t* bytes, size_t len) {
    // The visitor cannot stop the walk, so `found` turns the remaining visits into no-ops and
    // protects the address already stored.
    if (found) return;
    for_each_owned_span(next, [&](uint64_t bt, const uint8_t* bbytes, size_t blen) {
      if (found || !ranges_meet(at, len, bt, blen)) return;
      const uint64_t lo = std::max(at, bt), hi = std::min(at + len, bt + blen);
      for (uint64_t x = lo; x < hi && !found; ++x) {
        // Guards are indexed from the write's address, new bytes from the start of their span.
        // check_plan_conflicts has already compared the guards when it calls this, so there only
        // the new bytes can differ.
        const bool guard_differs = accepted.expected[x - accepted.address] !=
                                   next.expected[x - next.address];
        if (guard_differs || bytes[x - at] != bbytes[x - bt]) {
          address = x;
          found = true;
        }
      }
    });
  });
  return found;
}

// Each list is rebuilt in order, with entries moved into a kept list after comparison with those
// already there. The first contribution therefore wins, and the order of the incoming lists
// decides who is dropped.
void check_plan_conflicts(ModResolution& plan) {
  // No provider is preferred: the error names them all and the list is left as it was.
  if (plan.derived_discs.size() > 1) {
    std::string names;
    for (const ModResolution::DerivedDisc& d : plan.derived_discs)
      names += (names.empty() ? "" : ", ") + d.package;
    plan.errors.push_back("more than one derived-disc provider is active: " + names);
  }

  std::vector<ModResolution::Plugin> plugins;
  std::map<std::string, size_t> plugin_index;
  for (ModResolution::Plugin& p : plan.plugins) {
    const auto it = plugin_index.find(p.id);
    if (it == plugin_index.end()) {
      // The id is indexed before the plugin is moved from, and the current size is the position it
      // is about to take. Positions are stored because the vector may reallocate as it grows.
      plugin_index.emplace(p.id, plugins.size());
      plugins.push_back(std::move(p));
      continue;
    }
    const ModResolution::Plugin& kept = plugins[it->second];
    // The same plugin from the same package and feature is a harmless repeat and is dropped
    // without a message.
    if (kept.package == p.package && kept.feature == p.feature) continue;
    add_diagnostic(plan, p.package, p.feature, " collides at ", "plugin:" + p.id, kept.package,
                   kept.feature);
  }
  plan.plugins = std::move(plugins);

  // Accepted guard ranges side by side, so the quadratic walk rejects
  // disjoint pairs without touching the writes. Owned spans lie inside the
  // guard of a valid write, so disjoint guards never conflict.
  struct Span {
    ModPatchTarget target;
    uint64_t start, end;
  };
  std::vector<Write> writes;
  std::vector<Span> spans;
  for (Write& w : plan.writes) {
    // Must run before the end address is computed and before any comparison, since both depend on
    // a guard that does not wrap and fields that lie inside it.
    if (!valid_write(w)) {
      plan.errors.push_back(w.package + "/" + w.feature + ": resolver emitted invalid write");
      continue;
    }
    const uint64_t start = w.address, end = w.address + w.expected.size();
    bool dropped = false;
    for (size_t i = 0; i < writes.size() && !dropped; ++i) {
      // `spans[i]` describes `writes[i]`, so the two vectors must grow together. The overlay loop
      // below relies on the same pairing.
      const Span& s = spans[i];
      if (s.target != w.target || s.end <= start || end <= s.start) continue;
      const Write& a = writes[i];
      // Owners are left out of the comparison: an identical write from another package is dropped
      // silently and the first owner stays in the plan.
      if (a.address == w.address && a.expected == w.expected && a.replace == w.replace &&
          a.fields == w.fields) {
        dropped = true;
        continue;
      }
      uint64_t x = 0;
      // Two guards that expect different bytes at one address cannot both match the same image, so
      // this counts as a conflict even where neither write changes that byte.
      if (guard_mismatch(a, w, x)) {
        add_diagnostic(plan, w.package, w.feature, " has an incompatible guard at ",
                       overlap_resource(w.target, x), a.package, a.feature);
        dropped = true;
      } else if (write_overlap_mismatch(a, w, x)) {
        add_diagnostic(plan, w.package, w.feature, " collides at ", overlap_resource(w.target, x),
                       a.package, a.feature);
        dropped = true;
      }
    }
    if (dropped) continue;
    spans.push_back({w.target, start, end});
    writes.push_back(std::move(w));
  }
  plan.writes = std::move(writes);

  // Overlays come after the writes are settled, so they are compared only with accepted writes,
  // and a write takes precedence over an overlay.
  std::vector<Overlay> overlays;
  for (Overlay& o : plan.overlays) {
    const uint64_t start = o.offset, end = o.offset + o.payload.size();
    bool dropped = false;
    for (size_t i = 0; i < plan.writes.size() && !dropped; ++i) {
      const Span& s = spans[i];
      // The span is the write's whole guard, so this is only a quick filter; the owned bytes are
      // compared next.
      if (s.target != o.target || s.end <= start || end <= s.start) continue;
      uint64_t x = 0;
      if (overlay_write_mismatch(o, plan.writes[i], x)) {
        add_diagnostic(plan, o.package, o.feature, " collides at ", overlap_resource(o.target, x),
                       plan.writes[i].package, plan.writes[i].feature);
        dropped = true;
      }
    }
    for (size_t i = 0; i < overlays.size() && !dropped; ++i) {
      const Overlay& a = overlays[i];
      if (a.target != o.target ||
          !ranges_meet(a.offset, a.payload.size(), o.offset, o.payload.size()))
        continue;
      // A full repeat is dropped silently. If only the expected hash differs, the payload
      // comparison below finds no difference and both overlays stay.
      if (a.offset == o.offset && a.payload == o.payload && a.expected_sha256 == o.expected_sha256) {
        dropped = true;
        continue;
      }
      uint64_t x = 0;
      if (run_mismatch(a.offset, a.payload.data(), a.payload.size(), o.offset, o.payload.data(),
                       o.payload.size(), x)) {
        add_diagnostic(plan, o.package, o.feature, " collides at ", overlap_resource(o.target, x),
                       a.package, a.feature);
        dropped = true;
      }
    }
    if (!dropped) overlays.push_back(std::move(o));
  }
  plan.overlays = std::move(overlays);
}

std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<Write>& writes,
                                 const std::vector<Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& source_disc) {
  // Stands in for packages without a selection entry. It is declared outside the loop because
  // `selection` may refer to it.
  const ModSelection empty;
  std::string text = "source_disc=" + source_disc + "\n";
  for (const ModPackage* p : packages) {
    const auto it = selections.find(p->id);
    const ModSelection& selection = it == selections.end() ? empty : it->second;
    text += p->id + "@" + p->version + "\n";
    for (const ModFeature& f : p->features) {
      text += "feature:" + f.id + "=" +
              (is_feature_enabled(*p, selection, f) ? "enabled" : "disabled") + "\n";
      // Options are listed under their feature even when it is disabled, so changing such an
      // option still changes the text.
      for (const ModOption& o : p->options) {
        if (o.feature != f.id) continue;
        text += "feature:" + f.id + ":" + o.id + "=" +
                effective_option_value(*p, selection, f.id, o.id) + "\n";
      }
    }
  }
  // Entries are written in the order given, without sorting, so the same contributions in another
  // order give a different text.
  for (const Write& w : writes) {
    const std::string at = std::string(mod_target_name(w.target)) + "@" + hex_number(w.address);
    if (w.fields.empty()) {
      text += at + ":" + hex_bytes(w.expected) + ">" + hex_bytes(w.replace);
    } else {
      // The prefix and the guard/owned labels keep a sparse write distinct from a whole-range one.
      // Field offsets stay relative to the guard, and each field ends with a comma, including the
      // last.
      text += "sparse_" + at + ":guard=" + hex_bytes(w.expected) + ":owned=";
      for (const Write::Field& f : w.fields)
        text += hex_number(f.offset) + "=" + hex_bytes(f.bytes) + ",";
    }
    text += ":" + w.package + ":" + w.feature + "\n";
  }
  // The payload is represented by its stored hash, not its bytes. An empty expected hash leaves an
  // empty part between the colons.
  for (const Overlay& o : overlays)
    text += std::string(o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay"
                                                              : "disc_user_overlay") +
            "@" + hex_number(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" +
            o.package + ":" + o.feature + "\n";
  // The patch file's path is left out and its hash stands for it, so its location does not affect
  // the text.
  for (const ModResolution::DerivedDisc& d : derived_discs)
    text += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) +
            ":" + d.output_sha256 + ":" + d.package + "\n";
  for (const ModResolution::Plugin& p : plugins)
    text += "plugin:" + p.id + ":" + p.package + ":" + p.feature + "\n";
  // Here the path itself is part of the text, so the same resource at another path gives a
  // different result.
  for (const ModResolution::Resource& r : resources)
    text += "resource:" + r.package + ":" + r.feature + ":" + r.id + "=" + r.path.string() + "\n";
  return text;
}

}  // namespace TarnwheelV4
