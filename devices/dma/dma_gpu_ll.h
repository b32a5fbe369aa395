// GPU linked-list walker: executes a display list (header word with the
// packet's word count in bits 24-31 and the next node in bits 0-23, then the
// packet words) one step per cycle of budget, through a table of operations
// so that it knows neither the bus nor the GPU.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMA_GPU_LL_END 0x00FFFFFFu

typedef struct DmaGpuLlWalker {
  uint8_t active;
  uint8_t state;    // 1 read header, 2 begin node, 3 emit words, 0 idle
  uint8_t emit;     // the current node's words go to emit_word
  uint8_t aborted;  // ended by the node limit or a bad state
  uint32_t start_addr;
  uint32_t node_addr;
  uint32_t next_addr;
  uint32_t node_words;
  uint32_t word_index;
  uint32_t wait;    // cycles until the next step
  uint32_t nodes;   // headers read
  uint32_t node_limit;
  uint32_t steps;   // headers plus words
  int32_t rank;     // empty nodes passed minus one
} DmaGpuLlWalker;

typedef struct DmaGpuLlOps {
  uint32_t (*resolve_address)(void* ctx, uint32_t addr);
  uint32_t (*read_word)(void* ctx, uint32_t addr);
  void (*observe_header)(void* ctx, uint32_t node_addr, uint32_t header);
  int (*begin_node)(void* ctx, uint32_t node_addr, uint32_t word_count);
  void (*emit_word)(void* ctx, uint32_t word_addr, uint32_t word);
  void (*complete)(void* ctx, int aborted);
} DmaGpuLlOps;

void dma_gpu_ll_start(DmaGpuLlWalker* walker, uint32_t addr, uint32_t node_limit);
void dma_gpu_ll_cancel(DmaGpuLlWalker* walker);
uint32_t dma_gpu_ll_cycles_to_event(const DmaGpuLlWalker* walker);
void dma_gpu_ll_advance(DmaGpuLlWalker* walker, uint32_t cycles, const DmaGpuLlOps* ops, void* ctx);

#ifdef __cplusplus
}

static_assert(sizeof(DmaGpuLlWalker) == 44, "four flags and ten words");
#endif
