#pragma once
// What this program may do on the desktop, and the desktop's link opener.
#include <string>

namespace orvo::platform {

class DesktopAccess {
public:
    virtual ~DesktopAccess() = default;
    // The screen's contents can be read.
    virtual bool canRecordScreen() = 0;
    // Input can be injected and windows placed.
    virtual bool canControlDesktop() = 0;
    // Asks the user for whichever of the two is missing, where the platform can.
    virtual void requestAccess() = 0;
    // Hands the address to the desktop's opener; nothing when there is none.
    virtual void openAddress(const std::string& address) = 0;
};

}  // namespace orvo::platform
