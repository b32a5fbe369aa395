/* The contract between this runtime and native overlay libraries, which are
 * built outside the process as C and loaded with dlopen. A library sees the
 * runtime only through this table, the CPU record it is called with and the
 * globals whose addresses the table holds. Member order and widths are an
 * interface: never add, remove or reorder slots. C only, so a library's
 * compiler (gcc or tcc) can include it. */
#ifndef TARNWHEEL_OVERLAY_ABI_H
#define TARNWHEEL_OVERLAY_ABI_H

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The code generator whose output the libraries (and savestates) match. */
#define PSX_CODEGEN_VERSION 11
#define PSX_CODEGEN_HASH 0xF79998C2u
/* What a library's overlay_abi export must answer. */
#define PSX_OVERLAY_ABI 23u

/* Declared but not defined: the table holds only a pointer to it, so a library can include this
   header without knowing its layout. */
struct PgxpHooksTable;

/* A built library reaches each member by its offset, and the numbers at the right are those
   positions. With 8-byte pointers slot 16 lies at byte 128, so one member inserted earlier would
   make existing libraries call the wrong function. */
typedef struct PsxOverlayCallbacks {
  void (*dispatch_call)(CPUState* cpu, uint32_t target, uint32_t return_address); /* 0 */
  void (*irq_check)(CPUState* cpu);                                                /* 1 */
  /* Differs from slot 1 by taking the resume address as an argument. */
  void (*irq_check_at)(CPUState* cpu, uint32_t resume_pc);                         /* 2 */
  void (*advance_cycles)(uint32_t cycles);                                         /* 3 */
  void (*gte_execute)(CPUState* cpu, uint32_t command);                            /* 4 */
  uint32_t (*syscall)(CPUState* cpu);                                              /* 5 */
  void (*unknown_dispatch)(CPUState* cpu, uint32_t target, uint32_t physical);     /* 6 */
  /* Holds its position so that slot 8 and everything after it keep their offsets. It must stay
     even though nothing is reached through it. */
  void* unused7;                                                                   /* 7: always null */
  void (*restore_state_escape)(void);                                              /* 8 */
  /* Slots 9 to 11 point to data, not functions. The library accesses these runtime globals
     directly, so the pointed-to widths, 32 bits here and 64 in the next two, are part of the
     contract as well. */
  int32_t* call_bail;                                                              /* 9 */
  uint64_t* bail_first;                                                            /* 10 */
  uint64_t* bail_resolved;                                                         /* 11 */
  int (*ws_backdrop_x)(int x);                                                     /* 12 */
  int (*ws_x_margin)(void);                                                        /* 13 */
  void (*ws_sprite_tag)(CPUState* cpu);                                            /* 14 */
  int (*ws_backdrop_value)(int value, int right_edge, int wc);                     /* 15 */
  void (*native_bad_entry)(CPUState* cpu, uint32_t owner_entry, uint32_t pc);      /* 16 */
  uint32_t (*cyc_load_word_slow)(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask); /* 17 */
  uint32_t (*cyc_load_half_slow)(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask); /* 18 */
  uint32_t (*cyc_load_byte)(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t regmask);      /* 19 */
  uint32_t (*cyc_lwc2_read)(CPUState* cpu, uint32_t address);                      /* 20 */
  void (*icache_fetch)(CPUState* cpu, uint32_t address);                           /* 21 */
  void (*muldiv_set)(CPUState* cpu, uint32_t latency);                             /* 22 */
  void (*muldiv_stall)(CPUState* cpu);                                             /* 23 */
  /* The two latency slots differ in signedness: the bits 0xFFFFFFFF arrive here as -1 and in the
     next slot as 4294967295, so they are not interchangeable. */
  uint32_t (*mult_latency_s)(int32_t operand);                                     /* 24 */
  uint32_t (*mult_latency_u)(uint32_t operand);                                    /* 25 */
  void (*gte_stall)(CPUState* cpu);                                                /* 26 */
  void (*gte_read)(CPUState* cpu, uint32_t dest_reg);                              /* 27 */
  int32_t (*slice_block)(CPUState* cpu, uint32_t block, uint32_t cost, int32_t force); /* 28 */
  uint32_t (*gte_read_data)(CPUState* cpu, uint32_t reg);                          /* 29 */
  uint32_t (*gte_read_ctrl)(CPUState* cpu, uint32_t reg);                          /* 30 */
  void (*gte_write_data)(CPUState* cpu, uint32_t reg, uint32_t value);             /* 31 */
  void (*gte_write_ctrl)(CPUState* cpu, uint32_t reg, uint32_t value);             /* 32 */
  uint32_t (*rfe_mark_escape)(void);                                               /* 33 */
  int (*ws_player_x_bound)(int v);                                                 /* 34 */
  void (*gte_precision_store_word)(uint32_t address, uint32_t reg);                /* 35 */
  int (*ws_depth_bound)(int v);                                                    /* 36 */
  int (*ws_plane_nx)(int v);                                                       /* 37 */
  int (*ws_xclip_bound)(int v);                                                    /* 38 */
  int (*ws_cull_keep_result)(int result, int keep);                                /* 39 */
  /* z comes before y. All three are plain int, so swapped arguments would compile without a
     warning. */
  int (*ws_aspect_cone_result)(uint32_t pc, int result, uint32_t object, int x, int z, int y); /* 40 */
  int (*ws_angle_widen)(int angle);                                                /* 41 */
  int32_t (*game_text_native_ok)(uint32_t address);                                /* 42 */
  /* The hooks take up one slot here however many the table behind the pointer holds. */
  const struct PgxpHooksTable* pgxp_hooks;                                         /* 43 */
  int (*ws_screen_x_bound)(int v);                                                 /* 44 */
  /* Receives the general register array instead of the whole CPU record, unlike the slots that
     take a CPUState pointer. */
  int32_t (*mod_function_entry)(uint32_t* regs, uint32_t pc);                      /* 45: regs = cpu->gpr */
} PsxOverlayCallbacks;

/* One more than the last slot number, 45. It is written by hand, and the size assertions below tie
   it to the struct. */
#define PSX_OVERLAY_CALLBACK_SLOTS 46

#ifdef __cplusplus
}  /* extern "C" */
/* 46 slots of 8 bytes make 368. This catches an added or removed member but not two swapped ones,
   and it relies on function pointers being as wide as void*, as they are on platforms with dlopen. */
static_assert(sizeof(PsxOverlayCallbacks) == PSX_OVERLAY_CALLBACK_SLOTS * sizeof(void*), "one pointer per slot");
/* The offset checks pin single positions. A swap between two unpinned slots, such as 20 and 21,
   still compiles, so order has to be kept by hand. */
static_assert(offsetof(PsxOverlayCallbacks, unused7) == 7 * sizeof(void*), "slot 7");
static_assert(offsetof(PsxOverlayCallbacks, native_bad_entry) == 16 * sizeof(void*), "slot 16");
static_assert(offsetof(PsxOverlayCallbacks, pgxp_hooks) == 43 * sizeof(void*), "slot 43");
/* Pins the final slot, so together with the size check nothing can follow it unnoticed. */
static_assert(offsetof(PsxOverlayCallbacks, mod_function_entry) == 45 * sizeof(void*), "slot 45");
#else
/* C spells the assertion differently. Only the size is checked here; the offsets are checked when
   the header is compiled as C++. */
_Static_assert(sizeof(PsxOverlayCallbacks) == PSX_OVERLAY_CALLBACK_SLOTS * sizeof(void*), "one pointer per slot");
#endif

#endif /* TARNWHEEL_OVERLAY_ABI_H */
