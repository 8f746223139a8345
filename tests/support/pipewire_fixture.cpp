/*
 * Brings up pipewire on a session bus of its own, then WirePlumber and pipewire-pulse as its
 * clients. The order matters because each step needs what the one before it produced: the bus
 * address and pid arrive over a report descriptor, the socket file shows that pipewire is up, and
 * the default metadata shows that WirePlumber has done its setup. The services and pw-dump all
 * take their environment from clientOptions(), so they meet in the same runtime folder. The
 * queries run pw-dump afresh and search its JSON list; no result is kept between calls.
 */
#include "support/pipewire_fixture.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

#include "support/paths.h"

namespace orvo::test {

namespace {

constexpr int kReportFd = 3;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// A field of an object in pw-dump's list, or an empty object.
nlohmann::json field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // The empty object lets callers chain field() and value() over missing parts, since value()
    // throws on anything that is not an object.
    return it != object.end() && it->is_object() ? *it : nlohmann::json::object();
}

bool isNode(const nlohmann::json& object, const std::string& name) {
    return object.value("type", "") == "PipeWire:Interface:Node" &&
           field(field(object, "info"), "props").value("node.name", "") == name;
}

// Runs a program with its output in a log file of the fixture's folder; exec keeps the
// recorded pid the program's own.
std::vector<std::string> logged(const std::string& program, const std::filesystem::path& log) {
    return {"sh", "-c", "exec " + program + " >'" + log.string() + "' 2>&1"};
}

}  // namespace

PipeWireServer::PipeWireServer() : dir_("pipewire"), runtime_(dir_ / "run") {
    std::filesystem::create_directories(runtime_);
    // XDG_RUNTIME_DIR is meant for its owner alone, so the mode becomes 0700 whatever the umask
    // gave.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "config");

    // dbus-run-session ends its bus when its child ends, so pipewire is that child; the
    // shell reports the bus and its own pid, which exec hands to pipewire.
    SpawnOptions options = clientOptions();
    // clientOptions() fills this in from busAddress_, which is not known until the script below
    // has reported it.
    options.environment.erase("DBUS_SESSION_BUS_ADDRESS");
    options.reportDescriptor = kReportFd;
    options.discardErrors = true;
    // Two lines go to descriptor 3, the address first and then the pid, and are read back in that
    // order; 3>&- keeps pipewire from inheriting the descriptor.
    const std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" >&3; echo $$ >&3; exec pipewire >'" +
                               (dir_ / "pipewire.log").string() + "' 2>&1 3>&-";
    session_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"dbus-run-session", "--", "sh", "-c", script}, std::move(options));
    auto address = session_->readReportLine(kStartLimit);
    auto pid = session_->readReportLine(kStartLimit);
    if (!address || address->empty() || !pid) throw std::runtime_error("dbus-run-session did not start pipewire");
    busAddress_ = *address;
    pipewire_ = static_cast<pid_t>(std::stol(*pid));

    // pipewire must be listening before WirePlumber connects.
    const auto socket = runtime_ / "pipewire-0";
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!std::filesystem::exists(socket)) {
        // Gives up early when the session has ended, instead of polling for the full 30 seconds.
        if (std::chrono::steady_clock::now() > deadline || !session_->running())
            throw std::runtime_error("pipewire did not come up");
        std::this_thread::sleep_for(kPollInterval);
    }
    // busAddress_ is set by now, so both services get the private bus through clientOptions().
    wireplumber_ = std::make_unique<SpawnedProcess>(logged("wireplumber", dir_ / "wireplumber.log"), clientOptions());
    pulse_ = std::make_unique<SpawnedProcess>(logged("pipewire-pulse", dir_ / "pipewire-pulse.log"), clientOptions());

    const bool ready = waitUntil(
        [](const nlohmann::json& objects) {
            // Metadata objects carry props at their top level, while nodes carry them under info,
            // where isNode() looks.
            for (const auto& o : objects)
                if (o.value("type", "") == "PipeWire:Interface:Metadata" &&
                    field(o, "props").value("metadata.name", "") == "default")
                    return true;
            return false;
        },
        kStartLimit);
    if (!ready || !wireplumber_->running()) throw std::runtime_error("WirePlumber did not come up");
}

// The clients stop before the server they are connected to. Ending pipewire lets dbus-run-session
// finish by itself and take its bus along; if it is still running after 5 seconds, pipewire gets
// SIGKILL and the session another 5 seconds.
PipeWireServer::~PipeWireServer() {
    if (pulse_) pulse_->stop();
    if (wireplumber_) wireplumber_->stop();
    // pipewire is our grandchild: its pid stays its own until dbus-run-session, still
    // running, reaps it.
    if (session_ && session_->running() && pipewire_ > 0) {
        ::kill(pipewire_, SIGTERM);
        if (!session_->wait(std::chrono::seconds(5))) {
            if (session_->running()) ::kill(pipewire_, SIGKILL);
            session_->wait(std::chrono::seconds(5));
        }
    }
    session_.reset();
}

SpawnOptions PipeWireServer::clientOptions() const {
    SpawnOptions options;
    options.environment["XDG_RUNTIME_DIR"] = runtime_.string();
    options.environment["PIPEWIRE_RUNTIME_DIR"] = runtime_.string();
    options.environment["XDG_STATE_HOME"] = (dir_ / "state").string();
    options.environment["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    options.environment["PIPEWIRE_REMOTE"] = std::nullopt;
    options.environment["PULSE_SERVER"] = std::nullopt;
    options.environment["PULSE_RUNTIME_PATH"] = std::nullopt;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    return options;
}

nlohmann::json PipeWireServer::dump() const {
    auto result = runProgram({"pw-dump", "--no-colors"}, clientOptions(), std::chrono::seconds(20));
    if (result.exitCode != 0) return nlohmann::json::array();
    // With exceptions off, malformed output parses to a discarded value, which is not an array, so
    // it ends as an empty list and a poll simply tries again.
    auto objects = nlohmann::json::parse(result.output, nullptr, false);
    return objects.is_array() ? objects : nlohmann::json::array();
}

std::optional<nlohmann::json> PipeWireServer::nodeProperties(const std::string& name) const {
    for (const auto& o : dump())
        if (isNode(o, name)) return field(field(o, "info"), "props");
    return std::nullopt;
}

bool PipeWireServer::waitUntil(const std::function<bool(const nlohmann::json&)>& check,
                               std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The check comes before the clock, so it gets one try even with a limit of zero.
        if (check(dump())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool PipeWireServer::waitForNode(const std::string& name, bool present, std::chrono::milliseconds limit) const {
    return waitUntil(
        [&](const nlohmann::json& objects) {
            // A match returns present and no match returns its opposite, so one loop serves both
            // waits: with present false, the first list without the node gives true.
            for (const auto& o : objects)
                if (isNode(o, name)) return present;
            return !present;
        },
        limit);
}

}  // namespace orvo::test
