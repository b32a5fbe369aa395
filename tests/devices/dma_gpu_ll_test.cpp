/*
 * Checks a walker that steps through a linked list of packet nodes at one cycle per header and one
 * per word. Each test builds nodes in a Fake's memory map, starts a DmaGpuLlWalker at the first
 * address with a node limit, advances it by a cycle budget, then inspects the walker's fields and
 * the calls the Fake recorded. The walker reaches memory and reports its progress only through the
 * kOps callbacks, with the Fake as their context pointer. The last test instead uses the walk's
 * end, reached by stepping, to check the look-ahead count from cycles_to_end.
 */
#include "devices/dma/dma_gpu_ll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "devices/dma/dma_gpu_ll_walk.h"

namespace {

// A list in a word-addressed map, and a record of every operation.
struct Fake {
  // Keyed by byte address in steps of 4. An address with no entry reads as 0, so tests store only
  // the words they need.
  std::map<uint32_t, uint32_t> mem;
  std::vector<std::pair<uint32_t, uint32_t>> emitted;  // address, word
  std::vector<std::pair<uint32_t, uint32_t>> begun;    // node, words
  std::vector<uint32_t> headers;
  std::vector<int> completes;
  uint32_t reads = 0;
  // Returned by op_begin for each node; 0 refuses the node, so its words are neither read nor
  // emitted.
  int begin_result = 1;
  // When set, op_emit cancels this walker from inside its own dma_gpu_ll_advance call. It must
  // point to the walker being advanced and outlive the walk.
  DmaGpuLlWalker* cancel_on_emit = nullptr;
  // Keeps bits 2 to 20, giving a word-aligned address: 0x80000103 resolves to 0x100.
  uint32_t resolve_mask = 0x1FFFFC;
};

uint32_t op_resolve(void* c, uint32_t a) { return a & static_cast<Fake*>(c)->resolve_mask; }
uint32_t op_read(void* c, uint32_t a) {
  auto* f = static_cast<Fake*>(c);
  // Counted even when the address has no entry, so tests can prove that a walk touched no memory.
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

// Filled by position, so the order must follow the fields of DmaGpuLlOps.
const DmaGpuLlOps kOps = {op_resolve, op_read, op_observe, op_begin, op_emit, op_complete};

// Node at addr with the given packet words, linked to next.
void node(Fake& f, uint32_t addr, uint32_t next, std::vector<uint32_t> words = {}) {
  // The word count goes in the top byte and the link in the low 24 bits: node(f, 0x20, 0x30, {1})
  // stores 0x01000030 at 0x20 and 1 at 0x24. More than 255 words would not fit the count.
  f.mem[addr] = uint32_t(words.size()) << 24 | next;
  for (size_t i = 0; i < words.size(); ++i) f.mem[addr + 4 + 4 * uint32_t(i)] = words[i];
}

}  // namespace

TEST(DmaGpuLl, IdleWalkerHasNoEventAndIgnoresAdvance) {
  DmaGpuLlWalker w{};
  Fake f;
  // All ones means that no event is coming.
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
  dma_gpu_ll_advance(&w, 100, &kOps, &f);
  EXPECT_EQ(f.reads, 0u);
  dma_gpu_ll_start(&w, 0x100, 16);
  EXPECT_EQ(w.rank, -1);
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
  // From here the walker is active, so the zero budget, the missing read_word and the null table
  // must each leave it waiting without a read.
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
  // One cycle more than the two words left need; steps still ends at 4, one header plus three
  // words, so the spare cycle isn't counted.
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
      // At most 11 words, so a node fills 48 bytes at most and can't run into the next one 0x100
      // further on.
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
    // The limit is far above the 40 nodes a list can have, so only the end marker stops the walk.
    dma_gpu_ll_start(&w, 0x1000, 0x40000);
    uint32_t cycles = 0;
    while (w.active) {
      ASSERT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
      dma_gpu_ll_advance(&w, 1, &kOps, &f);
      ++cycles;
      // Makes a walker that never finishes fail here instead of looping forever.
      ASSERT_LE(cycles, total);
    }
    EXPECT_EQ(cycles, total);
    std::vector<uint32_t> got;
    for (auto& e : f.emitted) got.push_back(e.second);
    EXPECT_EQ(got, expect);
    // Rank starts at -1 and rises by one per empty node, so a list with none leaves it at -1.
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
  // The empty nodes 0x10, 0x30 and 0x40 take ranks 0, 1 and 2; 0x20 carries a word and is passed
  // over.
  EXPECT_EQ(w.rank, 2);
  EXPECT_EQ(f.completes, std::vector<int>{0});
}

TEST(DmaGpuLl, EndlessListIsCutAtTheNodeLimit) {
  Fake f;
  node(f, 0x100, 0x200, {7});
  node(f, 0x200, 0x100);
  DmaGpuLlWalker w{};
  dma_gpu_ll_start(&w, 0x100, 9);
  // The budget is practically unlimited, so the node limit has to end this loop. Odd visits land
  // on 0x100 and even ones on 0x200, so the ninth is 0x100 and the refused tenth would be 0x200.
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
  // The refused node still costs 1 + 4 = 5 cycles, so after four the walk must be running.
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
  // The budget would cover both nodes, so the single emitted word shows that the cancel takes
  // effect inside the running advance.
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
  // Set after the start, because an idle walker ignores advance and would never look at its state.
  w.state = 9;
  dma_gpu_ll_advance(&w, 1, &kOps, &f);
  EXPECT_EQ(w.active, 0);
  EXPECT_EQ(f.completes, std::vector<int>{1});
}

namespace {
// Reads the fake's list without recording anything; refuses the listed
// addresses as a read with side effects would be refused.
struct FakePeek {
  // Held by reference, so the Fake must outlive the peeker. Peeking leaves its read count and
  // records unchanged.
  const Fake& f;
  std::set<uint32_t> refused;
  uint32_t resolve(uint32_t a) const { return a & f.resolve_mask; }
  bool peek(uint32_t a, uint32_t* w) const {
    // False means the word can't be looked at, which differs from an address with no entry: that
    // succeeds with 0, as in op_read.
    if (refused.count(a)) return false;
    auto it = f.mem.find(a);
    *w = it == f.mem.end() ? 0 : it->second;
    return true;
  }
};
}  // namespace

// From any point of a walk, the count of cycles to its end is the cycle on
// which the walk ends (completion or the node limit), or a bound below it.
TEST(DmaGpuLl, CountToTheEndMatchesTheWalkFromAnyPoint) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Fake f;
    const int k = 1 + int(rng() % 30);
    const bool endless = rng() % 5 == 0;  // the last node links back to the first
    uint32_t addr = 0x1000;
    std::vector<uint32_t> node_addrs;
    for (int i = 0; i < k; ++i) {
      const uint32_t n = rng() % 3 == 0 ? 0 : rng() % 9;
      std::vector<uint32_t> words(n, 0x28000000u);
      const uint32_t next = i < k - 1 ? addr + 0x100 : endless ? 0x1000 : DMA_GPU_LL_END;
      node(f, addr, next, words);
      node_addrs.push_back(addr);
      addr += 0x100;
    }
    // An endless list always gets a limit of 1 to 40 nodes, since nothing else would end it; about
    // a quarter of the others get one too, which may cut them short.
    const uint32_t limit = endless || rng() % 4 == 0 ? 1 + rng() % 40 : 0x40000;
    DmaGpuLlWalker w{};
    dma_gpu_ll_start(&w, 0x1000, limit);
    // The budget may be 0, leaving the walk at its first header, or may stop it in the middle of a
    // node's words.
    dma_gpu_ll_advance(&w, rng() % 60, &kOps, &f);
    if (!w.active) continue;

    FakePeek peek{f, {}};
    // No walk here exceeds 40 nodes of 9 cycles, 360 in all, so this look-ahead never caps the
    // count and the result must be exact.
    const uint32_t to_end = dma_gpu_ll_detail::cycles_to_end(&w, peek, 0xFFFFFFF0u);
    ASSERT_GE(to_end, 1u);
    // The walker and its Fake are both copied, so stepping to the end leaves w and f at the
    // starting point for the bounds checked below.
    DmaGpuLlWalker before = w;
    Fake g = f;
    if (to_end > 1) dma_gpu_ll_advance(&before, to_end - 1, &kOps, &g);
    ASSERT_EQ(before.active, 1) << "round " << round << ": ended before the count";
    dma_gpu_ll_advance(&before, 1, &kOps, &g);
    ASSERT_EQ(before.active, 0) << "round " << round << ": still running after the count";
    ASSERT_EQ(g.completes.size(), 1u);

    // A shorter look-ahead, or a node that cannot be read quietly, gives a
    // bound that is never past the end.
    for (uint32_t ahead : {1u, 2u, 7u, 50u})
      EXPECT_EQ(dma_gpu_ll_detail::cycles_to_end(&w, peek, ahead), std::min(ahead, to_end)) << round;
    // The refused header may already be behind the walker, in which case the count can still reach
    // the true end; hence the check allows equality.
    FakePeek shy{f, {node_addrs[rng() % node_addrs.size()]}};
    const uint32_t bound = dma_gpu_ll_detail::cycles_to_end(&w, shy, 0xFFFFFFF0u);
    EXPECT_GE(bound, 1u);
    EXPECT_LE(bound, to_end) << round;
  }
  DmaGpuLlWalker idle{};
  Fake f;
  FakePeek peek{f, {}};
  // An idle walker gives the no-event value, not the look-ahead of 100.
  EXPECT_EQ(dma_gpu_ll_detail::cycles_to_end(&idle, peek, 100), 0xFFFFFFFFu);
}
