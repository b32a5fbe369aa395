// BIOS profiles: the generator's description of one BIOS image.
#include "config/bios_profile.h"

#include <gtest/gtest.h>

#include <toml.hpp>

#include "tests/support/testsupport.h"

using namespace TarnwheelV4;
using tw_test::TempDir;
using tw_test::write_text;
namespace fs = std::filesystem;

namespace {

// The valid profile that most tests start from. Some entries leave keys out on purpose: the second
// vector has no table_ram_addr, and the first install slot has neither len nor resume, so their
// defaults get checked too. Other tests edit it by exact text through replaced(), so a change of
// spelling or spacing here has to be carried over to them.
const char kProfile[] =
    "[program]\n"
    "name = \"SCPH-1001\"\n"
    "id = \"scph1001\"\n"
    "rom = \"roms/SCPH1001.BIN\"\n"
    "load_address = \"0xBFC00000\"\n"
    "entry_pc = \"bfc00100\"\n"
    "text_size = \"0x80000\"\n"
    "[program.image]\n"
    "sha256 = \"abc123\"\n"
    "redistributable = true\n"
    "[recompiler]\n"
    "seeds = \"bios/seeds.txt\"\n"
    "out_dir = \"out\"\n"
    "strict = false\n"
    "[[recompiler.bios_vectors]]\n"
    "ram_addr = \"0xA0\"\n"
    "index_reg = 9\n"
    "table_rom_addr = \"0xBFC10000\"\n"
    "table_count = 192\n"
    "table_ram_addr = \"0x200\"\n"
    "[[recompiler.bios_vectors]]\n"
    "ram_addr = \"0xB0\"\n"
    "index_reg = 9\n"
    "table_rom_addr = \"0xBFC10300\"\n"
    "table_count = 94\n"
    "[[recompiler.bios_aliases]]\n"
    "ram_addr = \"0x80001000\"\n"
    "target_key = \"0xBFC01000\"\n"
    "[recompiler.address_model]\n"
    "normalize_mask = \"0x1fffffff\"\n"
    "[[recompiler.address_model.copy]]\n"
    "name = \"kernel\"\n"
    "rom_lo = \"0xBFC10000\"\n"
    "rom_hi = \"0xBFC18000\"\n"
    "ram_lo = \"0x500\"\n"
    "runtime_base = \"0x80000500\"\n"
    "dispatch_key = \"ram\"\n"
    "kernel_bless = true\n"
    "[[recompiler.address_model.copy]]\n"
    "name = \"shell\"\n"
    "rom_lo = \"0xBFC18000\"\n"
    "rom_hi = \"0xBFC20000\"\n"
    "ram_lo = \"0x30000\"\n"
    "runtime_base = \"0x80030000\"\n"
    "dispatch_key = \"rom\"\n"
    "[[recompiler.install_slots]]\n"
    "ram_addr = \"0x80001234\"\n"
    "[[recompiler.install_slots]]\n"
    "ram_addr = \"0x80001300\"\n"
    "len = \"0x20\"\n"
    "resume = \"none\"\n"
    "[recompiler.runtime_exports]\n"
    "shell_entry_phys = \"0x30000\"\n"
    "deliver_event_ret = \"0x8000ABCD\"\n";

// A project with a marker at its root and the profile two levels down.
struct Project {
  TempDir dir;
  fs::path profile;
  Project() {
    // The profile's relative paths are expected to resolve against the folder holding this marker,
    // not against the profile's own folder.
    fs::create_directory(dir / ".git");
    fs::create_directories(dir / "bios" / "profiles");
    profile = dir / "bios" / "profiles" / "scph1001.toml";
  }
  // Overwrites the profile on each call, so one Project can serve several texts in turn, while
  // image files placed by the test stay where they are.
  BiosProfile load(const std::string& text) {
    write_text(profile, text);
    return load_bios_config(profile);
  }
  // Gives the text of whatever standard exception the load throws, the TOML library's included.
  // The fixed text at the end makes an unexpected success show up as a readable mismatch.
  std::string error(const std::string& text) {
    write_text(profile, text);
    try {
      load_bios_config(profile);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
};

// Changes the first occurrence only, which matters for text that repeats, such as index_reg. If
// the text is not found, the expectation names it before replace throws on the npos position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

}  // namespace

TEST(BiosProfile, ReadsEveryField) {
  Project p;
  // With the named image present, rom_path is expected to be that very file; the missing-file
  // cases have a test of their own.
  write_text(p.dir / "roms" / "SCPH1001.BIN", "x");
  BiosProfile b = p.load(kProfile);
  const fs::path root = p.dir.path();
  EXPECT_EQ(b.config_path, p.profile);
  // The profile lies in bios/profiles, so this equality shows that the root was found two levels
  // up.
  EXPECT_EQ(b.project_root, root);
  EXPECT_EQ(b.name, "SCPH-1001");
  EXPECT_EQ(b.id, "scph1001");
  EXPECT_EQ(b.rom_path, root / "roms" / "SCPH1001.BIN");
  EXPECT_EQ(b.load_address, 0xBFC00000u);
  // The profile spells this value without a 0x prefix, and it is still read as hex.
  EXPECT_EQ(b.entry_pc, 0xBFC00100u);
  EXPECT_EQ(b.text_size, 0x80000u);
  EXPECT_EQ(b.image_sha256, "abc123");
  EXPECT_TRUE(b.redistributable);
  EXPECT_EQ(b.seeds_path, root / "bios" / "seeds.txt");
  EXPECT_EQ(b.out_dir, root / "out");
  EXPECT_FALSE(b.strict);
  // The stem comes from the image's file name without its extension, capitals kept, and not from
  // the lower-case id.
  EXPECT_EQ(b.out_stem, "SCPH1001");
  ASSERT_EQ(b.bios_vectors.size(), 2u);
  EXPECT_EQ(b.bios_vectors[0].ram_addr, 0xA0u);
  EXPECT_EQ(b.bios_vectors[0].index_reg, 9u);
  EXPECT_EQ(b.bios_vectors[0].table_count, 192u);
  EXPECT_EQ(b.bios_vectors[0].table_ram_addr, 0x200u);
  EXPECT_EQ(b.bios_vectors[1].table_rom_addr, 0xBFC10300u);
  // The key is absent in the second vector, which reads as zero.
  EXPECT_EQ(b.bios_vectors[1].table_ram_addr, 0u);
  ASSERT_EQ(b.bios_aliases.size(), 1u);
  EXPECT_EQ(b.bios_aliases[0].target_key, 0xBFC01000u);
  ASSERT_EQ(b.address_copies.size(), 2u);
  EXPECT_EQ(b.address_copies[0].name, "kernel");
  // The dispatch_key text becomes a flag: "ram" gives true here, and "rom" gives false for the
  // shell copy below.
  EXPECT_TRUE(b.address_copies[0].dispatch_from_ram);
  EXPECT_TRUE(b.address_copies[0].kernel_bless);
  EXPECT_EQ(b.address_copies[1].runtime_base, 0x80030000u);
  EXPECT_FALSE(b.address_copies[1].dispatch_from_ram);
  EXPECT_FALSE(b.address_copies[1].kernel_bless);
  ASSERT_EQ(b.install_slots.size(), 2u);
  // A slot without len gets 0x10, and one without resume gets 0; the second slot's "none" is
  // stored as 2.
  EXPECT_EQ(b.install_slots[0].len, 0x10u);
  EXPECT_EQ(b.install_slots[0].resume, 0);
  EXPECT_EQ(b.install_slots[1].len, 0x20u);
  EXPECT_EQ(b.install_slots[1].resume, 2);
  EXPECT_EQ(b.shell_entry_phys, 0x30000u);
  EXPECT_EQ(b.deliver_event_ret, 0x8000ABCDu);
}

TEST(BiosProfile, DefaultsAndTheGameTableSpelling) {
  Project p;
  const std::string minimal =
      "[game]\nname = \"x\"\nexe = \"a/b/MAIN.EXE\"\nload_address = \"0x80010000\"\n"
      "text_size = \"0x1000\"\n[recompiler]\nseeds = \"s.txt\"\n";
  BiosProfile b = p.load(minimal);
  // Without entry_pc the load address serves as the entry.
  EXPECT_EQ(b.entry_pc, 0x80010000u);
  EXPECT_EQ(b.id, "");
  // The default output folder also hangs off the project root.
  EXPECT_EQ(b.out_dir, p.dir.path() / "generated");
  EXPECT_TRUE(b.strict);
  EXPECT_EQ(b.out_stem, "MAIN");
  EXPECT_TRUE(b.bios_vectors.empty());
  EXPECT_EQ(b.shell_entry_phys, 0u);
  EXPECT_EQ(b.deliver_event_ret, 0u);
  EXPECT_EQ(b.rom_path, p.dir.path() / "a" / "b" / "MAIN.EXE");  // kept though missing

  // The message says program.load_address even though the value stood in a [game] table, so both
  // spellings share one field name in errors.
  EXPECT_EQ(p.error(replaced(minimal, "\"0x80010000\"", "\"nope\"")),
            "config field 'program.load_address': expected hex string, got 'nope' (stoul)");
  // [program] wins over [game].
  EXPECT_EQ(p.load(minimal + "[program]\nname = \"y\"\nrom = \"r.bin\"\nload_address = \"1\"\n"
                             "text_size = \"2\"\n").name,
            "y");
}

TEST(BiosProfile, RomFoundByModelWhenTheNamedFileIsMissing) {
  Project p;
  const fs::path roms = p.dir / "roms";
  fs::create_directories(roms / "bios");
  // The search ignores case and accepts text before the model: SCPH1001 in the profile finds this
  // lower-case name in the bios folder.
  write_text(roms / "bios" / "ps1-scph1001.bin", "x");
  write_text(roms / "scph1001.img", "x");  // wrong extension
  // The .img file lies beside the missing name, the place that is preferred below, so getting the
  // one in bios/ proves that the extension was checked.
  EXPECT_EQ(p.load(kProfile).rom_path, roms / "bios" / "ps1-scph1001.bin");

  write_text(roms / "Old-SCPH1001.Rom", "x");  // beside the name wins over bios/
  EXPECT_EQ(p.load(kProfile).rom_path, roms / "Old-SCPH1001.Rom");

  // A folder in the name's place is searched past too; no match keeps the name.
  const std::string other = replaced(kProfile, "roms/SCPH1001.BIN", "roms/SCPH5501.BIN");
  fs::create_directory(roms / "SCPH5501.BIN");
  // No file for model 5501 exists yet, only the folder with that name, so the configured path
  // comes back unchanged.
  EXPECT_EQ(p.load(other).rom_path, roms / "SCPH5501.BIN");
  write_text(roms / "bios" / "eu-scph5501.rom", "x");
  EXPECT_EQ(p.load(other).rom_path, roms / "bios" / "eu-scph5501.rom");

  // A link to an image counts as the image.
  fs::create_directories(p.dir / "links");
  // The link carries model 7001 while its target carries 1001. The match must therefore use the
  // link's own name, and the path returned is the link, not the file it leads to.
  fs::create_symlink(roms / "bios" / "ps1-scph1001.bin", p.dir / "links" / "x-scph7001.bin");
  EXPECT_EQ(p.load(replaced(kProfile, "roms/SCPH1001.BIN", "links/SCPH7001.BIN")).rom_path,
            p.dir / "links" / "x-scph7001.bin");
}

TEST(BiosProfile, ValidationMessages) {
  Project p;
  const std::string f = p.profile.string();
  const std::string runtime_msg =
      f + ": a BIOS profile has no [runtime] block — it describes an image, not a preference. "
          "Runtime options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is "
          "expressed by [recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, "
          "deliver_event_ret enables the kernel-call HLE tier.)";
  // Each case breaks one thing and gives the whole message expected. Messages about the profile
  // itself begin with its path, while a bad hex string is reported by field name alone, as in the
  // last case.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(kProfile) + "[runtime]\nx = 1\n", runtime_msg},
      {"[other]\nx = 1\n", f + ": missing [program] (or [game]) block"},
      {replaced(kProfile, "rom = \"roms/SCPH1001.BIN\"\n", ""),
       f + ": [program] missing 'rom' or 'exe' field"},
      {"[program]\nname = \"x\"\nrom = \"r.bin\"\nload_address = \"1\"\ntext_size = \"2\"\n",
       f + ": missing [recompiler] block"},
      {replaced(kProfile, "seeds = \"bios/seeds.txt\"\n", ""),
       f + ": [recompiler] missing 'seeds' field"},
      {replaced(kProfile, "\"0x1fffffff\"", "\"0x0fffffff\""),
       f + ": address_model.normalize_mask must be 0x1FFFFFFF"},
      {replaced(kProfile, "dispatch_key = \"ram\"", "dispatch_key = \"RAM\""),
       f + ": address_model.copy 'kernel': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
      {replaced(kProfile, "resume = \"none\"", "resume = \"jump\""),
       f + ": install_slots 0x80001300: resume must be \"jalr\", \"fallthrough\" or \"none\", got "
           "'jump'"},
      {replaced(kProfile, "target_key = \"0xBFC01000\"", "target_key = \"-\""),
       "config field 'bios_aliases.target_key': expected hex string, got '-' (stoul)"},
  };
  // The same profile file is rewritten for each case, and the trace tells which message was being
  // checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(p.error(c.text), c.message);
  }
  // Only the start is compared, since what follows the path is the parser's own wording; rfind
  // with position 0 returns 0 exactly when the text begins with the prefix.
  EXPECT_EQ(p.error("[program\n").rfind("TOML syntax error in " + f + ": ", 0), 0u);
  // A thousand open brackets must come back as an ordinary syntax error too, despite the depth of
  // nesting.
  EXPECT_EQ(p.error("a = " + std::string(1000, '[')).rfind("TOML syntax error in " + f + ": ", 0),
            0u);
  // A missing required key and a wrong type are the TOML library's own errors.
  write_text(p.profile, replaced(kProfile, "index_reg = 9\n", ""));
  // Only the first of the two vectors has lost its index_reg, and that is enough to fail the load.
  EXPECT_THROW(load_bios_config(p.profile), std::out_of_range);
  // A string where a boolean belongs must be refused, not converted.
  write_text(p.profile, replaced(kProfile, "strict = false", "strict = \"no\""));
  EXPECT_THROW(load_bios_config(p.profile), toml::type_error);

  // This path is never written. If the load returns normally, FAIL reports it; an exception of an
  // unrelated type would escape the handler and fail the test as well.
  try {
    load_bios_config(p.dir / "missing.toml");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "config file not found: " + (p.dir / "missing.toml").string());
  }
}
