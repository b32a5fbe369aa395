// The machine's wiring: the one list of the emulated devices. Device
// initialisation, the cycle service's device order and its reset come from
// it, and so do the devices' savestate sections.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The devices in the order they are initialised.
typedef enum PsxMachineDeviceId {
  PSX_DEVICE_GPU,
  PSX_DEVICE_DMA,
  PSX_DEVICE_MDEC,
  PSX_DEVICE_TIMERS,
  PSX_DEVICE_INTERRUPTS,
  PSX_DEVICE_SIO,
  PSX_DEVICE_PADS,
  PSX_DEVICE_SPU,
  PSX_DEVICE_CDROM,
  PSX_DEVICE_COUNT
} PsxMachineDeviceId;

// A device's savestate section: its id in the container, its size, its
// writer (fills exactly that many bytes) and its reader (1 restored, 0
// refused with the device unchanged). Id 0: no section of its own (the root
// counters and the interrupt controller are framed by the container). The
// SPU's sound RAM travels beside its section as raw bytes
// (spu_get_ram_ptr / spu_get_ram_bytes).
typedef struct PsxMachineSection {
  uint32_t id;
  uint32_t (*bytes)(void);
  void (*write)(uint8_t* buf);
  int (*read)(const uint8_t* buf, uint32_t len);
} PsxMachineSection;

typedef struct PsxMachineDevice {
  const char* name;
  // Initialisation; the disc path (or null) is the CD-ROM's. Null where the
  // front end configures the device from its settings instead (the pads).
  void (*init)(const char* disc_path);
  // Place in the cycle service's order, or -1 when the service never steps it.
  int32_t service_slot;
  PsxMachineSection section;
} PsxMachineDevice;

// The list, indexed by PsxMachineDeviceId.
const PsxMachineDevice* psx_machine_devices(void);

// Initialises the devices first..last (inclusive) in list order; the front
// end's device initialisation interleaves its own steps between them.
void psx_machine_init_devices(PsxMachineDeviceId first, PsxMachineDeviceId last,
                              const char* disc_path);

// The whole machine from cold, as a test needs it: the cycle service reset
// for boot and given the machine's device list, then every device
// initialised in list order (CD-ROM with the disc path, or empty).
void psx_machine_assemble(const char* disc_path);

#ifdef __cplusplus
}
#endif
