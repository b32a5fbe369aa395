// The walker's step loop over a policy of operations, so that the DMA
// controller's own binding to the bus and the GPU is called directly (and
// inlined) on its hot path while dma_gpu_ll_advance serves any table.
//
// Ops provides: bool ready(); uint32_t resolve(addr); uint32_t read(addr);
// void observe(node, header); int begin(node, words); void emit(addr, word);
// void complete(aborted).
#pragma once

#include "devices/dma/dma_gpu_ll.h"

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

// Cycles from now until the step that ends the walk (its completion or the
// abort at the node limit), counted over the list as it stands in memory, or
// `limit` when that step lies further. The walk is not run: Peek gives
// resolve(addr) and peek(addr, &word), a read without side effects that may
// refuse (false); a refused header stops the count at its step, where the walk
// might end. The answer is never late for the list as read, and at least 1 for
// an active walk; a list rewritten after the count can end earlier.
// A Peek may also give note(addr, words): it is told every node the count
// covers (header address and word count), the node in progress included, so
// that it knows which memory the walk reads before the step it answers.
template <class Peek>
inline void note_node(Peek& p, uint32_t addr, uint32_t words) {
  if constexpr (requires { p.note(addr, words); }) p.note(addr, words);
}

template <class Peek>
inline uint32_t cycles_to_end(const DmaGpuLlWalker* w, Peek& p, uint32_t limit) {
  if (!w->active) return 0xFFFFFFFFu;
  if (limit == 0) limit = 1;
  auto clamp = [limit](uint64_t c) -> uint32_t { return c == 0 ? 1u : (c > limit ? limit : uint32_t(c)); };
  uint64_t cost = 0;
  uint32_t addr, wait;
  switch (w->state) {
    case kReadHeader:
      addr = w->node_addr;
      wait = w->wait;
      break;
    case kBeginNode:
    case kEmitWords: {
      note_node(p, w->node_addr, w->node_words);
      // The emit step always moves at least one word; the begin step costs
      // its wait and hands the first word a wait of 1.
      const uint32_t left = w->word_index < w->node_words ? w->node_words - w->word_index : 1u;
      cost = uint64_t(w->wait) + (w->state == kBeginNode ? left : left - 1);
      if (w->next_addr == DMA_GPU_LL_END) return clamp(cost);
      addr = w->next_addr;
      wait = 1;
      break;
    }
    default:
      return 1;  // aborts at its next step
  }
  for (uint32_t nodes = w->nodes;;) {
    cost += wait;
    if (cost >= limit) return limit;
    if (nodes >= w->node_limit) return clamp(cost);
    addr = p.resolve(addr);
    uint32_t header;
    if (!p.peek(addr, &header)) return clamp(cost);
    note_node(p, addr, header >> 24);
    ++nodes;
    cost += header >> 24;
    if ((header & DMA_GPU_LL_END) == DMA_GPU_LL_END) return clamp(cost);
    addr = header & DMA_GPU_LL_END;
    wait = 1;
  }
}

}  // namespace dma_gpu_ll_detail
