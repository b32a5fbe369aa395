// The walker's step loop over a policy of operations, so that the DMA
// controller's own binding to the bus and the GPU is called directly (and
// inlined) on its hot path while dma_gpu_ll_advance serves any table.
//
// Ops provides: bool ready(); uint32_t resolve(addr); uint32_t read(addr);
// void observe(node, header); int begin(node, words); void emit(addr, word);
// void complete(aborted).
#pragma once

#include "devices/dma_gpu_ll.h"

namespace dma_gpu_ll_detail {

enum : uint8_t { kIdle = 0, kReadHeader = 1, kBeginNode = 2, kEmitWords = 3 };

template <class Ops>
inline void finish(DmaGpuLlWalker* w, Ops& ops) {
  w->wait = 0;
  w->active = 0;
  w->state = kIdle;
  ops.complete(w->aborted != 0);
}

template <class Ops>
inline void abort_walk(DmaGpuLlWalker* w, Ops& ops) {
  w->aborted = 1;
  w->active = 0;
  w->state = kIdle;
  ops.complete(1);
}

template <class Ops>
inline void walk(DmaGpuLlWalker* w, uint32_t cycles, Ops& ops) {
  if (!w->active || cycles == 0 || !ops.ready()) return;
  if (cycles < w->wait) {
    w->wait -= cycles;
    return;
  }
  uint32_t budget = cycles;
  for (;;) {
    budget -= w->wait;
    w->wait = 0;
    switch (w->state) {
      case kReadHeader: {
        if (w->nodes >= w->node_limit) {
          abort_walk(w, ops);
          return;
        }
        w->node_addr = ops.resolve(w->node_addr);
        const uint32_t header = ops.read(w->node_addr);
        ops.observe(w->node_addr, header);
        w->nodes++;
        w->steps++;
        w->node_words = header >> 24;
        w->word_index = 0;
        w->next_addr = header & DMA_GPU_LL_END;
        if (w->node_words > 0) {
          // The begin step follows at no cost.
          w->state = kBeginNode;
          w->emit = 1;
          if (!w->active) return;
          continue;
        }
        w->rank = (w->rank == -1) ? 0 : w->rank + 1;
        w->emit = static_cast<uint8_t>(ops.begin(w->node_addr, 0) != 0);
        if (!w->active) return;
        if (w->next_addr == DMA_GPU_LL_END) {
          finish(w, ops);
          return;
        }
        w->node_addr = ops.resolve(w->next_addr);
        w->wait = 1;
        break;
      }
      case kBeginNode:
        w->emit = static_cast<uint8_t>(ops.begin(w->node_addr, w->node_words) != 0);
        w->state = kEmitWords;
        w->wait = 1;
        break;
      case kEmitWords: {
        // The words of one node run in an inner loop, one cycle each, so the
        // common step does not go back through the state dispatch.
        const uint32_t node = w->node_addr, count = w->node_words;
        const bool emit = w->emit != 0;
        uint32_t idx = w->word_index, steps = w->steps;
        for (;;) {
          const uint32_t word_addr = ops.resolve(node + 4 * idx + 4);
          if (emit) {
            const uint32_t word = ops.read(word_addr);
            ops.emit(word_addr, word);
            if (!w->active) return;  // cancelled by the operation
          }
          ++steps;
          ++idx;
          if (idx >= count) break;
          if (budget == 0) {
            w->word_index = idx;
            w->steps = steps;
            w->wait = 1;
            return;
          }
          budget -= 1;
        }
        w->word_index = idx;
        w->steps = steps;
        if (w->next_addr == DMA_GPU_LL_END) {
          finish(w, ops);
          return;
        }
        w->state = kReadHeader;
        w->node_addr = ops.resolve(w->next_addr);
        w->wait = 1;
        break;
      }
      default:
        abort_walk(w, ops);
        return;
    }
    if (!w->active || budget == 0) return;
  }
}

}  // namespace dma_gpu_ll_detail
