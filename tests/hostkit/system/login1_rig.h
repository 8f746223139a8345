#pragma once
// A private bus with the fake login1 on it, and our logind client connected to it.
#include <memory>

#include "platform/linux/logind.h"
#include "support/dbus_fixture.h"
#include "support/fake_login1.h"

namespace orvo::test {

struct Login1Rig {
    PrivateBus bus;
    FakeLogin1 login1{bus.address()};
    std::shared_ptr<platform::Logind> logind = platform::Logind::connect(bus.address());
};

}  // namespace orvo::test
