// BIOS model tokens: how a BIOS file is recognised by its name alone.
#include <gtest/gtest.h>

#include "disc/disc_identity.h"

TEST(BiosModelToken, StemAfterTheLastDashUpperCased) {
  const struct {
    const char* path;
    const char* token;
  } cases[] = {
      {"ps1-scph1001.bin", "SCPH1001"},
      {"openbios.bin", "OPENBIOS"},
      {"/bios/SCPH1001.BIN", "SCPH1001"},
      {"dir-with-dash/my-ps-scph5501.rom", "SCPH5501"},
      {"scph7502", "SCPH7502"},
      {"bios-.bin", ""},
      {"a.b.c-x.bin", "X"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TarnwheelV4::bios_model_token(c.path), c.token) << c.path;
  }
}
