// Link simulator (see vnet_netsim.h). State: the settings, an xorshift32
// generator, the hold queue and its counters, all in one allocation made at
// create. Invariant: queue_len counts the used slots.
#include "net/link/vnet_netsim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"

// A slot's other fields mean something only while used is true. Releasing a slot clears just that
// flag, and the old bytes stay until the slot is filled again.
struct VNetNetsimSlot {
  uint8_t data[kVNetMaxDatagram];
  uint32_t length;
  uint64_t due_ms;
  sockaddr_in source;
  bool used;
};

// Plain data throughout, so one memset in create gives zero counters and a queue of free slots.
// held, dropped and overflow are running totals, while queue_len is what waits now.
struct VNetNetsim {
  uint32_t latency_ms;
  uint32_t jitter_ms;
  uint32_t loss_pct;
  uint32_t rng;
  uint64_t held;
  uint64_t dropped;
  uint64_t overflow;
  uint32_t queue_len;
  uint32_t queue_peak;
  uint64_t next_heartbeat_ms;
  VNetNetsimSlot slots[kVNetNetsimSlots];
};

namespace {

// The two ceilings act differently in create: too much loss is clamped, too much latency leaves
// the simulator off.
constexpr uint32_t kLatencyCeiling = 2000;
constexpr uint32_t kLossCeiling = 90;
constexpr uint32_t kDefaultSeed = 0x5EED1234u;
constexpr uint64_t kHeartbeatMs = 10000;

// A value counts when it is non-empty, begins with decimal digits and fits
// 32 bits; text after the digits is ignored.
bool env_u32(const char* name, uint32_t* out) {
  const char* s = getenv(name);
  if (!s || !*s || *s < '0' || *s > '9') return false;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + uint64_t(*s - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = uint32_t(v);
  return true;
}

// One xorshift32 step. A zero state would yield zero for good, so rng must never be 0. The same
// seed gives the same sequence of draws.
uint32_t draw(VNetNetsim* sim) {
  uint32_t x = sim->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  sim->rng = x;
  return x;
}

void print_engaged(const VNetNetsim* sim) {
  fprintf(stderr,
          "vnet: *** LINK SIMULATOR ENGAGED *** +%ums recv delay, +/-%ums jitter, %u%% loss (this side only; "
          "peer adds its own). held=%llu dropped=%llu overflow=%llu queue=%u/%u\n",
          sim->latency_ms, sim->jitter_ms, sim->loss_pct, (unsigned long long)sim->held,
          (unsigned long long)sim->dropped, (unsigned long long)sim->overflow, sim->queue_len,
          kVNetNetsimSlots);
  fflush(stderr);
}

}  // namespace

VNetNetsim* vnet_netsim_create() {
  uint32_t latency = 0, loss = 0, jitter = 0, seed = 0;
  // An unset or invalid latency or loss counts as 0; with both 0 it is off.
  if (!env_u32("VNET_SIM_LATENCY_MS", &latency)) latency = 0;
  if (!env_u32("VNET_SIM_LOSS_PCT", &loss)) loss = 0;
  // Jitter is read only after this test, so setting jitter or a seed alone does not engage the
  // simulator.
  if (latency == 0 && loss == 0) return nullptr;
  if (!env_u32("VNET_SIM_JITTER_MS", &jitter)) jitter = 0;
  // A zero seed is replaced because draw could never leave that state.
  if (!env_u32("VNET_SIM_SEED", &seed) || seed == 0) seed = kDefaultSeed;
  if (loss > kLossCeiling) {
    fprintf(stderr,
            "vnet: VNET_SIM_LOSS_PCT=%u clamped to 90 — above that the handshakes never complete and the run "
            "measures nothing\n",
            loss);
    fflush(stderr);
    loss = kLossCeiling;
  }
  // Refusal covers the whole simulator: a valid loss setting is given up too.
  if (latency > kLatencyCeiling) {
    fprintf(stderr,
            "vnet: VNET_SIM_LATENCY_MS=%u exceeds the %u ms ceiling — refusing to engage (a hold that long is "
            "indistinguishable from a hung link)\n",
            latency, kLatencyCeiling);
    fflush(stderr);
    return nullptr;
  }
  // Keeps jitter <= latency, which the subtraction in vnet_netsim_hold relies on. Latency 50 with
  // jitter 80 becomes 50 and 50, so delays run from 0 to 100 ms.
  if (jitter > latency) {
    fprintf(stderr,
            "vnet: VNET_SIM_JITTER_MS=%u clamped to the %u ms latency (a wider spread would need negative delay)\n",
            jitter, latency);
    fflush(stderr);
    jitter = latency;
  }
  VNetNetsim* sim = new (std::nothrow) VNetNetsim;
  if (!sim) return nullptr;
  // Must come before the settings are stored, as it also marks each slot free.
  memset(sim, 0, sizeof *sim);
  sim->latency_ms = latency;
  sim->jitter_ms = jitter;
  sim->loss_pct = loss;
  sim->rng = seed;
  print_engaged(sim);
  sim->next_heartbeat_ms = vnet_os_monotonic_ms() + kHeartbeatMs;
  return sim;
}

void vnet_netsim_destroy(VNetNetsim* sim) {
  if (!sim) return;
  fprintf(stderr, "vnet: link simulator released — held=%llu dropped=%llu overflow=%llu peak queue=%u\n",
          (unsigned long long)sim->held, (unsigned long long)sim->dropped, (unsigned long long)sim->overflow,
          sim->queue_peak);
  fflush(stderr);
  delete sim;
}

// Decides loss first, then looks for a free slot. A result of 1 means the caller must not deliver
// the datagram itself, whether it was queued or lost.
int vnet_netsim_hold(VNetNetsim* sim, const uint8_t* data, size_t length, const sockaddr_in* source) {
  if (!sim || !data || length == 0 || length > kVNetMaxDatagram) return 0;
  // The remainder is 0 to 99, so a loss of 30 drops on 0 to 29. With no loss set no number is
  // drawn, and the sequence serves jitter alone.
  if (sim->loss_pct > 0 && draw(sim) % 100 < sim->loss_pct) {
    sim->dropped++;
    return 1;
  }
  // The first free slot is taken, so slot order says nothing about arrival order; due_ms decides
  // who leaves first.
  for (uint32_t i = 0; i < kVNetNetsimSlots; i++) {
    VNetNetsimSlot& s = sim->slots[i];
    if (s.used) continue;
    uint64_t delay = sim->latency_ms;
    if (sim->jitter_ms > 0) {
      uint32_t j = sim->jitter_ms;
      // Latency 100 and jitter 20 give 80 plus 0 to 40, so 80 to 120 ms. A later datagram can
      // therefore become due before an earlier one.
      delay = uint64_t(sim->latency_ms) - j + draw(sim) % (2 * uint64_t(j) + 1);
    }
    s.due_ms = vnet_os_monotonic_ms() + delay;
    memcpy(s.data, data, length);
    s.length = uint32_t(length);
    if (source)
      s.source = *source;
    else
      memset(&s.source, 0, sizeof s.source);
    s.used = true;
    sim->held++;
    sim->queue_len++;
    if (sim->queue_len > sim->queue_peak) sim->queue_peak = sim->queue_len;
    return 1;
  }
  // Reached only when no slot is free. The 0 makes the caller deliver the datagram now instead of
  // losing it.
  sim->overflow++;
  fprintf(stderr,
          "vnet: LINK SIMULATOR OVERFLOW — hold queue full at %u, delivering undelayed (total %llu). Timings in "
          "this run are NOT the configured ones.\n",
          kVNetNetsimSlots, (unsigned long long)sim->overflow);
  fflush(stderr);
  return 0;
}

// Scans the whole queue for the datagram with the smallest due time that has passed, and hands out
// at most one per call.
int vnet_netsim_due(VNetNetsim* sim, uint8_t* buffer, size_t capacity, sockaddr_in* source) {
  if (!sim || sim->queue_len == 0) return 0;
  uint64_t now = vnet_os_monotonic_ms();
  int pick = -1;
  for (uint32_t i = 0; i < kVNetNetsimSlots; i++) {
    const VNetNetsimSlot& s = sim->slots[i];
    if (!s.used || s.due_ms > now) continue;
    // The strict comparison keeps the lower slot when due times are equal.
    if (pick < 0 || s.due_ms < sim->slots[pick].due_ms) pick = int(i);
  }
  if (pick < 0) return 0;
  VNetNetsimSlot& s = sim->slots[pick];
  // Freed before the size check, so a datagram too large for the buffer is picked once and not on
  // each later call. The bytes stay intact for the copy below.
  s.used = false;
  sim->queue_len--;
  if (!buffer || s.length > capacity) {
    fprintf(stderr,
            "vnet: link simulator dropping a %u-byte datagram into a %u-byte buffer — this is a caller bug, not "
            "simulated loss\n",
            s.length, unsigned(capacity));
    fflush(stderr);
    return 0;
  }
  memcpy(buffer, s.data, s.length);
  if (source) *source = s.source;
  return int(s.length);
}

void vnet_netsim_heartbeat(VNetNetsim* sim) {
  if (!sim) return;
  uint64_t now = vnet_os_monotonic_ms();
  // No timer runs here: the line is printed by the first call after the interval. The next time
  // counts from now, so a long pause does not cause a burst of lines.
  if (now < sim->next_heartbeat_ms) return;
  print_engaged(sim);
  sim->next_heartbeat_ms = now + kHeartbeatMs;
}
