#pragma once
// The services the engine takes from the operating system, handed over as one bundle
// at construction: Linux backends in the program, in-memory ones in tests.
#include <memory>

#include "platform/backlight.h"
#include "platform/clipboard.h"
#include "platform/desktop_access.h"
#include "platform/display_list.h"
#include "platform/display_sleep.h"
#include "platform/session_lock.h"

namespace orvo::platform {

struct Platform {
    std::shared_ptr<DisplayList> displays;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<SessionLock> sessionLock;
    std::shared_ptr<Backlight> backlight;
    std::shared_ptr<DisplaySleep> displaySleep;
    std::shared_ptr<DesktopAccess> access;
};

}  // namespace orvo::platform
