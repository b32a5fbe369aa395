// Range manifest reader and the two per-record tests. No state: a parse
// owns its record array until it hands it to the caller. A manifest is all
// or nothing: one bad line rejects every function in it.
#include "runcode/overlay_manifest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/machine/memory.h"

namespace {

const char kProvenancePrefix[] = "# tarnwheel overlay provenance ";  // 31 characters
constexpr size_t kKeep = 159;      // characters kept per line
constexpr size_t kMaxBeforeCr = 128;
constexpr uint32_t kRamBytes = 0x200000;

// Carriage return counts as white space, so files with CRLF line ends parse the same. Newline is
// absent because the reader splits on it first.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool only_ws_left(const char* p) {
  while (is_ws(*p)) ++p;
  return *p == '\0';
}

// The two pointers belong to the caller and may be null, which is why pair_seen records separately
// that a P line was met. The record array is freed or handed over by parse_manifest, never here.
struct Parse {
  PsxOverlayManifestRecord* recs = nullptr;
  int count = 0;
  int cap = 0;
  bool bad = false;
  bool seen_provenance = false;
  int provenance = PSX_MANIFEST_PROVENANCE_NONE;
  uint64_t* pair_id = nullptr;
  int* has_pair = nullptr;
  bool pair_seen = false;
};

// One line of at most kKeep characters (zero-terminated), with what the
// reader saw of the whole line.
void take_line(Parse& st, const char* line, size_t kept, size_t total, size_t before_cr, bool odd_byte) {
  // Applies to every line, comments included. Without a carriage return before_cr equals the
  // total, so 129 characters are refused, while 128 followed by a carriage return pass.
  if (odd_byte || before_cr > kMaxBeforeCr || total > kKeep) {
    st.bad = true;
    return;
  }
  size_t eff = kept;
  if (eff > 0 && line[eff - 1] == '\r') --eff;
  if (eff > 30 && strncmp(line, kProvenancePrefix, sizeof kProvenancePrefix - 1) == 0) {
    if (st.seen_provenance) {
      // A repeated provenance line is bad even if it says the same. This marks only the
      // provenance; the manifest itself can still be accepted.
      st.provenance = PSX_MANIFEST_PROVENANCE_BAD;
    } else {
      st.seen_provenance = true;
      st.provenance = PSX_MANIFEST_PROVENANCE_BAD;
      // The prefix takes 31 characters and the value 9, so a length of exactly 40 rules out
      // trailing text.
      if (eff == 40 && strncmp(line + 31, "hosted-v1", 9) == 0) st.provenance = PSX_MANIFEST_PROVENANCE_HOSTED;
      if (eff == 40 && strncmp(line + 31, "orphan-v1", 9) == 0) st.provenance = PSX_MANIFEST_PROVENANCE_ORPHAN;
    }
  }
  const char* p = line;
  while (is_ws(*p)) ++p;
  const char kind = *p;
  // The kind letter must stand alone. Blank lines, comments and words such as "From" are skipped
  // without rejecting the file.
  if ((kind != 'F' && kind != 'P' && kind != 'R') || (p[1] != '\0' && !is_ws(p[1]))) return;
  const char* cur = p + 1;
  uint64_t a = 0, b = 0;
  if (kind == 'P') {
    if (!manifest_hex_field(&cur, 16, &a) || !only_ws_left(cur)) {
      st.bad = true;
      return;
    }
    if (st.pair_seen) {
      st.bad = true;
      return;
    }
    st.pair_seen = true;
    // Stored at once, so a file rejected further on can leave these outputs set; callers must go
    // by the returned pointer.
    if (st.pair_id) *st.pair_id = a;
    if (st.has_pair) *st.has_pair = 1;
    return;
  }
  if (!manifest_hex_field(&cur, 8, &a) || !manifest_hex_field(&cur, 8, &b) || !only_ws_left(cur)) {
    st.bad = true;
    return;
  }
  if (kind == 'F') {
    if (st.count == st.cap) {
      if (st.cap >= PSX_MANIFEST_MAX_RECORDS) {
        st.bad = true;
        return;
      }
      const int grown = st.cap * 2;
      // The result goes into a separate pointer because a failed realloc leaves the old array
      // allocated, and parse_manifest still has to free it.
      void* more = realloc(st.recs, sizeof(PsxOverlayManifestRecord) * static_cast<size_t>(grown));
      if (!more) {
        st.bad = true;
        return;
      }
      st.recs = static_cast<PsxOverlayManifestRecord*>(more);
      st.cap = grown;
    }
    PsxOverlayManifestRecord& r = st.recs[st.count++];
    memset(&r, 0, sizeof r);
    // Entries are brought into the 0x80000000 segment, so 0x00012340 becomes 0x80012340. Range
    // starts are stored as written, and man_structurally_valid later insists on that segment for
    // both.
    r.entry = (static_cast<uint32_t>(a) & 0x1FFFFFFFu) | 0x80000000u;
    r.crc = static_cast<uint32_t>(b);
    r.valid = 1;
    return;
  }
  if (st.count == 0) return;  // a range before any function is ignored
  PsxOverlayManifestRecord& r = st.recs[st.count - 1];
  if (b == 0 || r.nranges >= PSX_MANIFEST_MAX_RANGES) {
    st.bad = true;
    return;
  }
  r.start[r.nranges] = static_cast<uint32_t>(a);
  r.length[r.nranges] = static_cast<uint32_t>(b);
  ++r.nranges;
}

// Needs every function to have a range and to start inside one of its own, and refuses two
// functions with the same physical entry.
bool cross_check(const PsxOverlayManifestRecord* recs, int count) {
  std::vector<uint32_t> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const PsxOverlayManifestRecord& r = recs[i];
    if (r.nranges < 1) return false;
    const uint32_t entry = r.entry & 0x1FFFFFFFu;
    bool inside = false;
    for (int k = 0; k < r.nranges; ++k) {
      const uint32_t s = r.start[k] & 0x1FFFFFFFu;
      if (r.start[k] & 0x1FE00000u) return false;
      // The mask test above guarantees that s is below 2 MB, so the subtraction cannot wrap. At
      // 0x1FFFF0 a length of up to 0x10 is accepted.
      if (kRamBytes - s < r.length[k]) return false;
      if (s <= entry && static_cast<uint64_t>(entry) < static_cast<uint64_t>(s) + r.length[k]) inside = true;
    }
    if (!inside) return false;
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  return std::adjacent_find(entries.begin(), entries.end()) == entries.end();
}

uint32_t ram_word(const uint8_t* ram, uint32_t phys) {
  return static_cast<uint32_t>(ram[phys]) | static_cast<uint32_t>(ram[phys + 1]) << 8 |
         static_cast<uint32_t>(ram[phys + 2]) << 16 | static_cast<uint32_t>(ram[phys + 3]) << 24;
}

// Recognises the MIPS jumps and branches that have a delay slot: j, jal and the four compare
// branches, jr and jalr, and the bltz and bgez forms with or without link.
bool is_transfer(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op >= 2 && op <= 7) return true;
  if (op == 0) return (w & 0x3F) == 8 || (w & 0x3F) == 9;
  if (op == 1) {
    const uint32_t rt = (w >> 16) & 31;
    return rt == 0 || rt == 1 || rt == 16 || rt == 17;
  }
  return false;
}

// Covers the remaining encodings of opcode 1, coprocessor branches, and opcodes 20 to 23, the
// branch-likely forms of later MIPS levels.
bool is_unsupported(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op == 1) return !is_transfer(w);
  if (op >= 16 && op <= 19) return ((w >> 21) & 31) == 8;
  return op >= 20 && op <= 23;
}

}  // namespace

extern "C" {

// The cursor moves only on success. Leading zeros count as digits, so nine of them fail a limit of
// 8, and "0x10" fails at the x.
int manifest_hex_field(const char** cursor, int max_digits, uint64_t* out) {
  if (!cursor || !*cursor) return 0;
  const char* p = *cursor;
  while (is_ws(*p)) ++p;
  uint64_t v = 0;
  int n = 0;
  for (int d; (d = hex_digit(*p)) >= 0; ++p) {
    if (++n > max_digits) return 0;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (n == 0 || (*p != '\0' && !is_ws(*p))) return 0;
  *cursor = p;
  if (out) *out = v;
  return 1;
}

// On success the caller owns the malloc'd array and must free it; every failure returns null.
PsxOverlayManifestRecord* parse_manifest(const char* path, int* out_count, uint64_t* out_pair_id,
                                         int* out_has_pair, int* out_provenance) {
  if (out_count) *out_count = 0;
  if (out_pair_id) *out_pair_id = 0;
  if (out_has_pair) *out_has_pair = 0;
  if (out_provenance) *out_provenance = 0;
  if (!path) return nullptr;
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  Parse st;
  st.pair_id = out_pair_id;
  st.has_pair = out_has_pair;
  // Most manifests list a handful of functions: start small and double.
  st.recs = static_cast<PsxOverlayManifestRecord*>(malloc(sizeof(PsxOverlayManifestRecord) * 16));
  if (!st.recs) {
    fclose(f);
    return nullptr;
  }
  st.cap = 16;

  char line[kKeep + 1];
  size_t kept = 0, total = 0, before_cr = 0;
  bool cr_seen = false, odd = false, any = false;
  unsigned char buf[16384];
  size_t got;
  while (!st.bad && (got = fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < got && !st.bad; ++i) {
      const unsigned char c = buf[i];
      if (c == '\n') {
        line[kept] = '\0';
        take_line(st, line, kept, total, cr_seen ? before_cr : total, odd);
        kept = total = before_cr = 0;
        cr_seen = odd = any = false;
        continue;
      }
      any = true;
      if (c == 0 || c >= 0x80) odd = true;
      if (c == '\r' && !cr_seen) {
        cr_seen = true;
        before_cr = total;
      }
      // Characters past the limit are dropped but still counted, so take_line sees the true length
      // and rejects the line. The line state outlives each fread, as a line may span two blocks.
      if (kept < kKeep) line[kept++] = static_cast<char>(c);
      ++total;
    }
  }
  // A last line without a newline is handled here.
  if (!st.bad && any) {
    line[kept] = '\0';
    take_line(st, line, kept, total, cr_seen ? before_cr : total, odd);
  }
  const bool read_error = ferror(f) != 0;
  fclose(f);
  // Only the last record gets the strict test; the others pass just the looser cross_check, so
  // users of a record run man_structurally_valid on it themselves.
  if (read_error || st.bad || st.count == 0 || !man_structurally_valid(&st.recs[st.count - 1]) ||
      !cross_check(st.recs, st.count)) {
    free(st.recs);
    return nullptr;
  }
  if (out_count) *out_count = st.count;
  if (out_provenance) *out_provenance = st.provenance;
  return st.recs;
}

int man_structurally_valid(const PsxOverlayManifestRecord* r) {
  if (!r || !r->valid) return 0;
  if (r->nranges < 1 || r->nranges > PSX_MANIFEST_MAX_RANGES) return 0;
  if ((r->entry & 0xFFE00000u) != 0x80000000u || (r->entry & 3u)) return 0;
  bool inside = false;
  for (int k = 0; k < r->nranges; ++k) {
    const uint32_t s = r->start[k], len = r->length[k];
    if ((s & 0xFFE00000u) != 0x80000000u || (s & 3u) || (len & 3u) || len < 4) return 0;
    if (static_cast<uint64_t>(s & 0x1FFFFFFFu) + len > kRamBytes) return 0;
    for (int j = 0; j < k; ++j) {
      const uint64_t a0 = r->start[j], a1 = a0 + r->length[j];
      // Ranges may touch but not overlap: 0x80010000 with length 0x10 can be followed by one at
      // 0x80010010.
      if (s < a1 && a0 < static_cast<uint64_t>(s) + len) return 0;
    }
    if (s <= r->entry && r->entry <= s + len - 4) inside = true;
  }
  return inside ? 1 : 0;
}

// Checks that the delay slot of each jump or branch lies in a listed range, so a CRC over the
// ranges covers it too. All ranges are bounds-checked before any RAM is read.
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count) {
  if (!starts || !lengths || count < 1 || count > PSX_MANIFEST_MAX_RANGES) return 0;
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return 0;
  for (int k = 0; k < count; ++k) {
    const uint32_t s = starts[k], len = lengths[k];
    if ((s & 3u) || (len & 3u) || (s & 0x1FE00000u) || len < 4) return 0;
    if (static_cast<uint64_t>(s & 0x1FFFFFFFu) + len > kRamBytes) return 0;
  }
  for (int k = 0; k < count; ++k) {
    const uint32_t base = starts[k] & 0x1FFFFFFFu;
    for (uint32_t off = 0; off < lengths[k]; off += 4) {
      const uint32_t a = base + off;
      const uint32_t w = ram_word(ram, a);
      if (is_unsupported(w)) return 0;
      if (!is_transfer(w)) continue;
      const uint32_t slot = a + 4;
      if (slot > 0x1FFFFCu) return 0;
      bool listed = false;
      for (int j = 0; j < count && !listed; ++j) {
        const uint32_t js = starts[j] & 0x1FFFFFFFu;
        // A branch at 0x1000C ending a range of 0x10 bytes from 0x10000 has its slot at offset
        // 0x10, above the allowed 0xC; another range must then list it.
        listed = lengths[j] >= 4 && js <= slot && slot - js <= lengths[j] - 4;
      }
      if (!listed) return 0;
      const uint32_t sw = ram_word(ram, slot);
      if (is_transfer(sw) || is_unsupported(sw)) return 0;
    }
  }
  return 1;
}

}  // extern "C"
