// Savestate sections of the DMA controller, CD-ROM, SPU and serial port:
// writing all four and reading them back (netplay's rollback snapshot and
// restore take them every frame), against copying the same bytes twice with
// memcpy; and the SPU's three part digests (taken at every netplay frame
// commit), against zlib's CRC-32 over the same 3,120 bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/timing/psx_cycles.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/render_backend.h"
#include "host/session/psx_machine.h"

namespace {

// A machine whose SPU has voices playing, so the sections are not all zero.
void busy_machine() {
  gr_set_backend(0);
  psx_machine_assemble(nullptr);
  spu_write(0x1F801DAA, 0xC080);
  for (int v = 0; v < 24; ++v) {
    spu_write(0x1F801C00 + 16 * v, 0x3FFF);
    spu_write(0x1F801C04 + 16 * v, 0x0400 + 0x40 * v);
    spu_write(0x1F801C06 + 16 * v, 0x0200);
    spu_write(0x1F801C08 + 16 * v, 0x00FF);
  }
  spu_write(0x1F801D88, 0xFFFF);
  spu_write(0x1F801D8A, 0x00FF);
  int16_t pcm[2 * 256];
  spu_render(pcm, 256);
}

struct Buffers {
  std::vector<uint8_t> dma, cd, spu, sio;
  Buffers()
      : dma(dma_snapshot_bytes()), cd(cdrom_snapshot_bytes()), spu(spu_snapshot_bytes()), sio(sio_snapshot_bytes()) {}
  size_t total() const { return dma.size() + cd.size() + spu.size() + sio.size(); }
};

void BM_DeviceSectionsWriteAndRead(benchmark::State& state) {
  busy_machine();
  Buffers b;
  for (auto _ : state) {
    dma_snapshot_write(b.dma.data());
    cdrom_snapshot_write(b.cd.data());
    spu_snapshot_write(b.spu.data());
    sio_snapshot_write(b.sio.data());
    int ok = dma_snapshot_read(b.dma.data(), uint32_t(b.dma.size()));
    ok &= cdrom_snapshot_read(b.cd.data(), uint32_t(b.cd.size()));
    ok &= spu_snapshot_read(b.spu.data(), uint32_t(b.spu.size()));
    ok &= sio_snapshot_read(b.sio.data(), uint32_t(b.sio.size()));
    if (!ok) state.SkipWithError("a section was refused");
    benchmark::DoNotOptimize(b.spu.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.total()) * 2);
}
BENCHMARK(BM_DeviceSectionsWriteAndRead);

// The peer: the same bytes copied out and back in with no field walk.
void BM_DeviceSectionsMemcpyPeer(benchmark::State& state) {
  busy_machine();
  Buffers b;
  std::vector<uint8_t> src(b.total()), dst(b.total());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
    std::memcpy(src.data(), dst.data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.total()) * 2);
}
BENCHMARK(BM_DeviceSectionsMemcpyPeer);

void BM_SpuPartDigests(benchmark::State& state) {
  busy_machine();
  uint32_t d[3];
  for (auto _ : state) {
    spu_snapshot_part_digests(d);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_SpuPartDigests);

// The peer: zlib's CRC-32 over an already written section, no write.
void BM_SpuSectionZlibCrcPeer(benchmark::State& state) {
  busy_machine();
  std::vector<uint8_t> s(spu_snapshot_bytes());
  spu_snapshot_write(s.data());
  for (auto _ : state) {
    uLong c0 = crc32(0, s.data(), 512);
    uLong c1 = crc32(0, s.data() + 512, 2544);
    uLong c2 = crc32(0, s.data() + 3056, 64);
    benchmark::DoNotOptimize(c0 + c1 + c2);
  }
}
BENCHMARK(BM_SpuSectionZlibCrcPeer);

}  // namespace
