// Widescreen hooks as the interpreter asks them: translated code calls the
// same hooks at the sites the code generator marked, so code run from RAM
// must make the same calls to be widened the same way. Two kinds of site are
// recognised from the shape of the code around them; those scans are cached
// per instruction address and revalidated by code generation and word.
//
// State owned here: the three caches (cull sites, BLTZ culls, backdrop
// kinds) and the switches the engine sets (g_ws_interp_hooks, the backdrop
// table bounds). Invariant: a cached answer is used only while its address,
// the code generation and the instruction word all still match.
#include "runcode/interp_widescreen.h"

#include "core/machine/dirty_ram.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/ws_site_hooks.h"

extern "C" {
int32_t g_ws_interp_hooks = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;
}

namespace {

// Doubles as a mask: anding an address with it drops the segment bits and the two low bits, so
// 0x8001A954 becomes RAM address 0x1A954.
constexpr uint32_t kRamTop = 0x1FFFFCu;  // last word of the 2 MiB of RAM
// Must stay a power of two, because slot() masks with this value less one.
constexpr uint32_t kCacheSize = 8192;

struct CullEntry {
  uint32_t pc, gen, word;
  int32_t result;
};
struct BltzEntry {
  uint32_t pc, gen, word;
  uint8_t flag;
};
struct BackdropEntry {
  uint32_t pc, gen, word;
  uint8_t kind;
  int16_t magnitude;
};
CullEntry s_cull_cache[kCacheSize];
BltzEntry s_bltz_cache[kCacheSize];
BackdropEntry s_backdrop_cache[kCacheSize];

// Direct mapped by word address: 0x80010000 and 0x80018000, 32 KiB apart, share slot 0. The newer
// scan overwrites the older one, and the full pc kept in the entry tells them apart.
inline uint32_t slot(uint32_t pc) { return (pc >> 2) & (kCacheSize - 1); }

template <class E>
bool valid(const E& e, uint32_t pc, uint32_t word) {
  return e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word;
}

// The guest words around RAM address a: from 512 bytes before it (or the
// start of RAM) through a + after, clipped to RAM. Returns the count.
int copy_window(uint32_t a, uint32_t after, uint32_t* out, uint32_t* w0_out) {
  // Raising a to 512 before subtracting keeps the unsigned result from wrapping near the start of
  // RAM. With a = 0x100 the window starts at 0.
  const uint32_t w0 = (a < 512 ? 512 : a) - 512;
  uint32_t end = a + after;
  if (end > kRamTop) end = kRamTop;
  int n = 0;
  // The caller's array must hold the whole window. With after = 512 that is at most 128 + 1 + 128
  // = 257 words, which fits the 258 the callers reserve.
  for (uint32_t x = w0; x <= end; x += 4) out[n++] = fetch_word(x);
  *w0_out = w0;
  return n;
}

// Splits a MIPS instruction word into its fields. The immediate is kept both ways: 0xFFFF gives
// zimm 0xFFFF and simm 0xFFFFFFFF.
struct Fields {
  uint32_t op, rs, rt, rd, sa, funct, zimm, simm;
  explicit Fields(uint32_t w)
      : op(w >> 26), rs((w >> 21) & 31), rt((w >> 16) & 31), rd((w >> 11) & 31),
        sa((w >> 6) & 31), funct(w & 63), zimm(w & 0xFFFF),
        simm(uint32_t(int32_t(int16_t(w & 0xFFFF)))) {}
};

// Decides in two steps: the window must hold a screen cull at all, and then the BLTZ's own index
// in it is tested. For a = 0x1000 the window starts at 0xE00, so the index is 128.
bool bltz_cull(uint32_t pc, uint32_t word) {
  BltzEntry& e = s_bltz_cache[slot(pc)];
  if (valid(e, pc, word)) return e.flag != 0;
  const uint32_t a = pc & kRamTop;
  uint32_t words[258], w0;
  const int n = copy_window(a, 512, words, &w0);
  uint8_t flag = 0;
  if (psx_ws_func_has_screen_cull(words, n))
    flag = psx_ws_cull_bltz_at(words, n, int((a - w0) / 4)) ? 1 : 0;
  // A negative answer is stored too, so an ordinary BLTZ is not scanned again each time it runs.
  e = {pc, g_dirty_ram_code_gen, word, flag};
  return flag != 0;
}

// The backdrop hook: 1 when it completed the instruction.
int32_t backdrop(CPUState* cpu, uint32_t pc, uint32_t word) {
  BackdropEntry& e = s_backdrop_cache[slot(pc)];
  if (!valid(e, pc, word)) {
    // The recogniser reads its window straight from RAM.
    const uint32_t a = pc & kRamTop;
    // The start matches copy_window(), but the end reaches one word further, giving up to 258
    // words. The recogniser fetches from w0 by index, so n and w0 must describe the same range.
    const uint32_t w0 = (a < 512 ? 512 : a) - 512;
    const uint32_t end = a + 516 > kRamTop ? kRamTop : a + 516;
    const int n = int((end - w0) / 4 + 1);
    int32_t mag = 0;
    const int32_t kind = psx_ws_backdrop_kind_at(n, w0, a, &mag);
    e = {pc, g_dirty_ram_code_gen, word, uint8_t(kind), int16_t(mag)};
  }
  if (e.kind == 0) return 0;
  const Fields f(word);
  uint32_t* const r = cpu->gpr;
  uint32_t input, dest;
  // A marked SPECIAL instruction is a register move with exactly one source being register 0, so
  // the input is whichever source is not.
  if (f.op == 0) {
    input = f.rt ? r[f.rt] : r[f.rs];
    dest = f.rd;
  } else {
    // The input is the finished sum, as the plain ADDI or ADDIU would have left it, not the bare
    // register.
    input = r[f.rs] + f.simm;
    dest = f.rt;
  }
  g_ws_bd_from_interp = 1;
  const int result = psx_ws_backdrop_value(int(input), e.kind == 2, e.magnitude);
  r[dest] = uint32_t(result);
  // The destination may be register 0, which must read as zero on MIPS.
  r[0] = 0;
  // Registers 16, 20 and 23 are read after the destination was written, so if it is one of them
  // the new value counts.
  const int32_t ext = int16_t(r[23] & 0xFFFF);
  // The upper half of this little-endian word is the half word at 0x1F800176, the same low offset
  // 0x176 the recogniser looks for in a load.
  const uint32_t cam = cpu->read_word(0x1F800174u) >> 16;
  const uint32_t ba = r[16] + 3;
  // Picks one byte out of an aligned word read: an address ending in 6 reads the word at 4 and
  // shifts right by 16.
  const uint32_t cnt = (cpu->read_word(ba & ~3u) >> (8 * (ba & 3))) & 0xFF;
  psx_ws_backdrop_ring_note(pc, e.kind, e.magnitude, int(input), result, ext, cam, cnt, r[20], r[16]);
  // Outside 1 to 256 the bounds published earlier are left as they are, and the table is not read.
  if (ext >= 1 && ext <= 256) {
    const uint32_t base = r[20];
    const uint32_t w = cpu->read_word((base + 4u * uint32_t(ext)) & ~3u);
    g_ws_backdrop_lo = base;
    g_ws_backdrop_hi = base + w + 1024;
  }
  return 1;
}

// The cheap tests come first, so the window scan behind ws_cull_site() runs only for an immediate
// that could be a screen width.
bool auto_cull(uint32_t pc, uint32_t zimm) {
  return psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(int(zimm)) && ws_cull_site(pc);
}

}  // namespace

extern "C" {

int32_t ws_cull_site(uint32_t pc) {
  const uint32_t a = pc & kRamTop;
  const uint32_t word = fetch_word(a);
  CullEntry& e = s_cull_cache[slot(pc)];
  if (valid(e, pc, word)) return e.result;
  uint32_t words[258], w0;
  const int n = copy_window(a, 512, words, &w0);
  const int32_t result = psx_ws_func_has_screen_cull(words, n) ? 1 : 0;
  e = {pc, g_dirty_ram_code_gen, word, result};
  return result;
}

// Zeroed entries carry pc 0, so a lookup at any other address misses and scans again.
void dirty_ram_ws_cache_reset(void) {
  for (uint32_t i = 0; i < kCacheSize; ++i) {
    s_cull_cache[i] = {};
    s_bltz_cache[i] = {};
    s_backdrop_cache[i] = {};
  }
}

// Finds each MULT by the reciprocal 0x66666667 whose high result is shifted right by 5, which
// divides by 80 (160 gives 64, then 2). It then marks the move and the add that use the quotient,
// and finally looks a up among the marks.
int32_t psx_ws_backdrop_kind_at(int32_t n, uint32_t w0, uint32_t a, int32_t* magnitude) {
  struct Mark {
    uint32_t addr;
    int32_t kind, magnitude;
  } table[32];
  int marks = 0;
  auto add = [&](uint32_t addr, int32_t kind, int32_t mag) {
    // The first mark for an address wins, and marks beyond 32 are dropped.
    for (int i = 0; i < marks; ++i)
      if (table[i].addr == addr) return;
    if (marks < 32) table[marks++] = {addr, kind, mag};
  };
  auto word_at = [&](int32_t i) { return fetch_word(w0 + 4u * uint32_t(i)); };
  // One role assignment: x holds the reciprocal 0x66666667, y the half word
  // loaded from offset 0x176. True when a move and an add were marked.
  auto try_roles = [&](int32_t e, uint32_t x, uint32_t y) {
    bool lui = false, ori = false, lh = false;
    // Looks back at most 32 words and checks only that the three instructions are present, not
    // their order or what lies between them.
    for (int32_t j = e - 1; j >= 0 && j >= e - 32; --j) {
      const Fields f(word_at(j));
      if (f.op == 0x0F && f.rt == x && f.zimm == 0x6666) lui = true;
      if (f.op == 0x0D && f.rs == x && f.rt == x && f.zimm == 0x6667) ori = true;
      if ((f.op == 0x21 || f.op == 0x25) && f.rt == y && f.zimm == 0x176) lh = true;
    }
    if (!(lui && ori && lh)) return false;
    int32_t shift = -1;
    // 32 is no register number, so no shift can match before an MFHI has been seen.
    uint32_t h = 32, t = 0;
    const int32_t end = e + 17 < n ? e + 17 : n;
    for (int32_t j = e + 1; j < end; ++j) {
      const Fields f(word_at(j));
      if (f.op != 0) {
        // Opcodes 1 to 7 are jumps and branches. The search stops there because the code after
        // them need not follow the multiply.
        if (f.op >= 1 && f.op <= 7) break;
        continue;
      }
      if (f.funct == 0x08 || f.funct == 0x09) break;
      if (f.funct == 0x10) {
        h = f.rd;
      } else if (h < 32 && f.funct == 0x03 && f.rt == h && f.sa == 5) {
        t = f.rd;
        shift = j;
        break;
      }
    }
    if (shift < 0) return false;
    bool moved = false, added = false;
    uint32_t m = 32, move_addr = 0, add_addr = 0;
    int32_t imm = 0;
    const int32_t stop = shift + 9 < n ? shift + 9 : n;
    for (int32_t k = shift + 1; k < stop && !(moved && added); ++k) {
      const Fields f(word_at(k));
      const uint32_t addr = w0 + 4u * uint32_t(k);
      if (f.op == 0 && (f.funct == 0x21 || f.funct == 0x25) && ((f.rs == 0) != (f.rt == 0)) &&
          (f.rs == t || f.rt == t)) {
        if (!moved) {
          moved = true;
          move_addr = addr;
          m = f.rd;
        }
      } else if (f.op == 0 && ((f.funct == 0x21 && f.rs && f.rt) || f.funct == 0x23) &&
                 (f.rs == t || f.rt == t)) {
        // Follows the quotient through the subtract or add that corrects its sign, so later tests
        // look at the register now holding it.
        t = f.rd;
      } else if ((f.op == 0x08 || f.op == 0x09) && (f.rs == t || (moved && f.rs == m))) {
        if (!added) {
          added = true;
          add_addr = addr;
          imm = int32_t(f.simm);
        }
      }
    }
    if (!(moved && added) || imm == 0) return false;
    const int32_t mag = imm < 0 ? -imm : imm;
    // The larger of the two results gets kind 2. With imm = -5 and quotient 10, the move yields 10
    // (kind 2) and the add 5 (kind 1), both with magnitude 5.
    add(move_addr, imm <= 0 ? 2 : 1, mag);
    add(add_addr, imm > 0 ? 2 : 1, mag);
    return true;
  };
  for (int32_t e = 0; e < n; ++e) {
    const Fields f(word_at(e));
    if (f.op != 0 || f.funct != 0x18 || f.rs == f.rt) continue;
    // Either MULT operand may hold the reciprocal, so the roles are swapped when the first
    // assignment fails.
    if (!try_roles(e, f.rs, f.rt)) try_roles(e, f.rt, f.rs);
  }
  for (int i = 0; i < marks; ++i) {
    if (table[i].addr == a) {
      if (magnitude) *magnitude = table[i].magnitude;
      return table[i].kind;
    }
  }
  if (magnitude) *magnitude = 0;
  return 0;
}

}  // extern "C"

// Hooks are asked in a fixed order and the first that claims the site decides. Call this before
// writing the destination: the compares read their operand from the register again, and in an SLTI
// whose source is also its destination it would be lost.
int32_t dirty_ram_ws_imm(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* v) {
  const Fields f(word);
  uint32_t* const r = cpu->gpr;
  int out = int(*v);
  switch (f.op) {
    case 0x08:
    case 0x09:  // ADDI, ADDIU
      if (psx_ws_backdrop_preload() == 1 && backdrop(cpu, pc, word)) return 1;
      if (psx_ws_angle_site(pc, word, &out)) {
        *v = uint32_t(out);
      } else if (f.op == 0x09 && f.rs == 0 && f.rt != 0 && psx_ws_is_signed_x_bound_site(pc, word)) {
        *v = uint32_t(psx_ws_screen_x_bound(int(f.simm)));
      } else if (psx_ws_is_cull_bias_site(pc)) {
        *v += uint32_t(psx_ws_activation_margin());
      }
      return 0;
    case 0x0A: {  // SLTI
      const int32_t a = int32_t(r[f.rs]);
      if (psx_ws_aspect_cone_site(cpu, pc, word, int(*v), &out) ||
          psx_ws_cull_keep_site(pc, word, int(*v), &out))
        *v = uint32_t(out);
      else if (psx_ws_is_cull_depth_site(pc))
        *v = a < psx_ws_depth_bound(int(f.simm)) ? 1 : 0;
      else if (psx_ws_is_cull_slti_lower_site(pc))
        *v = uint32_t(psx_ws_cull_slti_lower(a, int(f.zimm)));
      else if (psx_ws_is_cull_slti_site(pc) || auto_cull(pc, f.zimm))
        *v = uint32_t(psx_ws_cull_slti(a, int(f.zimm)));
      return 0;
    }
    // At a range site the bound grows by the margin on both sides: an immediate of 320 with a
    // margin of 40 compares against 400.
    case 0x0B: {  // SLTIU
      const uint32_t a = r[f.rs];
      if (psx_ws_cull_keep_site(pc, word, int(*v), &out))
        *v = uint32_t(out);
      else if (psx_ws_is_cull_depth_site(pc))
        *v = a < uint32_t(psx_ws_depth_bound(int(f.simm))) ? 1 : 0;
      else if (psx_ws_is_cull_vxrange_site(pc))
        *v = uint32_t(psx_ws_cull_vxrange(int(a), int(f.zimm)));
      else if (psx_ws_is_cull_range_site(pc))
        *v = a < f.simm + 2u * uint32_t(psx_ws_activation_margin()) ? 1 : 0;
      else if (auto_cull(pc, f.zimm))
        *v = uint32_t(psx_ws_cull_sltiu(int(a), int(f.zimm)));
      return 0;
    }
    case 0x0D:  // ORI
      // With register 0 as source, ORI merely loads a constant, so the bound can replace the whole
      // result.
      if (f.rs == 0 && f.rt != 0 && psx_ws_is_signed_x_bound_site(pc, word))
        *v = uint32_t(psx_ws_screen_x_bound(int(f.zimm)));
      return 0;
    case 0x0F:  // LUI
      if (psx_ws_is_signed_x_bound_site(pc, word)) *v = uint32_t(psx_ws_player_x_bound(int(f.zimm << 16)));
      return 0;
    default: return 0;
  }
}

int32_t dirty_ram_ws_special(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* v) {
  const Fields f(word);
  int out = int(*v);
  switch (f.funct) {
    case 0x21:
    case 0x25:  // ADDU, OR
      return psx_ws_backdrop_preload() == 1 && backdrop(cpu, pc, word);
    case 0x22:
    case 0x23:  // SUB, SUBU
      // A subtraction from register 0 is a negation, and the margin moves it further out: a
      // register of 10 with a margin of 53 gives -63.
      if (f.rs == 0 && psx_ws_is_cull_negsub_site(pc))
        *v = 0u - (uint32_t(psx_ws_x_margin()) + cpu->gpr[f.rt]);
      return 0;
    case 0x2A:  // SLT
      if (psx_ws_aspect_cone_site(cpu, pc, word, int(*v), &out)) {
        *v = uint32_t(out);
        return 0;
      }
      // The return value can be ignored because out starts as the instruction's own result, which
      // stands unless the hook writes another.
      psx_ws_cull_keep_site(pc, word, int(*v), &out);
      *v = uint32_t(out);
      return 0;
    case 0x2B:  // SLTU
      psx_ws_cull_keep_site(pc, word, int(*v), &out);
      *v = uint32_t(out);
      return 0;
    default: return 0;
  }
}

uint32_t dirty_ram_ws_lw(uint32_t pc, uint32_t value) {
  if (psx_ws_is_cull_plane_nx_site(pc)) return uint32_t(psx_ws_plane_nx(int(value)));
  if (psx_ws_is_cull_xclip_load_site(pc)) return uint32_t(psx_ws_xclip_bound(int(value)));
  return value;
}

uint32_t dirty_ram_ws_sh(uint32_t pc, uint32_t value) {
  // The half word is sign-extended before the hook sees it, so 0xFFF0 arrives as -16.
  if (psx_ws_is_backdrop_site(pc)) return uint32_t(psx_ws_backdrop_x(int16_t(value & 0xFFFF)));
  return value;
}

bool dirty_ram_ws_bltz(uint32_t pc, int32_t a) {
  // The word is fetched here because the caller passes none and the cache entry is checked against
  // it.
  if (psx_ws_auto_cull_on() && bltz_cull(pc, fetch_word(pc & kRamTop))) return psx_ws_cull_bltz(a) == 1;
  return a < 0;
}
