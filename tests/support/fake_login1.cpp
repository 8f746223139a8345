/*
 * Answers the login1 calls on the bus loop while a test sets the state and reads the records from
 * its own thread. The two sides meet in the members guarded by mutex_; the bus objects are touched
 * only inside loop_->call. An inhibitor is a pipe: the client gets the write end, and the fake
 * keeps the read end to notice when it is let go.
 */
#include "support/fake_login1.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace orvo::test {

namespace {

using namespace std::chrono_literals;

}  // namespace

FakeLogin1::FakeLogin1(const std::string& busAddress) : loop_(platform::SdBusLoop::open(busAddress)) {
    if (!loop_) throw std::runtime_error("fake login1: cannot reach the bus");
    // sd-bus keeps pointers into these tables, so they are static and outlive the slots. The
    // unprivileged flag lets ordinary callers use the methods, and the `this` registered with the
    // tables comes back to the handlers as userdata.
    static const sd_bus_vtable manager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSession", "s", "o", &FakeLogin1::getSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogin1::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable session[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LockedHint", "b", &FakeLogin1::lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_METHOD("SetBrightness", "ssu", "", &FakeLogin1::setBrightness, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    auto ok = loop_->call(
        [this](sd_bus* bus) {
            sd_bus_slot* a = nullptr;
            sd_bus_slot* b = nullptr;
            if (sd_bus_add_object_vtable(bus, &a, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         manager, this) < 0 ||
                sd_bus_add_object_vtable(bus, &b, kSessionPath, "org.freedesktop.login1.Session", session, this) < 0)
                return false;
            slots_ = {a, b};
            // The name is claimed last, so a client that sees it finds both objects already
            // answering.
            return sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
        },
        10s);
    // A call that brought no result counts as a failure, just like one that returned false.
    if (!ok.value_or(false)) throw std::runtime_error("fake login1: cannot claim its name");
}

FakeLogin1::~FakeLogin1() {
    loop_->call(
        [this](sd_bus*) {
            // Dropping the slots takes the objects off the bus, which has to happen while the loop
            // still exists.
            for (auto* slot : slots_) sd_bus_slot_unref(slot);
            slots_.clear();
            return 0;
        },
        10s);
    loop_.reset();
    // With the loop gone no handler can add an inhibitor, so the list is read without the lock.
    for (auto& inhibitor : inhibitors_) ::close(inhibitor.readEnd);
}

void FakeLogin1::setLocked(bool locked) {
    {
        std::lock_guard lock(mutex_);
        locked_ = locked;
    }
    // The mutex is free again by now: emitting the signal makes sd-bus call lockedHint for the
    // value, and that takes the same mutex. The new value is stored first, so the signal carries
    // it.
    loop_->call(
        [](sd_bus* bus) {
            return sd_bus_emit_properties_changed(bus, kSessionPath, "org.freedesktop.login1.Session", "LockedHint",
                                                  nullptr);
        },
        10s);
}

void FakeLogin1::setRefusingInhibitors(bool refusing) {
    std::lock_guard lock(mutex_);
    // Affects later Inhibit calls only; inhibitors already handed out stay valid.
    refusing_ = refusing;
}

std::vector<FakeLogin1::Inhibitor> FakeLogin1::inhibitors() const {
    std::lock_guard lock(mutex_);
    // The copies carry descriptor numbers that the fake still owns and closes, so a caller must
    // not close them.
    return inhibitors_;
}

bool FakeLogin1::inhibitorReleased(std::size_t index) const {
    int fd;
    {
        std::lock_guard lock(mutex_);
        // Throws std::out_of_range for an index that has not been handed out yet.
        fd = inhibitors_.at(index).readEnd;
    }
    pollfd p{fd, POLLIN, 0};
    // With a timeout of 0 this only takes a look, so a test that expects a release has to ask
    // repeatedly. The hang-up shows once the last copy of the write end is closed.
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
}

std::vector<FakeLogin1::BrightnessCall> FakeLogin1::brightnessCalls() const {
    std::lock_guard lock(mutex_);
    return brightness_;
}

int FakeLogin1::getSession(sd_bus_message* m, void*, sd_bus_error*) {
    const char* id = nullptr;
    // The id is read only to check the argument; each one gets the same session path.
    if (int r = sd_bus_message_read(m, "s", &id); r < 0) return r;
    return sd_bus_reply_method_return(m, "o", kSessionPath);
}

int FakeLogin1::inhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeLogin1*>(userdata);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode); r < 0) return r;
    {
        std::lock_guard lock(self->mutex_);
        // The negative result makes sd-bus send the access-denied error as the reply. No pipe
        // exists yet, so nothing has to be closed.
        if (self->refusing_) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Inhibitors are refused");
    }
    int pipe[2];
    // Without close-on-exec, a program the test spawns could inherit the write end and make a
    // released inhibitor look held.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -errno;
    {
        std::lock_guard lock(self->mutex_);
        // Recorded before the reply, so a client that has its answer can count on the entry being
        // there. The strings belong to the message and are copied here.
        self->inhibitors_.push_back(Inhibitor{what, who, why, mode, pipe[0]});
    }
    // The reply carries a copy of the write end; ours goes at once.
    int r = sd_bus_reply_method_return(m, "h", pipe[1]);
    ::close(pipe[1]);
    return r;
}

int FakeLogin1::setBrightness(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogin1*>(userdata);
    const char *subsystem = nullptr, *device = nullptr;
    std::uint32_t value = 0;
    if (int r = sd_bus_message_read(m, "ssu", &subsystem, &device, &value); r < 0) return r;
    {
        std::lock_guard lock(self->mutex_);
        // Also recorded before the reply, so the call is visible once the client has returned from
        // it.
        self->brightness_.push_back({subsystem, device, value});
    }
    return sd_bus_reply_method_return(m, "");
}

int FakeLogin1::lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
    auto* self = static_cast<FakeLogin1*>(userdata);
    std::lock_guard lock(self->mutex_);
    // sd-bus reads a "b" argument as an int, hence the cast from bool.
    return sd_bus_message_append(reply, "b", static_cast<int>(self->locked_));
}

}  // namespace orvo::test
