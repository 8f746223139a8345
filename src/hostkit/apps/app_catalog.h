#pragma once
// The running applications with their windows, their icons, and the installed ones.
// Main executor, except installedApps.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "protocol/wire/catalog_records.h"

namespace orvo {

class AppCatalog {
public:
    // An empty catalog that does nothing before start.
    using Factory = std::function<std::shared_ptr<AppCatalog>()>;

    virtual ~AppCatalog() = default;

    // Called on the main executor whenever a refresh gives a list that differs from the
    // last one, the first refresh after start included. Set before start.
    std::function<void(std::vector<AppInfo>)> onChange;

    // Watches the applications and refreshes every 2 seconds; refreshes once at once.
    virtual void start() = 0;
    // No onChange afterwards.
    virtual void stop() = 0;
    // PNG bytes of the application's icon at 128 x 128; nothing for an unknown bundle.
    virtual std::optional<Bytes> iconPNG(const std::string& bundleID) = 0;
    // The installed applications, one per bundle identifier, sorted by name. Any thread.
    virtual std::vector<InstalledApp> installedApps() = 0;
};

}  // namespace orvo
