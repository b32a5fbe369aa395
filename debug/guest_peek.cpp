// Guest memory peeks for the run report and the freeze dumps (see
// guest_peek.h). No state of its own.
#include "debug/guest_peek.h"

#include "core/machine/memory.h"

namespace {

constexpr uint32_t kRamBytes = 0x200000u;
constexpr uint32_t kScratchBase = 0x1F800000u;
constexpr uint32_t kScratchBytes = 1024u;
constexpr uint32_t kOverlayPeek = 0x80165000u;

}  // namespace

extern "C" {

size_t crash_peek_guest(uint32_t addr, uint8_t* out, size_t n) {
  // Drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
  const uint32_t phys = addr & 0x1FFFFFFFu;
  const uint8_t* src = nullptr;
  size_t avail = 0;
  // The unsigned subtraction wraps for addresses below the scratchpad, so one comparison tests
  // both ends; 0x1F800010 gives offset 16 and leaves 1008 bytes.
  if (phys - kScratchBase < kScratchBytes) {
    src = memory_get_scratchpad_ptr();
    if (!src) return 0;
    src += phys - kScratchBase;
    avail = kScratchBytes - (phys - kScratchBase);
  } else if (addr & 0x1F800000u) {
    return 0;
  } else {
    src = memory_get_ram_ptr();
    if (!src) return 0;
    const uint32_t off = addr & (kRamBytes - 1);
    src += off;
    // A copy stops at the end of RAM and does not wrap into the mirror.
    avail = kRamBytes - off;
  }
  const size_t count = n < avail ? n : avail;
  for (size_t i = 0; i < count; ++i) out[i] = src[i];
  return count;
}

uint32_t guest_peek_call_target(uint32_t ra) {
  // A call returns past its delay slot, so the jump itself is two words before ra.
  if (ra < 8) return 0;
  uint8_t w[4];
  if (crash_peek_guest(ra - 8, w, 4) != 4) return 0;
  const uint32_t insn = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
  const uint32_t op = insn >> 26;
  if (op != 2 && op != 3) return 0;
  // The low 26 bits are a word address within a 256 MiB region: 0x0C008000 at 0x80010000 gives
  // 0x80020000.
  return ((insn & 0x03FFFFFFu) << 2) | ((ra - 8) & 0xF0000000u);
}

void guest_peek_member(DiagText* t, const char* name, uint32_t addr, size_t n) {
  uint8_t bytes[1024];
  if (n > sizeof bytes) n = sizeof bytes;
  const size_t got = crash_peek_guest(addr, bytes, n);
  diag_text_put(t, "\"");
  diag_text_put(t, name);
  diag_text_put(t, "\":{\"addr\":\"");
  diag_text_hex32(t, addr);
  diag_text_put(t, "\",\"len\":");
  // Prints the count really copied, so an unreadable address gives len 0 and an empty hex string.
  diag_text_u64(t, got);
  diag_text_put(t, ",\"hex\":\"");
  diag_text_hex_bytes(t, bytes, got);
  diag_text_put(t, "\"}");
}

void guest_peek_members(DiagText* t, const CPUState* cpu) {
  const uint32_t ra = cpu ? cpu->gpr[31] & ~3u : 0;
  const uint32_t s0 = cpu ? cpu->gpr[16] & ~3u : 0;
  // Shows 32 bytes on either side of ra; an address below 32 starts at itself, as subtracting
  // would wrap.
  guest_peek_member(t, "ra", ra >= 32 ? ra - 32 : ra, 64);
  diag_text_put(t, ",");
  guest_peek_member(t, "s0", s0 > 15 ? s0 - 16 : s0, 48);
  diag_text_put(t, ",");
  const uint32_t target = guest_peek_call_target(ra);
  if (target)
    guest_peek_member(t, "jal_target", target, 64);
  else
    diag_text_put(t, "\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
  diag_text_put(t, ",");
  guest_peek_member(t, "overlay_80165000", kOverlayPeek, 64);
}

}  // extern "C"
