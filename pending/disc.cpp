// Entry points of the disc/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).

// ---- Until disc path resolution and disc identity land: the picked path is
// mounted as given; a disc has no known identity.
#include "pending/disc_identity.h"
#include "pending/disc_path.h"

namespace TarnwheelV4 {
DiscPathResolution resolve_disc_path(const std::filesystem::path& picked) {
  DiscPathResolution r;
  r.requested_path = picked;
  r.mount_path = picked;
  r.data_path = picked;
  return r;
}
DiscIdentity identify_disc(const std::filesystem::path&, const std::string&, uint32_t, bool, bool,
                           const NetplayDiscExpect*) {
  return {};
}
}  // namespace TarnwheelV4
