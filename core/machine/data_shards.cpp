// Data shards: memoised pure guest functions (a debug feature, off by
// default). On entry to a function with shards, a recorded run with the
// same arguments whose input bytes are still in memory is replayed: output
// bytes written, registers restored, cycles charged. Otherwise a capture is
// armed and the bus tells the recorder every load and store until the
// function returns; anything a shard cannot reproduce (device registers, DMA
// stores, a guest thread switch, re-entry, too much memory) poisons it.
//
// State: the recorder (per byte of RAM and scratchpad a read flag, a write
// flag and the first-read value; the touched pages; the touched count; the
// poisoned flag; the armed capture), the shards in 64 lists by key, newest
// first, kept for the process lifetime, the shard folder and the statistics.
// Invariants: g_ds_recording is non-zero exactly while a capture is armed,
// and every change of it is followed by memory_store_observers_changed();
// read and write runs never cross from RAM into the scratchpad; only pages
// in the touched list have flags set.
#include "core/machine/data_shards.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"

namespace {

// Recorder space: RAM offsets, then the scratchpad from 0x200000.
constexpr uint32_t kScratchBase = 0x200000u;
constexpr uint32_t kSpace = kScratchBase + 0x400u;  // 2,098,176 bytes
constexpr uint32_t kPages = (kSpace + 4095) / 4096;  // 513, the last one partial
constexpr uint32_t kBudget = 0x400000u;              // first reads plus first writes
constexpr uint32_t kChunk = 2048;                    // cycles per replay charge

struct Run {
  uint32_t start, length;
};

struct Shard {
  uint32_t key;
  uint32_t args[4];
  uint32_t read_crc;
  std::vector<Run> read_runs, write_runs;
  std::vector<uint8_t> read_data, write_data;
  uint32_t regs[19];  // r1..r15, r24, r25, hi, lo
  uint64_t cycles;
  uint32_t replays;
  Shard* next;
};

Shard* s_lists[64] = {};

int s_enabled = 0;
std::string s_folder;  // empty: memory only

// Recorder.
uint8_t* s_rflag = nullptr;
uint8_t* s_wflag = nullptr;
uint8_t* s_saved = nullptr;
uint16_t s_touched[kPages];
uint32_t s_touched_n = 0;
uint8_t s_page_touched[kPages];
uint32_t s_count = 0;
bool s_poisoned = false;

struct Armed {
  bool on;
  CPUState* cpu;
  uint32_t key, sp, args[4], ra;
  uint64_t cycle;
};
Armed s_arm{};

struct Stats {
  uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail, bytes_replayed,
      cyc_credited;
  uint32_t last_key, last_poison_key, shards, poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale;
};
Stats s_st{};

enum class Poison { kMmio, kDma, kThread, kBudget, kStale };

void poison(Poison why) {
  if (!s_arm.on || s_poisoned) return;
  s_poisoned = true;
  ++s_st.captures_poisoned;
  s_st.last_poison_key = s_arm.key;
  switch (why) {
    case Poison::kMmio: ++s_st.poison_mmio; break;
    case Poison::kDma: ++s_st.poison_dma; break;
    case Poison::kThread: ++s_st.poison_thread; break;
    case Poison::kBudget: ++s_st.poison_budget; break;
    case Poison::kStale: ++s_st.poison_stale; break;
  }
}

inline bool recording() { return s_arm.on && !s_poisoned; }

uint8_t live_byte(uint32_t off) {
  return off < kScratchBase ? memory_get_ram_ptr()[off] : memory_get_scratchpad_ptr()[off - kScratchBase];
}

const uint8_t* live_ptr(uint32_t off) {
  return off < kScratchBase ? memory_get_ram_ptr() + off : memory_get_scratchpad_ptr() + (off - kScratchBase);
}

enum class Where { kSpace, kIgnore, kMmio };

// The recorder offset of a guest address.
Where map(uint32_t address, uint32_t* off) {
  if ((address & 0x1F800000u) == 0) {
    *off = address & (PSX_RAM_SIZE - 1);
    return Where::kSpace;
  }
  const uint32_t p = address & 0x1FFFFFFFu;
  if (p >= 0x1F800000u && p <= 0x1F8003FFu) {
    *off = kScratchBase + (p - 0x1F800000u);
    return Where::kSpace;
  }
  return p >= 0x1FC00000u ? Where::kIgnore : Where::kMmio;
}

inline void touch(uint32_t off) {
  const uint32_t page = off >> 12;
  if (!s_page_touched[page]) {
    s_page_touched[page] = 1;
    s_touched[s_touched_n++] = uint16_t(page);
  }
  if (++s_count > kBudget) poison(Poison::kBudget);
}

// Offsets of the bytes of an access: RAM wraps at its end, the scratchpad
// stops at its end.
inline uint32_t byte_off(uint32_t off, uint32_t i) {
  return off < kScratchBase ? (off + i) & (PSX_RAM_SIZE - 1) : off + i;
}

void note(uint32_t address, uint32_t width, bool write) {
  if (!recording()) return;
  uint32_t off = 0;
  const Where w = map(address, &off);
  if (w == Where::kIgnore) return;
  if (w == Where::kMmio) {
    poison(Poison::kMmio);
    return;
  }
  for (uint32_t i = 0; i < width && s_poisoned == false; ++i) {
    const uint32_t o = byte_off(off, i);
    if (o >= kSpace) break;
    if (s_wflag[o]) continue;
    if (write) {
      s_wflag[o] = 1;
      touch(o);
    } else if (!s_rflag[o]) {
      s_rflag[o] = 1;
      s_saved[o] = live_byte(o);
      touch(o);
    }
  }
}

bool recorder_alloc() {
  if (s_rflag) return true;
  uint8_t* r = static_cast<uint8_t*>(std::calloc(kSpace, 1));
  uint8_t* w = static_cast<uint8_t*>(std::calloc(kSpace, 1));
  uint8_t* v = static_cast<uint8_t*>(std::malloc(kSpace));
  if (!r || !w || !v) {
    std::free(r);
    std::free(w);
    std::free(v);
    return false;
  }
  s_rflag = r;
  s_wflag = w;
  s_saved = v;
  return true;
}

void set_recording(int32_t on) {
  g_ds_recording = on;
  memory_store_observers_changed();
}

void save_regs(const CPUState* cpu, uint32_t* regs) {
  for (int i = 1; i <= 15; ++i) regs[i - 1] = cpu->gpr[i];
  regs[15] = cpu->gpr[24];
  regs[16] = cpu->gpr[25];
  regs[17] = cpu->hi;
  regs[18] = cpu->lo;
}

void load_regs(CPUState* cpu, const uint32_t* regs) {
  for (int i = 1; i <= 15; ++i) cpu->gpr[i] = regs[i - 1];
  cpu->gpr[24] = regs[15];
  cpu->gpr[25] = regs[16];
  cpu->hi = regs[17];
  cpu->lo = regs[18];
}

// Maximal runs of flagged bytes over the touched pages in ascending order;
// a run ends where the scratchpad begins.
void collect_runs(const uint8_t* flags, std::vector<Run>& runs) {
  std::vector<uint16_t> pages(s_touched, s_touched + s_touched_n);
  std::sort(pages.begin(), pages.end());
  for (uint16_t page : pages) {
    const uint32_t lo = uint32_t(page) << 12, hi = std::min(lo + 4096, kSpace);
    for (uint32_t o = lo; o < hi; ++o) {
      if (!flags[o]) continue;
      if (!runs.empty() && runs.back().start + runs.back().length == o && o != kScratchBase) ++runs.back().length;
      else runs.push_back(Run{o, 1});
    }
  }
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void write_file(const Shard& s) {
  if (s_folder.empty()) return;
  char name[32];
  std::snprintf(name, sizeof name, "%08X_%08X.dss", s.key, s.read_crc);
  const std::string path = s_folder + "/" + name;
  std::vector<uint8_t> b;
  b.reserve(124 + 8 * (s.read_runs.size() + s.write_runs.size()) + s.read_data.size() + s.write_data.size());
  put32(b, 0x31534450u);  // "PDS1"
  put32(b, s.key);
  put32(b, uint32_t(s.cycles));
  put32(b, uint32_t(s.cycles >> 32));
  put32(b, uint32_t(s.read_runs.size()));
  put32(b, uint32_t(s.write_runs.size()));
  put32(b, uint32_t(s.read_data.size()));
  put32(b, uint32_t(s.write_data.size()));
  for (uint32_t a : s.args) put32(b, a);
  for (uint32_t r : s.regs) put32(b, r);
  for (const Run& r : s.read_runs) {
    put32(b, r.start);
    put32(b, r.length);
  }
  b.insert(b.end(), s.read_data.begin(), s.read_data.end());
  for (const Run& r : s.write_runs) {
    put32(b, r.start);
    put32(b, r.length);
  }
  b.insert(b.end(), s.write_data.begin(), s.write_data.end());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;  // a folder nobody made: the shard stays in memory only
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

void finish_capture(CPUState* cpu) {
  Shard* s = new Shard{};
  s->key = s_arm.key;
  std::memcpy(s->args, s_arm.args, sizeof s->args);
  collect_runs(s_rflag, s->read_runs);
  collect_runs(s_wflag, s->write_runs);
  for (const Run& r : s->read_runs) s->read_data.insert(s->read_data.end(), s_saved + r.start, s_saved + r.start + r.length);
  for (const Run& r : s->write_runs) {
    const uint8_t* p = live_ptr(r.start);
    s->write_data.insert(s->write_data.end(), p, p + r.length);
  }
  s->read_crc = crc32_compute(s->read_data.data(), s->read_data.size());
  save_regs(cpu, s->regs);
  s->cycles = psx_get_cycle_count_inline() - s_arm.cycle;
  Shard*& head = s_lists[(s->key >> 2) & 63];
  s->next = head;
  head = s;
  ++s_st.captures_ok;
  ++s_st.shards;
  write_file(*s);
}

bool verifies(const Shard& s) {
  size_t pos = 0;
  for (const Run& r : s.read_runs) {
    if (std::memcmp(live_ptr(r.start), s.read_data.data() + pos, r.length) != 0) return false;
    pos += r.length;
  }
  return true;
}

void replay(CPUState* cpu, Shard& s) {
  ++s.replays;
  ++s_st.replays;
  size_t pos = 0;
  for (const Run& r : s.write_runs) {
    const bool ram = r.start < kScratchBase;
    const uint32_t base = ram ? 0x80000000u + r.start : 0x1F800000u + (r.start - kScratchBase);
    for (uint32_t i = 0; i < r.length; ++i) psx_write_byte(base + i, s.write_data[pos + i]);
    if (ram) dirty_ram_mark_executable_range(r.start, r.length);
    pos += r.length;
  }
  load_regs(cpu, s.regs);
  s_st.bytes_replayed += s.write_data.size();
  const uint32_t ra = cpu->gpr[31];
  for (uint64_t left = s.cycles; left > 0;) {
    const uint32_t n = left > kChunk ? kChunk : uint32_t(left);
    psx_advance_cycles_inline(n);
    psx_check_interrupts_at(cpu, ra);
    left -= n;
  }
  s_st.cyc_credited += s.cycles;
  cpu->pc = ra;
}

// A plain name for one path component.
bool plain_name(const char* s) {
  if (s == nullptr || *s == 0 || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) return false;
  for (const char* p = s; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t g_ds_recording = 0;

void ds_note_read(uint32_t address, uint32_t width) { note(address, width, false); }
void ds_note_write(uint32_t address, uint32_t width) { note(address, width, true); }
void ds_note_dma_write(void) {
  if (recording()) poison(Poison::kDma);
}
void ds_note_thread_switch(void) {
  if (recording()) poison(Poison::kThread);
}
void ds_note_mmio(void) {
  if (recording()) poison(Poison::kMmio);
}

void ds_set_enabled(int flag) { s_enabled = flag != 0; }

void ds_init(const char* cache_folder, const char* game_id) {
  if (cache_folder == nullptr || game_id == nullptr) return;
  s_folder.clear();
  if (!plain_name(game_id)) return;
  s_folder = std::string(cache_folder) + "/" + game_id + "/datashards";
}

void ds_recorder_reset(void) {
  if (s_rflag) {
    for (uint32_t i = 0; i < s_touched_n; ++i) {
      const uint32_t lo = uint32_t(s_touched[i]) << 12, n = std::min(4096u, kSpace - lo);
      std::memset(s_rflag + lo, 0, n);
      std::memset(s_wflag + lo, 0, n);
    }
  }
  for (uint32_t i = 0; i < s_touched_n; ++i) s_page_touched[s_touched[i]] = 0;
  s_touched_n = 0;
  s_count = 0;
  s_poisoned = false;
}

int psx_datashard_enter(CPUState* cpu, uint32_t key, uint32_t third) {
  (void)third;
  if (!s_enabled) return 0;
  ++s_st.enters;
  s_st.last_key = key;
  if (s_arm.on) {
    if (key != s_arm.key && cpu == s_arm.cpu) return 0;  // a nested call of another function
    poison(Poison::kStale);
    return 0;
  }
  const uint32_t* a = &cpu->gpr[4];
  for (Shard* s = s_lists[(key >> 2) & 63]; s; s = s->next) {
    if (s->key != key || std::memcmp(s->args, a, sizeof s->args) != 0) continue;
    if (!verifies(*s)) {
      ++s_st.verify_fail;
      continue;
    }
    replay(cpu, *s);
    return 1;
  }
  if (!recorder_alloc()) return 0;
  ds_recorder_reset();
  s_arm.on = true;
  s_arm.cpu = cpu;
  s_arm.key = key;
  s_arm.sp = cpu->gpr[29];
  std::memcpy(s_arm.args, a, sizeof s_arm.args);
  s_arm.ra = cpu->gpr[31];
  s_arm.cycle = psx_get_cycle_count_inline();
  ++s_st.captures_armed;
  set_recording(1);
  return 0;
}

void psx_datashard_ret(CPUState* cpu) {
  if (!s_arm.on || cpu != s_arm.cpu || cpu->gpr[29] != s_arm.sp || cpu->gpr[31] != s_arm.ra) return;
  set_recording(0);
  if (!s_poisoned) finish_capture(cpu);
  s_arm.on = false;
  ds_recorder_reset();
}

int ds_stats_json(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const int n = std::snprintf(
      buffer, size,
      "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
      "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,"
      "\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\","
      "\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
      s_enabled, (unsigned long long)s_st.enters, (unsigned long long)s_st.replays,
      (unsigned long long)s_st.captures_armed, (unsigned long long)s_st.captures_ok,
      (unsigned long long)s_st.captures_poisoned, (unsigned long long)s_st.verify_fail, s_st.shards,
      (unsigned long long)s_st.bytes_replayed, (unsigned long long)s_st.cyc_credited, int(g_ds_recording),
      s_st.last_key, s_st.last_poison_key, s_st.poison_mmio, s_st.poison_dma, s_st.poison_thread,
      s_st.poison_budget, s_st.poison_stale);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  return size_t(n) < size ? n : int(size - 1);
}

}  // extern "C"
