#pragma once
// A private D-Bus session bus that activates the desktop's services (the accessibility bus
// launcher and registry among them) from the standard service folders, with the X display
// handed to what it starts.
#include <filesystem>
#include <memory>
#include <string>

#include "support/paths.h"
#include "support/spawned_process.h"

namespace orvo::test {

class SessionBus {
public:
    // Throws when the daemon does not start.
    explicit SessionBus(const std::string& display);
    ~SessionBus();

    const std::string& address() const { return address_; }
    // DISPLAY and DBUS_SESSION_BUS_ADDRESS for clients of this bus.
    SpawnOptions clientOptions() const;

private:
    TempDir dir_;
    std::unique_ptr<SpawnedProcess> daemon_;
    std::string address_;
    std::string display_;
};

}  // namespace orvo::test
