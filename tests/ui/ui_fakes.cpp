// The ui test program's stand-ins (see ui_fakes.h); each passes through
// unless a test scripts it.
#include "tests/ui/ui_fakes.h"

#include <cstdint>

namespace ui_fakes {
int g_netplay = 0, g_netplay_host = 0, g_hle = 1;
std::jmp_buf* g_resume_jump = nullptr;
uint32_t g_resumed_pc = 0;
std::vector<std::string> g_toasts;
std::vector<std::string> g_netplay_requests;
}  // namespace ui_fakes

using namespace ui_fakes;

extern "C" {
int __real_psx_netplay_active(void);
// With the switch at 0 the real function still answers, unlike the host and scheduler wrappers
// below, which return the scripted value regardless.
int __wrap_psx_netplay_active(void) { return g_netplay ? 1 : __real_psx_netplay_active(); }
int __wrap_psx_netplay_is_host(void) { return g_netplay_host; }
int __real_psx_hle_scheduler_enabled(void);
int __wrap_psx_hle_scheduler_enabled(void) { return g_hle; }
[[noreturn]] void __real_psx_scheduler_resume_at(uint32_t pc);
[[noreturn]] void __wrap_psx_scheduler_resume_at(uint32_t pc) {
  // The real resume does not return, so the code below runs with an armed jump and never
  // dereferences null.
  if (!g_resume_jump) __real_psx_scheduler_resume_at(pc);
  // Recorded first, because longjmp leaves this function for good.
  g_resumed_pc = pc;
  std::longjmp(*g_resume_jump, 1);
}
void __real_host_osd_push(const char* text, int duration_ms);
void __wrap_host_osd_push(const char* text, int duration_ms) {
  // Building a std::string from null is undefined, so null is recorded as empty text.
  g_toasts.push_back(std::string(text ? text : "") + "@" + std::to_string(duration_ms));
  __real_host_osd_push(text, duration_ms);
}
int __wrap_psx_netplay_request_save(int slot) {
  // Recorded and accepted without reaching netplay.
  g_netplay_requests.push_back("save " + std::to_string(slot));
  return 1;
}
int __wrap_psx_netplay_request_load(int slot) {
  g_netplay_requests.push_back("load " + std::to_string(slot));
  return 1;
}
}
