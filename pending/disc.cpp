// Entry points of the disc/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).

// ---- Until the disc identity work lands. Delete this group at merge.
#include "disc/disc_identity.h"

namespace TarnwheelV4 {
DiscIdentity identify_disc(const std::filesystem::path&, const std::string&, uint32_t, bool, bool,
                           const NetplayDiscExpect*) {
  return {};
}
}  // namespace TarnwheelV4
// ---- end of the disc identity group.
