// Front-end state that the boot configuration fills from the game
// configuration and the launcher adapters share; read by the BIOS and disc
// checks and the launcher verify callbacks. Emulation-thread / launcher-thread
// only, never from the audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "disc/disc_identity.h"

extern bool s_openbios_allowed;             // the build may fall back to its bundled open BIOS
extern std::string s_bundled_bios_rel;      // relative path of the bundled BIOS image; may be empty
extern std::string s_picker_game_name;      // game title used in prompts
extern bool s_bios_picker_shown;            // set once the BIOS prompt was issued
extern bool g_headless;                     // no display
extern std::string g_lnch_session_bios;     // "openbios", "scph1001" or empty: fixed by a netplay match
// Upper-cased disc file stem -> expected serial.
extern std::unordered_map<std::string, std::string> g_disc_serials;
extern uint32_t s_expected_disc_crc;        // configured whole data-track CRC-32
extern bool s_expected_disc_crc_set;
extern TarnwheelV4::NetplayDiscExpect g_netplay_disc_expect;
// Upper-cased disc file stem -> required TOC fingerprint.
extern std::unordered_map<std::string, std::string> g_disc_netplay_fps;
// The file name stem the disc converter writes (<stem>.cue and <stem>.bin).
extern std::string s_prepare_disc_dump_name;

// For the launcher adapters.
extern const char* g_lnch_argv0;            // the executable path; null reads as ""
extern std::string g_lnch_expected_serial;
extern uint32_t g_lnch_expected_crc;
extern bool g_lnch_has_crc;
extern bool g_lnch_netplay_available;

// Written by the disc verify callback: the current disc's TOC fingerprint and
// whether netplay may use it.
extern std::string g_session_disc_fp;
extern bool g_session_netplay_disc_ok;
