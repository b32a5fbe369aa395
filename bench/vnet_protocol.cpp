// Peer wire protocol decode of the two largest messages a match sends (a
// full INPUT bundle and a full STATE_CHUNK), and the input ring's store and
// get, which the session runs for every seat and tick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "net/protocol/vnet_protocol.h"
#include "net/protocol/vnet_rings.h"

namespace {

// Times decoding and ring access on data prepared outside the timed loops. input_bundle and
// full_chunk encode a message into a stack buffer and return just the bytes written, which the
// decode benchmarks parse repeatedly into one static message. The ring benchmarks clear their
// static ring first, because it keeps its content when the library calls the function again.
std::vector<uint8_t> input_bundle() {
  VNetInputFrame frames[21] = {};
  for (int i = 0; i < 21; i++) {
    frames[i].tick = 1000u + uint32_t(i);
    frames[i].length = 32;
    for (int b = 0; b < 32; b++) frames[i].payload[b] = uint8_t(i * 32 + b);
    frames[i].valid = 1;
  }
  uint8_t buf[kVNetMaxDatagram];
  int n = vnet_proto_encode_input(buf, sizeof buf, kVNetMagic, 0x5E55, 1, 2, 999, frames, 21);
  return std::vector<uint8_t>(buf, buf + n);
}

std::vector<uint8_t> full_chunk() {
  std::vector<uint8_t> data(kVNetMaxChunk);
  // The cast wraps modulo 256: index 19 gives 247, index 20 gives 260, stored as 4.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
  uint8_t buf[kVNetMaxDatagram];
  int n = vnet_proto_encode_state_chunk(buf, sizeof buf, kVNetMagic, 0x5E55, 1, 7, 0, data.data(), kVNetMaxChunk);
  return std::vector<uint8_t>(buf, buf + n);
}

void BM_DecodeInput21x32(benchmark::State& state) {
  const auto d = input_bundle();
  static VNetMsg msg;
  for (auto _ : state) {
    int rc = vnet_proto_decode(d.data(), d.size(), kVNetMagic, &msg);
    benchmark::DoNotOptimize(rc);
    // Makes the compiler assume memory is read here, so writes to msg cannot be dropped as unused.
    benchmark::ClobberMemory();
  }
  // The loop does not test rc, so one more decode checks the result; a rejected datagram would
  // otherwise be timed unnoticed.
  if (vnet_proto_decode(d.data(), d.size(), kVNetMagic, &msg) != 0) state.SkipWithError("decode failed");
}
BENCHMARK(BM_DecodeInput21x32);

void BM_DecodeStateChunk1120(benchmark::State& state) {
  const auto d = full_chunk();
  static VNetMsg msg;
  for (auto _ : state) {
    int rc = vnet_proto_decode(d.data(), d.size(), kVNetMagic, &msg);
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  if (vnet_proto_decode(d.data(), d.size(), kVNetMagic, &msg) != 0) state.SkipWithError("decode failed");
}
BENCHMARK(BM_DecodeStateChunk1120);

void BM_RingStore(benchmark::State& state) {
  static VNetInputRing ring;
  vnet_ring_clear(&ring);
  VNetInputFrame f{};
  f.length = 32;
  f.valid = 1;
  uint32_t tick = 0;
  for (auto _ : state) {
    f.tick = tick++;
    vnet_ring_store(&ring, &f);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RingStore);

void BM_RingGet(benchmark::State& state) {
  static VNetInputRing ring;
  vnet_ring_clear(&ring);
  // Stores ticks 0 to kVNetRingSlots - 1, the range the modulo below yields, so each lookup asks
  // for a stored tick.
  for (uint32_t t = 0; t < kVNetRingSlots; t++) {
    VNetInputFrame f{};
    f.tick = t;
    f.length = 32;
    f.valid = 1;
    vnet_ring_store(&ring, &f);
  }
  VNetInputFrame out{};
  uint32_t tick = 0;
  for (auto _ : state) {
    int hit = vnet_ring_get(&ring, tick++ % kVNetRingSlots, &out);
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RingGet);

}  // namespace
