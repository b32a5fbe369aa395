/*
 * Walks a linked display list through a caller-supplied table of callbacks, charging one cycle of
 * budget for each header and each packet word. The walk state sits in the caller's walker: start
 * arms it, advance spends cycles on it and cancel zeroes it. Callbacks can cancel the walk while a
 * step is running, so the loop tests active again before it goes on.
 */
#include "devices/dma_gpu_ll.h"

#include <cstring>

namespace {

enum : uint8_t { kIdle = 0, kReadHeader = 1, kBeginNode = 2, kEmitWords = 3 };

inline uint32_t resolve(const DmaGpuLlOps* ops, void* ctx, uint32_t addr) {
  return ops->resolve_address ? ops->resolve_address(ctx, addr) : addr;
}

// Without a begin_node callback the node's words are emitted; a callback returning 0 has them
// stepped over unread.
inline int begin(const DmaGpuLlOps* ops, void* ctx, uint32_t node, uint32_t words) {
  return ops->begin_node ? (ops->begin_node(ctx, node, words) != 0) : 1;
}

// Completion runs after the walker is idle so that the callback may start a
// new walk or inspect a consistent record.
void finish(DmaGpuLlWalker* w, const DmaGpuLlOps* ops, void* ctx) {
  w->wait = 0;
  w->active = 0;
  w->state = kIdle;
  if (ops->complete) ops->complete(ctx, w->aborted != 0);
}

void abort_walk(DmaGpuLlWalker* w, const DmaGpuLlOps* ops, void* ctx) {
  w->aborted = 1;
  w->active = 0;
  w->state = kIdle;
  if (ops->complete) ops->complete(ctx, 1);
}

}  // namespace

extern "C" {

void dma_gpu_ll_start(DmaGpuLlWalker* w, uint32_t addr, uint32_t node_limit) {
  std::memset(w, 0, sizeof *w);
  w->active = 1;
  w->state = kReadHeader;
  w->start_addr = w->node_addr = addr;
  w->wait = 1;
  w->node_limit = node_limit;
  w->rank = -1;
}

void dma_gpu_ll_cancel(DmaGpuLlWalker* w) { std::memset(w, 0, sizeof *w); }

// An active walk reports at least 1 cycle; 0xFFFFFFFF means no step is pending.
uint32_t dma_gpu_ll_cycles_to_event(const DmaGpuLlWalker* w) {
  if (!w->active) return 0xFFFFFFFFu;
  return w->wait ? w->wait : 1;
}

void dma_gpu_ll_advance(DmaGpuLlWalker* w, uint32_t cycles, const DmaGpuLlOps* ops, void* ctx) {
  if (!w->active || cycles == 0 || !ops || !ops->read_word) return;
  if (cycles < w->wait) {
    w->wait -= cycles;
    return;
  }
  uint32_t budget = cycles;
  for (;;) {
    // Cannot underflow: wait is no larger than the budget on entry, and later passes come with
    // wait 0, or with wait 1 and budget left.
    budget -= w->wait;
    w->wait = 0;
    switch (w->state) {
      case kReadHeader: {
        // Tested before the read, so a looping list ends after node_limit headers.
        if (w->nodes >= w->node_limit) {
          abort_walk(w, ops, ctx);
          return;
        }
        w->node_addr = resolve(ops, ctx, w->node_addr);
        const uint32_t header = ops->read_word(ctx, w->node_addr);
        if (ops->observe_header) ops->observe_header(ctx, w->node_addr, header);
        w->nodes++;
        w->steps++;
        // Header 0x02001000 means 2 words, next node 0x001000; the node takes 3 cycles.
        w->node_words = header >> 24;
        w->word_index = 0;
        w->next_addr = header & DMA_GPU_LL_END;
        if (w->node_words > 0) {
          // The begin step follows at no cost.
          w->state = kBeginNode;
          w->emit = 1;
          if (!w->active) return;
          // Skips the budget test below, so begin_node runs even when the header took the last
          // cycle.
          continue;
        }
        w->rank = (w->rank == -1) ? 0 : w->rank + 1;
        w->emit = static_cast<uint8_t>(begin(ops, ctx, w->node_addr, 0));
        if (!w->active) return;
        if (w->next_addr == DMA_GPU_LL_END) {
          finish(w, ops, ctx);
          return;
        }
        w->node_addr = resolve(ops, ctx, w->next_addr);
        w->wait = 1;
        break;
      }
      case kBeginNode:
        w->emit = static_cast<uint8_t>(begin(ops, ctx, w->node_addr, w->node_words));
        w->state = kEmitWords;
        w->wait = 1;
        break;
      case kEmitWords: {
        // The extra 4 steps past the header: word 0 lies at node_addr + 4.
        const uint32_t word_addr = resolve(ops, ctx, w->node_addr + 4 * w->word_index + 4);
        if (w->emit) {
          const uint32_t word = ops->read_word(ctx, word_addr);
          if (ops->emit_word) ops->emit_word(ctx, word_addr, word);
          // After a cancel, counting on would write into the zeroed walker.
          if (!w->active) return;
        }
        // Words that are not emitted still cost a cycle and count as steps.
        w->steps++;
        w->word_index++;
        if (w->word_index >= w->node_words) {
          if (w->next_addr == DMA_GPU_LL_END) {
            finish(w, ops, ctx);
            return;
          }
          w->state = kReadHeader;
          w->node_addr = resolve(ops, ctx, w->next_addr);
        }
        w->wait = 1;
        break;
      }
      default:
        abort_walk(w, ops, ctx);
        return;
    }
    if (!w->active || budget == 0) return;
  }
}

}  // extern "C"
