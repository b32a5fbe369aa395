// BIOS profile reader: one TOML file describing a BIOS image for the code
// generator, checked strictly (every address a hexadecimal string, the image
// path resolved against the project root). No state; every failure is an
// exception carrying the message the player sees.
#include "config/bios_profile.h"

#include <fmt/format.h>

#include <stdexcept>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/config_loader.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "disc/disc_identity.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// The key is looked up in the table, while the label gives parse_hex the field's full name.
// toml::find throws when the key is missing or its value is not a string, so an address written as
// a bare TOML integer is refused; it has to be quoted.
uint32_t hex32(const toml::value& table, const char* key, const char* label) {
  return static_cast<uint32_t>(
      parse_hex(toml::find<std::string>(table, key), label));
}

// The fallback covers only an absent key. A key that is present but malformed still goes through
// hex32 and is not quietly replaced.
uint32_t hex32_or(const toml::value& table, const char* key, const char* label, uint32_t fallback) {
  return table.contains(key) ? hex32(table, key, label) : fallback;
}

// The named image, or one of the same model beside it or in its "bios"
// folder when the name itself is missing.
fs::path resolve_rom(const fs::path& project_root, const std::string& text) {
  // An absolute path in the text wins, because joining an absolute right-hand side with operator/
  // drops the project root.
  return resolve_bios_rom(fs::absolute(project_root / text));
}

}  // namespace

// Works from the file inward: text, syntax, then the program and recompiler blocks. A throw at any
// step discards the local profile, so the caller never receives a half-filled one.
BiosProfile load_bios_config(const fs::path& path) {
  BiosProfile prof;
  // Made absolute first, since the root search and every message below use this path.
  prof.config_path = fs::absolute(path);
  const std::string where = prof.config_path.string();
  // Tested separately because read_small_file answers a plain false for a missing file, a
  // directory and an oversized file alike.
  if (!fs::exists(prof.config_path)) throw std::runtime_error("config file not found: " + where);
  prof.project_root = find_project_root(prof.config_path);

  std::string text;
  if (!read_small_file(prof.config_path, text, kTomlMaxFileBytes)) {
    throw std::runtime_error("toml::parse: file open error -> " + where);
  }
  toml::value doc;
  try {
    // The text is checked before the parser sees it. A problem is thrown as the parser's own
    // exception type, so the handler below gives both kinds the same prefix and file path.
    if (const std::string problem = toml_text_problem(text); !problem.empty()) {
      throw toml::syntax_error(problem, toml::source_location());
    }
    doc = toml_parse_text(text, where);
  } catch (const toml::syntax_error& e) {
    throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", where, e.what()));
  }

  if (doc.contains("runtime")) {
    throw std::runtime_error(fmt::format(
        "{}: a BIOS profile has no [runtime] block — it describes an image, not a preference. "
        "Runtime options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is "
        "expressed by [recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, "
        "deliver_event_ret enables the kernel-call HLE tier.)",
        where));
  }
  // When both blocks exist, [program] is used and [game] is ignored. The field labels say
  // "program." in either case.
  const char* program_key = doc.contains("program") ? "program" : "game";
  if (!doc.contains(program_key)) {
    throw std::runtime_error(fmt::format("{}: missing [program] (or [game]) block", where));
  }
  const toml::value& program = toml::find(doc, program_key);
  prof.name = toml::find<std::string>(program, "name");
  if (program.contains("id")) prof.id = toml::find<std::string>(program, "id");
  // Kept as written in the file because the output stem below is derived from it. The resolved
  // rom_path may name another image, and the stem must not change with whichever one was found.
  std::string rom_text;
  if (program.contains("rom")) {
    rom_text = toml::find<std::string>(program, "rom");
  } else if (program.contains("exe")) {
    rom_text = toml::find<std::string>(program, "exe");
  } else {
    throw std::runtime_error(fmt::format("{}: [program] missing 'rom' or 'exe' field", where));
  }
  prof.rom_path = resolve_rom(prof.project_root, rom_text);

  prof.load_address = hex32(program, "load_address", "program.load_address");
  // Without entry_pc, execution starts at the load address: load_address "0xBFC00000" alone sets
  // both fields to 0xBFC00000.
  prof.entry_pc = hex32_or(program, "entry_pc", "program.entry_pc", prof.load_address);
  prof.text_size = hex32(program, "text_size", "program.text_size");
  if (program.contains("image")) {
    const toml::value& image = toml::find(program, "image");
    if (image.contains("sha256")) prof.image_sha256 = toml::find<std::string>(image, "sha256");
    if (image.contains("redistributable")) {
      prof.redistributable = toml::find<bool>(image, "redistributable");
    }
  }

  if (!doc.contains("recompiler")) {
    throw std::runtime_error(fmt::format("{}: missing [recompiler] block", where));
  }
  const toml::value& rec = toml::find(doc, "recompiler");
  if (!rec.contains("seeds")) {
    throw std::runtime_error(fmt::format("{}: [recompiler] missing 'seeds' field", where));
  }
  prof.seeds_path = fs::absolute(prof.project_root / toml::find<std::string>(rec, "seeds"));
  // A relative out_dir hangs off the project root, not the working directory; with root /work/p
  // and no key the result is /work/p/generated.
  prof.out_dir = fs::absolute(
      prof.project_root /
      (rec.contains("out_dir") ? toml::find<std::string>(rec, "out_dir") : std::string("generated")));
  // Strict unless the file says otherwise; relaxing it takes an explicit false.
  prof.strict = rec.contains("strict") ? toml::find<bool>(rec, "strict") : true;
  // Only the last path component reaches derive_out_stem, so "bios/abc.bin" is passed as
  // "abc.bin".
  prof.out_stem = rec.contains("out_stem")
                      ? toml::find<std::string>(rec, "out_stem")
                      : derive_out_stem(fs::path(rom_text).filename().string());

  if (rec.contains("bios_vectors")) {
    for (const toml::value& e : toml::find(rec, "bios_vectors").as_array()) {
      BiosVectorTable v;
      v.ram_addr = hex32(e, "ram_addr", "bios_vectors.ram_addr");
      // The register number and the table count are plain TOML integers, unlike the quoted
      // addresses around them; a quoted number here throws.
      v.index_reg = static_cast<uint32_t>(toml::find<int64_t>(e, "index_reg"));
      v.table_rom_addr = hex32(e, "table_rom_addr", "bios_vectors.table_rom_addr");
      v.table_count = static_cast<uint32_t>(toml::find<int64_t>(e, "table_count"));
      // Zero stands for an absent key, so a written zero address cannot be told apart from none.
      v.table_ram_addr = hex32_or(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
      prof.bios_vectors.push_back(v);
    }
  }
  if (rec.contains("bios_aliases")) {
    for (const toml::value& e : toml::find(rec, "bios_aliases").as_array()) {
      BiosAlias a;
      a.ram_addr = hex32(e, "ram_addr", "bios_aliases.ram_addr");
      a.target_key = hex32(e, "target_key", "bios_aliases.target_key");
      prof.bios_aliases.push_back(a);
    }
  }
  if (rec.contains("address_model")) {
    const toml::value& model = toml::find(rec, "address_model");
    // The mask is only confirmed, not stored. It clears the top three address bits, so 0xBFC00000
    // becomes 0x1FC00000 and 0x80010000 becomes 0x00010000.
    if (model.contains("normalize_mask") &&
        hex32(model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu) {
      throw std::runtime_error(
          fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", where));
    }
    if (model.contains("copy")) {
      for (const toml::value& e : toml::find(model, "copy").as_array()) {
        BiosAddrCopy c;
        c.name = toml::find<std::string>(e, "name");
        c.rom_lo = hex32(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = hex32(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = hex32(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = hex32(e, "runtime_base", "address_model.copy.runtime_base");
        const std::string key = toml::find<std::string>(e, "dispatch_key");
        // Checked before the word is reduced to a bool; otherwise a typo, or "RAM" in capitals,
        // would silently count as "rom".
        if (key != "ram" && key != "rom") {
          throw std::runtime_error(fmt::format(
              "{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'",
              where, c.name, key));
        }
        c.dispatch_from_ram = key == "ram";
        if (e.contains("kernel_bless")) c.kernel_bless = toml::find<bool>(e, "kernel_bless");
        prof.address_copies.push_back(std::move(c));
      }
    }
  }
  if (rec.contains("install_slots")) {
    for (const toml::value& e : toml::find(rec, "install_slots").as_array()) {
      BiosInstallSlot s;
      s.ram_addr = hex32(e, "ram_addr", "install_slots.ram_addr");
      // An absent len means 16, the room of four MIPS instructions. When given, it is a quoted
      // hexadecimal string like the addresses.
      s.len = hex32_or(e, "len", "install_slots.len", 0x10);
      // The three words are stored as 0, 1 and 2, which code using the slot has to agree with.
      // Without the key, the struct's own default stays.
      if (e.contains("resume")) {
        const std::string resume = toml::find<std::string>(e, "resume");
        if (resume == "jalr") {
          s.resume = 0;
        } else if (resume == "fallthrough") {
          s.resume = 1;
        } else if (resume == "none") {
          s.resume = 2;
        } else {
          // The slot's address was read first so that the message can identify the entry; 0xDF80
          // prints as 0x0000DF80.
          throw std::runtime_error(fmt::format(
              "{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or \"none\", "
              "got '{}'",
              where, s.ram_addr, resume));
        }
      }
      prof.install_slots.push_back(s);
    }
  }
  if (rec.contains("runtime_exports")) {
    const toml::value& ex = toml::find(rec, "runtime_exports");
    // Each export is optional by itself: leaving one out sets it to 0 and does not affect the
    // other.
    prof.shell_entry_phys = hex32_or(ex, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
    prof.deliver_event_ret =
        hex32_or(ex, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
  }
  return prof;
}

}  // namespace TarnwheelV4
