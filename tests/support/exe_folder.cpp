// Test programs stand in for the launcher's look-up of the running
// executable's folder (linked with --wrap): the setup sidecars it writes
// there would otherwise land beside the test programs in the build folder,
// where the product tests' programs read them. TW_TEST_EXE_FOLDER names the
// folder a test wants instead; unset, there is none.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" bool __wrap__Z18lm_self_exe_folderPcm(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  const char* folder = std::getenv("TW_TEST_EXE_FOLDER");
  if (!folder || !folder[0] || std::strlen(folder) + 1 > size) return false;
  std::snprintf(out, size, "%s", folder);
  return true;
}
