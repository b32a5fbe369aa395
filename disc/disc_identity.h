// Disc and BIOS identity.
#pragma once

#include <filesystem>
#include <string>

namespace TarnwheelV4 {

// The BIOS model named by a file: the stem after its last '-', upper-cased
// ("ps1-scph1001.bin" -> "SCPH1001", "openbios.bin" -> "OPENBIOS").
std::string bios_model_token(const std::filesystem::path& path);

}  // namespace TarnwheelV4
