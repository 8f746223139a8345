#pragma once
// Keeps the modes of physical displays: remembers them, and restores them on
// displays that come back. Main executor.
namespace orvo {

class DisplayModeKeeper {
public:
    virtual ~DisplayModeKeeper() = default;

    // At server start and after every screen-configuration change.
    virtual void displaysChanged() = 0;
};

}  // namespace orvo
