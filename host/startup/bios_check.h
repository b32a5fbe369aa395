// BIOS choice and identification before a run: finds the BIOS file (command
// line, bios.cfg, the bundled image, files named by model near the
// executable), identifies it against the compiled-in images by size and
// CRC-32, activates the match, and prints what the player must do when none
// fits. State: the expected-label text and s_bios_picker_shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/machine/psx_bios_backend.h"

// The compiled-in backend whose image has the file's size and CRC-32, or
// null. The outputs receive what could be read (untouched otherwise).
const PsxBiosBackend* bios_backend_for_file(const std::filesystem::path& path, uint32_t* crc_out,
                                            uint64_t* size_out);

// True when the registry lists no usable backend (the first-run setup host).
bool bios_registry_empty();

// The id of the build's only selectable image; empty when there are none or
// several.
std::string bios_pinned_image_id();

bool validate_bios_for_launch(const std::filesystem::path& path);
std::string bios_accepted_images();
const char* psx_expected_bios_label();
std::filesystem::path resolve_bios_path(const char* name, const char* argv0);
std::filesystem::path resolve_bios_for_runtime(const char* cli_bios, const char* argv0, bool use_cli);
std::filesystem::path discover_retail_bios_near(const char* argv0);
bool resolve_match_session_bios_path(const char* session_bios, const std::filesystem::path& current_bios,
                                     const char* name, const char* argv0, std::filesystem::path& out);
