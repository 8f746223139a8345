#pragma once
// The two permissions the host depends on: recording the screen and controlling the
// desktop (Accessibility), and the settings pages where the user grants them.
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop_access.h"
#include "protocol/wire/session_records.h"

namespace orvo {

class Permissions {
public:
    // A permission, named by its field of HostPermissions.
    using Field = bool HostPermissions::*;

    explicit Permissions(std::shared_ptr<platform::DesktopAccess> access) : access_(std::move(access)) {}

    // Never prompts.
    HostPermissions current() const;
    // Asks for whichever permission is missing; returns at once.
    void request() const;
    // Opens the settings page of the permission; nothing when its address cannot be formed.
    void openSettings(Field permission) const;

    // "x-apple.systempreferences:com.apple.preference.security?" and the page's anchor,
    // when that forms a valid address.
    static std::optional<std::string> settingsAddress(Field permission);

private:
    std::shared_ptr<platform::DesktopAccess> access_;
};

}  // namespace orvo
