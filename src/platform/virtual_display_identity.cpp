#include "platform/virtual_display_identity.h"

#include <fmt/format.h>

namespace orvo {

std::string VirtualDisplayIdentity::monitorName(std::uint16_t product) { return fmt::format("ORW-{:04X}", product); }

}  // namespace orvo
