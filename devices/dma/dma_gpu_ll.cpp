// GPU linked-list walker: follows a display list node by node against a cycle
// budget through a table of operations, so it knows neither the bus nor the
// GPU. The walk state belongs to the caller. Invariant: a walk reads guest
// RAM only through the caller's operations and stops at its node limit, even
// on a looping list.
#include "devices/dma/dma_gpu_ll.h"

#include <cstring>

#include "devices/dma/dma_gpu_ll_walk.h"

namespace {

// A table of operations as the walk's policy; empty slots take their
// documented defaults.
struct TableOps {
  const DmaGpuLlOps* t;
  void* ctx;
  bool ready() const { return t && t->read_word; }
  uint32_t resolve(uint32_t a) const { return t->resolve_address ? t->resolve_address(ctx, a) : a; }
  uint32_t read(uint32_t a) const { return t->read_word(ctx, a); }
  void observe(uint32_t n, uint32_t h) const {
    if (t->observe_header) t->observe_header(ctx, n, h);
  }
  int begin(uint32_t n, uint32_t words) const { return t->begin_node ? t->begin_node(ctx, n, words) : 1; }
  void emit(uint32_t a, uint32_t w) const {
    if (t->emit_word) t->emit_word(ctx, a, w);
  }
  void complete(int aborted) const {
    if (t->complete) t->complete(ctx, aborted);
  }
};

}  // namespace

extern "C" {

void dma_gpu_ll_start(DmaGpuLlWalker* w, uint32_t addr, uint32_t node_limit) {
  std::memset(w, 0, sizeof *w);
  w->active = 1;
  w->state = dma_gpu_ll_detail::kReadHeader;
  w->start_addr = w->node_addr = addr;
  w->wait = 1;
  w->node_limit = node_limit;
  w->rank = -1;
}

void dma_gpu_ll_cancel(DmaGpuLlWalker* w) { std::memset(w, 0, sizeof *w); }

uint32_t dma_gpu_ll_cycles_to_event(const DmaGpuLlWalker* w) {
  if (!w->active) return 0xFFFFFFFFu;
  return w->wait ? w->wait : 1;
}

void dma_gpu_ll_advance(DmaGpuLlWalker* w, uint32_t cycles, const DmaGpuLlOps* ops, void* ctx) {
  TableOps policy{ops, ctx};
  dma_gpu_ll_detail::walk(w, cycles, policy);
}

}  // extern "C"
