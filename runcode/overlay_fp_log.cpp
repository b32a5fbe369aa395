// Register fingerprint log: for each overlay entry call (native or
// interpreted) the registers before and after with their CRCs, so that two
// runs can be compared offline. Owns a ring of the last 65536 records
// (allocated at the first record) and the write sequence; slot = seq mod the
// ring size, so the ring always holds the newest min(seq, 65536) records.
// Emulation thread only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/hooks/cpu_state.h"
#include "core/util/crc32.h"
#include "core/timing/psx_cycles.h"
#include "runcode/overlay_loader.h"

namespace {

constexpr uint32_t kRing = 65536;
constexpr int kRegs = 34;  // r0..r31, HI, LO

struct PsxOverlayFpRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t addr;
  uint32_t in_crc;
  uint32_t out_crc;
  int32_t native;
  uint32_t in_regs[kRegs];
  uint32_t out_regs[kRegs];
};

PsxOverlayFpRecord* s_fp_ring = nullptr;
uint64_t s_fp_seq = 0;
int s_fp_enabled = -1;  // -1 not read yet

// r1..r31, HI, LO in order.
uint32_t regs_crc(const uint32_t* regs34) { return crc32_compute(regs34 + 1, sizeof(uint32_t) * (kRegs - 1)); }

void regs_of(const CPUState* cpu, uint32_t* out) {
  memcpy(out, cpu->gpr, sizeof(uint32_t) * 32);
  out[32] = cpu->hi;
  out[33] = cpu->lo;
}

bool bare_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr) return false;
  return strstr(name, "..") == nullptr && strcmp(name, ".") != 0;
}

bool put_record(FILE* f, const PsxOverlayFpRecord& r, bool first) {
  std::string s;
  s.reserve(1024);
  char b[96];
  snprintf(b, sizeof b, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",",
           first ? "" : ",\n", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.addr, r.in_crc, r.out_crc);
  s += b;
  snprintf(b, sizeof b, "\"native\":%d,\"in_regs\":[", r.native);
  s += b;
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t* regs = pass ? r.out_regs : r.in_regs;
    if (pass) s += "],\"out_regs\":[";
    for (int i = 0; i < kRegs; ++i) {
      snprintf(b, sizeof b, "%s\"0x%08X\"", i ? "," : "", regs[i]);
      s += b;
    }
  }
  s += "]}";
  return fwrite(s.data(), 1, s.size(), f) == s.size();
}

}  // namespace

extern "C" {

int overlay_fp_enabled(void) {
  if (s_fp_enabled < 0) {
    const char* v = getenv("PSX_OVERLAY_FP_LOG");
    s_fp_enabled = (v != nullptr && v[0] != '\0' && v[0] != '0') ? 1 : 0;
  }
  return s_fp_enabled;
}

void overlay_fp_reset_env_cache(void) { s_fp_enabled = -1; }

void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* cpu) {
  memcpy(out->r, cpu->gpr, sizeof out->r);
  out->hi = cpu->hi;
  out->lo = cpu->lo;
}

uint32_t overlay_regs_crc(const CPUState* cpu) {
  uint32_t regs[kRegs];
  regs_of(cpu, regs);
  return regs_crc(regs);
}

void overlay_fp_log(uint32_t pc, const OverlayRegsSnap* before, const CPUState* cpu, int native) {
  if (s_fp_ring == nullptr) s_fp_ring = new PsxOverlayFpRecord[kRing]();
  PsxOverlayFpRecord& r = s_fp_ring[s_fp_seq & (kRing - 1)];
  r.seq = s_fp_seq++;
  r.cycle = psx_cycle_count;
  r.addr = pc & 0x1FFFFFFFu;
  r.native = native;
  memcpy(r.in_regs, before->r, sizeof before->r);
  r.in_regs[32] = before->hi;
  r.in_regs[33] = before->lo;
  regs_of(cpu, r.out_regs);
  r.in_crc = regs_crc(r.in_regs);
  r.out_crc = regs_crc(r.out_regs);
}

int32_t overlay_loader_write_fp_stream(FILE* f) {
  if (f == nullptr) return -1;
  const uint64_t n = s_fp_seq < kRing ? s_fp_seq : kRing;
  bool ok = fputs("[", f) >= 0;
  for (uint64_t i = 0; ok && i < n; ++i) ok = put_record(f, s_fp_ring[(s_fp_seq - n + i) & (kRing - 1)], i == 0);
  ok = ok && fputs("]\n", f) >= 0;
  return ok ? int32_t(n) : -1;
}

// The file is written beside itself and renamed, so a reader never sees half
// a log; the name comes from the debug server's requests, hence bare names only.
int32_t overlay_loader_write_fp_file(const char* name) {
  if (!bare_name(name)) return -1;
  const std::string tmp = std::string(name) + ".tmp-p" + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  const int32_t n = overlay_loader_write_fp_stream(f);
  bool ok = n >= 0;
  ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp.c_str(), name) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return int32_t(n);
}

}  // extern "C"
