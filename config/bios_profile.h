// BIOS profiles: TOML files that describe one BIOS image to the code
// generator (where it is, where it loads and starts, and the kernel tables the
// generator and the run time must know about).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarnwheelV4 {

struct BiosVectorTable {
  uint32_t ram_addr = 0;
  uint32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  uint32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

struct BiosAlias {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

struct BiosAddrCopy {
  std::string name;
  uint32_t rom_lo = 0;
  uint32_t rom_hi = 0;
  uint32_t ram_lo = 0;
  uint32_t runtime_base = 0;
  bool dispatch_from_ram = false;
  bool kernel_bless = false;
};

struct BiosInstallSlot {
  uint32_t ram_addr = 0;
  uint32_t len = 0x10;
  int32_t resume = 0;  // 0 jalr, 1 fallthrough, 2 none
};

struct BiosProfile {
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  std::string name;
  std::string id;
  std::filesystem::path rom_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  std::string image_sha256;
  bool redistributable = false;
  std::filesystem::path seeds_path;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVectorTable> bios_vectors;
  std::vector<BiosAlias> bios_aliases;
  std::vector<BiosAddrCopy> address_copies;
  std::vector<BiosInstallSlot> install_slots;
  uint32_t shell_entry_phys = 0;
  uint32_t deliver_event_ret = 0;
};

// Reads and validates a profile. Throws std::runtime_error with a message
// naming the file; a missing required key or a value of the wrong TOML type
// raises the TOML library's own error. No partial record is returned.
BiosProfile load_bios_config(const std::filesystem::path& path);

}  // namespace TarnwheelV4
