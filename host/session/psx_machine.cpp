// The machine's wiring: the one place that lists the emulated devices. The
// list is in initialisation order (GPU, DMA, MDEC, root counters, interrupt
// controller, serial port, pads, SPU, CD-ROM); each device that the lazy
// cycle service steps carries its slot in the service order (serial port,
// CD-ROM, DMA, root counters, vblank clock, SPU sample event), and the
// service's device list (psx_machine_cycle_devices, which core's cycle
// service reaches through core/timing/device_service.h) is derived from it when the
// program is compiled.
//
// The service's fast pass is generated here from the same list
// (core/machine/device_service_fast.h), and each entry names its savestate section.
//
// State: none beyond the constant tables. Invariants: every device appears
// once; the service slots are 0..5 without gaps; the clock devices (root
// counters, vblank, sample event) close the service list and the devices
// before them have idle flags, as the fast pass needs (checked when
// compiling).
#include "host/session/psx_machine.h"

#include <array>
#include <cstddef>

// Both the devices' own headers and core's declarations of what it calls in
// them: one translation unit that sees both keeps them in step.
#include "core/hooks/device_calls.h"
#include "core/timing/device_service.h"
#include "core/machine/device_service_fast.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kSpuIrqLine = 1u << 9;

struct Device {
  PsxMachineDevice machine;
  PsxCycleDevice cycle;  // meaningful when machine.service_slot >= 0
};

constexpr PsxCycleDevice kNotStepped = {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr PsxMachineSection kNoSection = {0, nullptr, nullptr, nullptr};

// The GPU's snapshot calls take untyped buffers; its section speaks bytes.
constexpr PsxMachineSection kGpuSection = {
    7, [] { return static_cast<uint32_t>(gpu_snapshot_bytes()); },
    [](uint8_t* buf) { gpu_snapshot_write(buf); },
    [](const uint8_t* buf, uint32_t len) { return gpu_snapshot_read(buf, len); }};

// The one list.
constexpr Device kDevices[] = {
    {{"gpu", [](const char*) { gpu_init(); }, -1, kGpuSection}, kNotStepped},
    {{"dma", [](const char*) { dma_init(); }, 2, {12, dma_snapshot_bytes, dma_snapshot_write, dma_snapshot_read}},
     {"dma", 0, &g_dma_idle, nullptr, dma_cycles_to_internal_event, dma_cycles_to_deliverable_irq,
      dma_advance}},
    {{"mdec", [](const char*) { mdec_init(); }, -1, {15, mdec_snapshot_bytes, mdec_snapshot_write, mdec_snapshot_read}},
     kNotStepped},
    {{"timers", [](const char*) { timers_init(); }, 3, kNoSection},
     {"timers", PSX_CYCLE_DEVICE_CLOCK, nullptr, nullptr, [] { return timers_cycles_to_irq(kAll); },
      timers_cycles_to_irq, timers_advance}},
    {{"interrupts", [](const char*) { interrupts_init(); }, 4, kNoSection},
     // The vblank clock: the idle skipper stops at a vblank whatever I_MASK.
     {"vblank", PSX_CYCLE_DEVICE_CLOCK | PSX_CYCLE_DEVICE_VBLANK, nullptr, nullptr,
      interrupts_cycles_to_vblank, [](uint32_t) { return interrupts_cycles_to_vblank(); },
      interrupts_advance_cycles}},
    {{"sio", [](const char*) { sio_init(); }, 0, {13, sio_snapshot_bytes, sio_snapshot_write, sio_snapshot_read}},
     {"sio", 0, &g_sio_idle, nullptr, [] { return sio_cycles_to_irq(kAll); }, sio_cycles_to_irq,
      sio_advance}},
    {{"pads", nullptr, -1, kNoSection}, kNotStepped},
    {{"spu", [](const char*) { spu_init(); }, 5, {9, spu_snapshot_bytes, spu_snapshot_write, spu_snapshot_read}},
     // The SPU sample event: its service takes no cycle count.
     {"spu_sample_event", PSX_CYCLE_DEVICE_CLOCK, nullptr, nullptr, psx_spu_sample_event_cycles_to_next,
      [](uint32_t mask) {
        return (mask & kSpuIrqLine) ? psx_spu_sample_event_cycles_to_next() : kAll;
      },
      [](uint32_t) { psx_spu_sample_event_service(); }}},
    {{"cdrom", [](const char* disc) { cdrom_init(disc); }, 1,
      {11, cdrom_snapshot_bytes, cdrom_snapshot_write, cdrom_snapshot_read}},
     {"cdrom", 0, &g_cdrom_idle, &g_cdrom_quiet_until, [] { return cdrom_cycles_to_irq(kAll); }, cdrom_cycles_to_irq,
      cdrom_advance}},
};

constexpr size_t kCount = sizeof(kDevices) / sizeof(kDevices[0]);
static_assert(kCount == PSX_DEVICE_COUNT, "one entry per PsxMachineDeviceId, in its order");

constexpr size_t count_stepped() {
  size_t n = 0;
  for (const Device& d : kDevices) n += d.machine.service_slot >= 0 ? 1 : 0;
  return n;
}
constexpr size_t kStepped = count_stepped();

// The service list: the stepped devices by their slot.
constexpr std::array<PsxCycleDevice, kStepped> service_list() {
  std::array<PsxCycleDevice, kStepped> out{};
  for (const Device& d : kDevices) {
    if (d.machine.service_slot >= 0) out[static_cast<size_t>(d.machine.service_slot)] = d.cycle;
  }
  return out;
}

constexpr bool service_list_sound() {
  bool seen[kStepped] = {};
  for (const Device& d : kDevices) {
    const int32_t s = d.machine.service_slot;
    if (s < 0) continue;
    if (static_cast<size_t>(s) >= kStepped || seen[s]) return false;
    seen[s] = true;
  }
  const auto list = service_list();
  for (size_t i = 0; i < kStepped; ++i) {
    const bool clock = (list[i].flags & PSX_CYCLE_DEVICE_CLOCK) != 0;
    if (clock != (i + 3 >= kStepped)) return false;  // the clock devices close the list
  }
  return true;
}
static_assert(service_list_sound(), "service slots 0..n-1 once each, clock devices last");

constexpr std::array<PsxCycleDevice, kStepped> kServiceList = service_list();

constexpr std::array<PsxMachineDevice, kCount> machine_list() {
  std::array<PsxMachineDevice, kCount> out{};
  for (size_t i = 0; i < kCount; ++i) out[i] = kDevices[i].machine;
  return out;
}
constexpr std::array<PsxMachineDevice, kCount> kMachineList = machine_list();

}  // namespace

extern "C" {

const PsxCycleDevices psx_machine_cycle_devices = {
    kServiceList.data(), static_cast<uint32_t>(kServiceList.size()),
    interrupts_service_scheduled_events, &PsxCycleFastPassOf<kServiceList>::kPass};

const PsxMachineDevice* psx_machine_devices(void) { return kMachineList.data(); }

void psx_machine_init_devices(PsxMachineDeviceId first, PsxMachineDeviceId last,
                              const char* disc_path) {
  for (int i = first; i <= last && i < PSX_DEVICE_COUNT; ++i) {
    if (kMachineList[static_cast<size_t>(i)].init) kMachineList[static_cast<size_t>(i)].init(disc_path);
  }
}

void psx_machine_assemble(const char* disc_path) {
  psx_cycles_set_devices(nullptr);
  psx_cycles_reset_for_boot();
  psx_machine_init_devices(PSX_DEVICE_GPU, PSX_DEVICE_CDROM, disc_path);
}

}  // extern "C"
