/*
 * Keeps a copy of the session's lock state and sends requests to logind through one bus loop.
 * Connecting runs attach on the bus thread, which finds the session, subscribes to its property
 * changes and reads the lock hint. Each later signal that mentions the hint leads to a fresh read,
 * and subscribers hear of it only when the value differs from the stored one. A stored session
 * path is what marks the object as available, and the requests depend on it.
 */
#include "platform/linux/logind.h"

#include <fcntl.h>

#include <unistd.h>

#include <cstring>

namespace orvo::platform {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// sd-bus counts in microseconds: 2000 ms becomes 2,000,000.
std::uint64_t micros(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()) * 1000u; }

}  // namespace

std::shared_ptr<Logind> Logind::connect(const std::string& busAddress, LogindTimings timings) {
    auto loop = SdBusLoop::open(busAddress);
    std::shared_ptr<Logind> logind(new Logind(std::move(loop), timings));
    if (logind->loop_) {
        logind->loop_->call(
            [weak = std::weak_ptr<Logind>(logind)](sd_bus* bus) {
                // The loop holds only a weak pointer, so a call that runs after the object has
                // gone finds nothing and does nothing.
                if (auto self = weak.lock()) self->attach(bus);
                return 0;
            },
            timings.callLimit * 2);
    }
    return logind;
}

Logind::Logind(std::unique_ptr<SdBusLoop> loop, LogindTimings timings) : loop_(std::move(loop)), timings_(timings) {}

Logind::~Logind() {
    if (!loop_) return;
    loop_->call(
        [this](sd_bus*) {
            // The slot carries a raw pointer to this object, so it is released on the bus thread
            // before the object goes.
            match_ = sd_bus_slot_unref(match_);
            return 0;
        },
        timings_.callLimit);
    // Reset by hand because loop_ is declared first and would otherwise be destroyed last, after
    // the mutex and the subscribers that its callbacks use.
    loop_.reset();
}

void Logind::attach(sd_bus* bus) {
    // Bounds each method call; connect allows twice as much for the whole of attach, 4000 ms at
    // the default.
    sd_bus_set_method_call_timeout(bus, micros(timings_.callLimit));
    // "auto" names the caller's session, or the user's graphical one.
    const char* path = nullptr;
    BusError error;
    BusMessage reply;
    if (sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSession", &error.error, &reply.message, "s",
                           "auto") < 0 ||
        sd_bus_message_read(reply.message, "o", &path) < 0 || !path)
        return;
    const std::string sessionPath = path;
    // The subscription comes before the first read, so a change that falls between the two still
    // brings a signal. If it fails, the path stays empty and the object stays unavailable.
    if (sd_bus_match_signal(bus, &match_, kService, sessionPath.c_str(), "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", &Logind::onPropertiesChanged, this) < 0)
        return;
    {
        std::lock_guard lock(mutex_);
        sessionPath_ = sessionPath;
    }
    readLockedHint(bus, sessionPath);
}

bool Logind::available() const {
    std::lock_guard lock(mutex_);
    return !sessionPath_.empty();
}

std::string Logind::sessionPath() const {
    std::lock_guard lock(mutex_);
    return sessionPath_;
}

void Logind::readLockedHint(sd_bus* bus, const std::string& sessionPath) {
    // sd-bus stores a 'b' value in an int, so a bool would be too small here.
    int value = 0;
    BusError error;
    if (sd_bus_get_property_trivial(bus, kService, sessionPath.c_str(), kSession, "LockedHint", &error.error, 'b',
                                    &value) < 0)
        return;
    bool changed;
    {
        std::lock_guard lock(mutex_);
        changed = locked_ != (value != 0);
        locked_ = value != 0;
    }
    // Notified after the mutex is released, since it is not recursive and isLocked takes it too.
    if (changed) subscribers_.notify(value != 0);
}

int Logind::onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Logind*>(userdata);
    const char* interface = nullptr;
    // The message's parts must be read in order: the interface name, the changed properties with
    // their values, then the names of the invalidated ones.
    if (sd_bus_message_read(message, "s", &interface) < 0 || !interface || std::strcmp(interface, kSession) != 0)
        return 0;
    // Whether LockedHint is among the changed or the invalidated properties: either
    // way the current value is read again.
    bool mentioned = false;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0) return 0;
        if (name && std::strcmp(name, "LockedHint") == 0) mentioned = true;
        // The value has to be stepped over, because a container can only be left once it has been
        // read to its end.
        sd_bus_message_skip(message, "v");
        sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    if (sd_bus_message_enter_container(message, 'a', "s") >= 0) {
        const char* name = nullptr;
        while (sd_bus_message_read(message, "s", &name) > 0)
            if (name && std::strcmp(name, "LockedHint") == 0) mentioned = true;
        sd_bus_message_exit_container(message);
    }
    if (mentioned) self->readLockedHint(sd_bus_message_get_bus(message), sd_bus_message_get_path(message));
    return 0;
}

bool Logind::isLocked() {
    std::lock_guard lock(mutex_);
    return locked_;
}

Subscription Logind::onChange(asio::any_io_executor executor, std::function<void(bool)> handler) {
    return subscribers_.add(std::move(executor), std::move(handler));
}

int Logind::inhibitIdle(const std::string& who, const std::string& why) {
    // This also covers a missing loop: only attach sets the path, and it runs only when there is a
    // loop.
    if (!available()) return -1;
    // The texts are captured by copy because the call may still run after this method has stopped
    // waiting.
    auto fd = loop_->call(
        [who, why](sd_bus* bus) {
            BusError error;
            BusMessage reply;
            int held = -1;
            if (sd_bus_call_method(bus, kService, kManagerPath, kManager, "Inhibit", &error.error, &reply.message,
                                   "ssss", "idle", who.c_str(), why.c_str(), "block") < 0 ||
                sd_bus_message_read(reply.message, "h", &held) < 0 || held < 0)
                return -1;
            // The reply owns its descriptor; keep a copy of our own.
            return ::fcntl(held, F_DUPFD_CLOEXEC, 3);
        },
        timings_.callLimit * 2,
        // An inhibitor granted after we stopped waiting must not stay held.
        [](int late) {
            if (late >= 0) ::close(late);
        });
    return fd.value_or(-1);
}

bool Logind::setBrightness(const std::string& subsystem, const std::string& device, std::uint32_t value) {
    const std::string path = sessionPath();
    if (path.empty()) return false;
    auto done = loop_->call(
        [path, subsystem, device, value](sd_bus* bus) {
            BusError error;
            return sd_bus_call_method(bus, kService, path.c_str(), kSession, "SetBrightness", &error.error,
                                      nullptr, "ssu", subsystem.c_str(), device.c_str(), value) >= 0;
        },
        timings_.callLimit * 2);
    // No answer within the limit counts as not done, though logind may still carry out the
    // request.
    return done.value_or(false);
}

}  // namespace orvo::platform
