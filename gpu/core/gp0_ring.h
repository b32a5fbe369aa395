// The GP0 ring's storage and the writer of its common record, shared by the
// recorders (gpu_diag.cpp), which allocate and read the ring, and the GP0
// executor, which records every command it runs without making a call.
//
// The ring holds the last kGp0RingSize commands. Command number seq is
// stored in slot seq % kGp0RingSize of two tables, so writing one needs no
// length, wrap or checkpoint bookkeeping and a reader finds any held command
// at once:
//   a 64-byte slot, one cache line: words 0-11 as the buffer held them (the
//   reader clears those past the count, so the writer copies all twelve in
//   three 16-byte moves), then frame, src, pc, func;
//   an 8-byte tail: ra | count byte << 40 | ot << 48.
// The op is the top byte of word 0, which every slot holds. A VRAM-to-VRAM
// copy (80h) also has a stack record, five cells: seq, bld[0..5], csp | 0.
// Copies are rare, so their records sit in a third table of their own,
// copy number n in entry n % kGp0RingSize, rather than in a cell beside
// every slot: a table indexed by seq would take one page per copy until
// all of it was resident, whereas this one grows by 40 bytes a copy, page
// after page. The ring holds at most kGp0RingSize copies, so every held
// copy's record is held too; entries are in seq order, and a reader finds
// one by searching them.
//
// State: the tables (null until the first recorded command, then kept for
// the process), the count of commands ever recorded and the count of copy
// records ever written; all belong to the emulation thread.
#pragma once

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "core/hooks/diag_hooks.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/shared/gpu_zeroed_pages.h"
#include "gpu/widescreen/ws_prepass.h"

inline constexpr uint32_t kGp0RingSize = 0x100000u;
inline constexpr size_t kGp0SlotBytes = size_t(kGp0RingSize) * 64;
inline constexpr size_t kGp0TailBytes = size_t(kGp0RingSize) * 8;
inline constexpr size_t kGp0CopyCells = 5;
inline constexpr size_t kGp0CopyBytes = size_t(kGp0RingSize) * kGp0CopyCells * 8;
inline constexpr size_t kGp0LogBytes = kGp0SlotBytes + kGp0TailBytes + kGp0CopyBytes;

extern "C" {
extern uint8_t* gp0_log;        // the three tables, one allocation of kGp0LogBytes
extern uint64_t gp0_ring_seq;   // commands ever recorded
extern uint64_t gp0_copy_count; // copy records ever written
// The stack fields of a VRAM-to-VRAM copy, recorded as command seq.
void gp0_ring_copy_fields(uint64_t seq);
}

inline uint32_t gp0_ring_slot_index(uint64_t seq) { return uint32_t(seq & (kGp0RingSize - 1)); }
inline __m128i* gp0_ring_slot(uint64_t seq) {
  return reinterpret_cast<__m128i*>(gp0_log) + size_t(gp0_ring_slot_index(seq)) * 4;
}
inline uint64_t* gp0_ring_tail(uint64_t seq) {
  return reinterpret_cast<uint64_t*>(gp0_log + kGp0SlotBytes) + gp0_ring_slot_index(seq);
}
// The record of copy number n.
inline uint64_t* gp0_ring_copy_record(uint64_t n) {
  return reinterpret_cast<uint64_t*>(gp0_log + kGp0SlotBytes + kGp0TailBytes) +
         size_t(n & (kGp0RingSize - 1)) * kGp0CopyCells;
}

// Whether gp0_ring_write takes a command of count words from the command
// buffer as it stands: the tables exist and the count is 1-12, its own count
// byte.
inline bool gp0_ring_writes_directly(int count) {
  return uint32_t(count - 1) < 12u && gp0_log != nullptr;
}

// A guest register as the debug server's CPU record holds it, 0 while no
// record is set.
inline uint32_t gpu_guest_reg(int r) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[r] : 0; }

// Records a command whose first 12 words can be read, nbyte being its
// count byte (1-255); the tables exist. Slots and tails span 72 MiB and are
// never in the cache, so a command's slot and tail are streamed, composed
// in registers, without reading the lines: a slot is one whole line, and
// eight consecutive tails fill one. A copy's (80h) stack fields follow,
// unless copy_fields is false: the executor's copy body records them
// instead, which spares every other command the test.
template <bool copy_fields = true>
__attribute__((always_inline)) inline void gp0_ring_write(const uint32_t* words, uint32_t nbyte) {
  const uint64_t seq = gp0_ring_seq;
  __m128i* q = gp0_ring_slot(seq);
  // Found before the streamed stores, which the compiler cannot tell from
  // a store to the table pointer.
  uint64_t* const tail = gp0_ring_tail(seq);
  const __m128i* src = reinterpret_cast<const __m128i*>(words);
  _mm_stream_si128(q + 0, _mm_loadu_si128(src + 0));
  _mm_stream_si128(q + 1, _mm_loadu_si128(src + 1));
  _mm_stream_si128(q + 2, _mm_loadu_si128(src + 2));
  _mm_stream_si128(q + 3, _mm_setr_epi32(int(s_frame_count), int(gpu_core::gp0_cmd_source_addr),
                                         int(g_debug_last_store_pc), int(g_debug_current_func_addr)));
  gpu_stream_u64(tail, gpu_u64_pair(gpu_guest_reg(31), nbyte << 8 | uint32_t(uint16_t(gp0_ot_rank)) << 16));
  gp0_ring_seq = seq + 1;
  // Last, so that the common command's path makes no call and keeps no
  // frame.
  if constexpr (copy_fields)
    if (__builtin_expect((words[0] >> 24) == 0x80, 0)) gp0_ring_copy_fields(seq);
}

// The command the executor is about to run, in the command buffer, count
// words long: the common record inline, without a copy's stack fields (the
// copy's body records them), anything else through gp0_ring_record. A
// command the port assembled has its opcode's count, 1-12, so only the
// tables' existence is left to ask (count_checked false).
template <bool count_checked>
inline void gp0_ring_record_command(int count) {
  const bool direct = count_checked ? gp0_ring_writes_directly(count) : gp0_log != nullptr;
  if (__builtin_expect(!direct, 0)) return gp0_ring_record(gpu_core::gp0_cmd_buf, count);
  gp0_ring_write<false>(gpu_core::gp0_cmd_buf, uint32_t(count));
}

// The stack fields of the copy the executor just recorded. The rare path
// through gp0_ring_record has recorded them already; writing the same
// values again there does no harm.
inline void gp0_ring_copy_fields_of_newest() {
  if (gp0_log != nullptr && gp0_ring_seq != 0) gp0_ring_copy_fields(gp0_ring_seq - 1);
}
