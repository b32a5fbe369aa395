#include "devices/dma_gpu_ll.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

// A list in a word-addressed map, and a record of every operation.
struct Fake {
  std::map<uint32_t, uint32_t> mem;
  std::vector<std::pair<uint32_t, uint32_t>> emitted;  // address, word
  std::vector<std::pair<uint32_t, uint32_t>> begun;    // node, words
  std::vector<uint32_t> headers;
  std::vector<int> completes;
  uint32_t reads = 0;
  int begin_result = 1;
  DmaGpuLlWalker* cancel_on_emit = nullptr;
  uint32_t resolve_mask = 0x1FFFFC;
};

uint32_t op_resolve(void* c, uint32_t a) { return a & static_cast<Fake*>(c)->resolve_mask; }
uint32_t op_read(void* c, uint32_t a) {
  auto* f = static_cast<Fake*>(c);
  f->reads++;
  auto it = f->mem.find(a);
  return it == f->mem.end() ? 0 : it->second;
}
void op_observe(void* c, uint32_t, uint32_t h) { static_cast<Fake*>(c)->headers.push_back(h); }
int op_begin(void* c, uint32_t n, uint32_t w) {
  auto* f = static_cast<Fake*>(c);
  f->begun.push_back({n, w});
  return f->begin_result;
}
void op_emit(void* c, uint32_t a, uint32_t w) {
  auto* f = static_cast<Fake*>(c);
  f->emitted.push_back({a, w});
  if (f->cancel_on_emit) dma_gpu_ll_cancel(f->cancel_on_emit);
}
void op_complete(void* c, int aborted) { static_cast<Fake*>(c)->completes.push_back(aborted); }

const DmaGpuLlOps kOps = {op_resolve, op_read, op_observe, op_begin, op_emit, op_complete};

// Node at addr with the given packet words, linked to next.
void node(Fake& f, uint32_t addr, uint32_t next, std::vector<uint32_t> words = {}) {
  f.mem[addr] = uint32_t(words.size()) << 24 | next;
  for (size_t i = 0; i < words.size(); ++i) f.mem[addr + 4 + 4 * uint32_t(i)] = words[i];
}

}  // namespace

TEST(DmaGpuLl, IdleWalkerHasNoEventAndIgnoresAdvance) {
  DmaGpuLlWalker w{};
  Fake f;
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
  dma_gpu_ll_advance(&w, 100, &kOps, &f);
  EXPECT_EQ(f.reads, 0u);
  dma_gpu_ll_start(&w, 0x100, 16);
  EXPECT_EQ(w.rank, -1);
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
  dma_gpu_ll_advance(&w, 0, &kOps, &f);
  DmaGpuLlOps no_read = kOps;
  no_read.read_word = nullptr;
  dma_gpu_ll_advance(&w, 10, &no_read, &f);
  dma_gpu_ll_advance(&w, 10, nullptr, &f);
  EXPECT_EQ(f.reads, 0u);
  EXPECT_EQ(w.active, 1);
}

TEST(DmaGpuLl, SingleEmptyNodeCompletesAfterOneCycle) {
  Fake f;
  node(f, 0x100, DMA_GPU_LL_END);
  DmaGpuLlWalker w{};
  dma_gpu_ll_start(&w, 0x100, 16);
  dma_gpu_ll_advance(&w, 1, &kOps, &f);
  EXPECT_EQ(w.active, 0);
  EXPECT_EQ(w.rank, 0);
  ASSERT_EQ(f.begun.size(), 1u);
  EXPECT_EQ(f.begun[0], (std::pair<uint32_t, uint32_t>{0x100, 0}));
  EXPECT_EQ(f.completes, std::vector<int>{0});
  EXPECT_EQ(w.nodes, 1u);
  EXPECT_EQ(w.steps, 1u);
}

TEST(DmaGpuLl, NodeWithWordsCostsOneCyclePerHeaderAndWord) {
  Fake f;
  node(f, 0x200, DMA_GPU_LL_END, {0xA1, 0xA2, 0xA3});
  DmaGpuLlWalker w{};
  dma_gpu_ll_start(&w, 0x200, 16);
  dma_gpu_ll_advance(&w, 2, &kOps, &f);  // header, begin (free), first word
  ASSERT_EQ(f.emitted.size(), 1u);
  EXPECT_EQ(f.emitted[0], (std::pair<uint32_t, uint32_t>{0x204, 0xA1}));
  EXPECT_EQ(f.begun.size(), 1u);
  EXPECT_TRUE(f.completes.empty());
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
  dma_gpu_ll_advance(&w, 3, &kOps, &f);
  ASSERT_EQ(f.emitted.size(), 3u);
  EXPECT_EQ(f.emitted[2], (std::pair<uint32_t, uint32_t>{0x20C, 0xA3}));
  EXPECT_EQ(f.completes, std::vector<int>{0});
  EXPECT_EQ(w.steps, 4u);
  EXPECT_EQ(w.rank, -1) << "a node with words is no depth slot";
}

TEST(DmaGpuLl, RandomListsTakeNodesPlusWordsCycles) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    Fake f;
    const int k = 1 + int(rng() % 40);
    std::vector<uint32_t> expect;
    uint32_t addr = 0x1000, total = 0;
    int empties = 0;
    for (int i = 0; i < k; ++i) {
      const uint32_t n = rng() % 4 == 0 ? 0 : rng() % 12;
      std::vector<uint32_t> words;
      for (uint32_t j = 0; j < n; ++j) words.push_back(rng());
      expect.insert(expect.end(), words.begin(), words.end());
      const uint32_t next = i == k - 1 ? DMA_GPU_LL_END : addr + 0x100;
      node(f, addr, next, words);
      addr += 0x100;
      total += 1 + n;
      empties += n == 0;
    }
    DmaGpuLlWalker w{};
    dma_gpu_ll_start(&w, 0x1000, 0x40000);
    uint32_t cycles = 0;
    while (w.active) {
      ASSERT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
      dma_gpu_ll_advance(&w, 1, &kOps, &f);
      ++cycles;
      ASSERT_LE(cycles, total);
    }
    EXPECT_EQ(cycles, total);
    std::vector<uint32_t> got;
    for (auto& e : f.emitted) got.push_back(e.second);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(w.rank, empties - 1);
    EXPECT_EQ(f.completes, std::vector<int>{0});
  }
}

TEST(DmaGpuLl, RankCountsEmptyNodes) {
  Fake f;
  node(f, 0x10, 0x20);
  node(f, 0x20, 0x30, {1});
  node(f, 0x30, 0x40);
  node(f, 0x40, DMA_GPU_LL_END);
  DmaGpuLlWalker w{};
  dma_gpu_ll_start(&w, 0x10, 16);
  dma_gpu_ll_advance(&w, 1000, &kOps, &f);
  EXPECT_EQ(w.rank, 2);
  EXPECT_EQ(f.completes, std::vector<int>{0});
}

TEST(DmaGpuLl, EndlessListIsCutAtTheNodeLimit) {
  Fake f;
  node(f, 0x100, 0x200, {7});
  node(f, 0x200, 0x100);
  DmaGpuLlWalker w{};
  dma_gpu_ll_start(&w, 0x100, 9);
  dma_gpu_ll_advance(&w, 0xFFFFFFFF, &kOps, &f);
  EXPECT_EQ(w.active, 0);
  EXPECT_EQ(w.aborted, 1);
  EXPECT_EQ(w.nodes, 9u);
  EXPECT_EQ(w.node_addr, 0x200u) << "the node about to be read";
  EXPECT_EQ(f.completes, std::vector<int>{1});
}

TEST(DmaGpuLl, RefusedNodeCostsItsWordsWithoutReadingThem) {
  Fake f;
  f.begin_result = 0;
  node(f, 0x100, DMA_GPU_LL_END, {1, 2, 3, 4});
  DmaGpuLlWalker w{};
  dma_gpu_ll_start(&w, 0x100, 16);
  dma_gpu_ll_advance(&w, 4, &kOps, &f);
  EXPECT_EQ(w.active, 1);
  dma_gpu_ll_advance(&w, 1, &kOps, &f);
  EXPECT_EQ(w.active, 0);
  EXPECT_TRUE(f.emitted.empty());
  EXPECT_EQ(f.reads, 1u) << "only the header";
}

TEST(DmaGpuLl, OperationThatCancelsStopsTheWalkWithoutCompletion) {
  Fake f;
  node(f, 0x100, 0x200, {1, 2, 3});
  node(f, 0x200, DMA_GPU_LL_END, {4});
  DmaGpuLlWalker w{};
  f.cancel_on_emit = &w;
  dma_gpu_ll_start(&w, 0x100, 16);
  dma_gpu_ll_advance(&w, 100, &kOps, &f);
  EXPECT_EQ(f.emitted.size(), 1u);
  EXPECT_TRUE(f.completes.empty());
  EXPECT_EQ(w.active, 0);
  EXPECT_EQ(w.state, 0);
}

TEST(DmaGpuLl, CorruptStateAborts) {
  Fake f;
  DmaGpuLlWalker w{};
  dma_gpu_ll_start(&w, 0x100, 16);
  w.state = 9;
  dma_gpu_ll_advance(&w, 1, &kOps, &f);
  EXPECT_EQ(w.active, 0);
  EXPECT_EQ(f.completes, std::vector<int>{1});
}
