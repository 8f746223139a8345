#pragma once
// The maker and product numbers of the program's own virtual displays: the stage and
// the stand-in (substitute) display. Where the stage makes its monitors and where the
// display list leaves the stage out, these same numbers are used. On X11 a virtual
// monitor carries them in its name, in display-identifier form ("ORW-0001").
#include <cstdint>
#include <string>

namespace orvo {

struct VirtualDisplayIdentity {
    // "ORW" as an EDID maker id: three letters of five bits each.
    static constexpr std::uint16_t vendorNumber = ((('O' - 'A' + 1) << 10) | (('R' - 'A' + 1) << 5) | ('W' - 'A' + 1));
    static constexpr std::uint16_t stageProduct = 0x0001;
    static constexpr std::uint16_t standInProduct = 0x0002;

    // The RandR monitor name of the display with this product number.
    static std::string monitorName(std::uint16_t product);
};

}  // namespace orvo
