// What the ui test program scripts of its neighbours (linked wrapped, see
// cmake/tests.cmake): netplay's state, the scheduler's mode, the resume that
// ends a load (caught with a jump while a test arms one), the toasts shown
// (recorded, then passed on) and netplay's synced save and load requests.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace ui_fakes {

extern int g_netplay, g_netplay_host, g_hle;
extern std::jmp_buf* g_resume_jump;
extern uint32_t g_resumed_pc;
// Toasts as "text@duration".
extern std::vector<std::string> g_toasts;
// Netplay's synced requests as "save N" / "load N".
extern std::vector<std::string> g_netplay_requests;

}  // namespace ui_fakes
