/*
 * Builds the service objects from the parts of one platform bundle and hands them out together as
 * shared pointers. Five parts get a wrapper each, while the clipboard is passed on as it is.
 * Copies of the struct share the same services.
 */
#pragma once
// The system services the server and the session use, over one platform bundle.
#include <memory>

#include "hostkit/system/built_in_brightness.h"
#include "hostkit/system/display_directory.h"
#include "hostkit/system/display_wake.h"
#include "hostkit/system/permissions.h"
#include "hostkit/system/screen_lock.h"
#include "platform/platform.h"

namespace orvo {

struct SystemServices {
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<ScreenLock> screenLock;
    std::shared_ptr<BuiltInBrightness> brightness;
    std::shared_ptr<DisplayWake> wake;
    std::shared_ptr<DisplayDirectory> displays;
    std::shared_ptr<platform::Clipboard> clipboard;  // for the session's ClipboardBridge

    static SystemServices over(const platform::Platform& platform) {
        // The initializers are positional, so their order has to follow the order of the fields
        // above.
        return SystemServices{std::make_shared<Permissions>(platform.access),
                              std::make_shared<ScreenLock>(platform.sessionLock),
                              std::make_shared<BuiltInBrightness>(platform.backlight),
                              std::make_shared<DisplayWake>(platform.displaySleep),
                              std::make_shared<DisplayDirectory>(platform.displays),
                              platform.clipboard};
    }
};

}  // namespace orvo
