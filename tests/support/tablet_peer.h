#pragma once
// A tablet for tests: one secure connection to a host over loopback, made with
// SecureConnection::connect and the peer's own identity. It captures everything the host
// sends, lets the test wait for messages with time limits, acknowledges video frames like
// a tablet that decodes them, and can end its connection with a FIN or a reset.
//
//   TabletPeer tablet;                         // a fresh identity
//   tablet.connect(host);
//   tablet.send(Control::hello(tablet.hello()));
//   Welcome w = *tablet.expect(Control::Case::welcome).get<Control::Case::welcome>();
//   tablet.send(Control::setSource(Source::desktop()));
//   auto state = tablet.expect(Control::Case::sourceState);
//
//   TabletPeer again(tablet.identity());       // the same tablet on a second connection
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "protocol/secure/identity.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/wire/control.h"
#include "protocol/wire/message.h"
#include "protocol/wire/session_records.h"

namespace orvo::test {

struct TabletPeerTimings {
    std::chrono::milliseconds connectLimit{10000};
    // What expect() waits when the test names no limit.
    std::chrono::milliseconds expectLimit{10000};
};

class TabletPeer {
public:
    using Timings = TabletPeerTimings;

    explicit TabletPeer(Identity identity = Identity(X25519PrivateKey::generate()), Timings timings = {});
    explicit TabletPeer(Timings timings) : TabletPeer(Identity(X25519PrivateKey::generate()), timings) {}
    ~TabletPeer();
    TabletPeer(const TabletPeer&) = delete;
    TabletPeer& operator=(const TabletPeer&) = delete;

    const Identity& identity() const { return identity_; }
    Bytes publicKey() const { return identity_.publicKey(); }

    // The hello of a tablet named `deviceName` with a 1180 x 820 view at scale 2, the
    // balanced quality, the standard audio choices and these features.
    static Hello hello(std::vector<OrvoWire::Feature> features = {}, std::string deviceName = "Test Tablet");

    // Connects and completes the handshake; throws what SecureConnection::connect throws.
    void connect(const asio::ip::tcp::endpoint& host);
    // The connection, for what the harness does not offer.
    std::shared_ptr<SecureConnection> connection() const { return connection_; }

    void send(const Message& message);
    void send(Control control) { send(Message(std::move(control))); }

    // Everything received so far, in arrival order.
    std::vector<Message> received() const;
    // The received control messages of one case, in order.
    std::vector<Control> controls(Control::Case which) const;
    std::size_t count(Control::Case which) const { return controls(which).size(); }

    // The next control message of this case that no expect() took yet, waiting up to the
    // limit; a test failure (and a thrown error) when none arrives in time.
    Control expect(Control::Case which, std::optional<std::chrono::nanoseconds> limit = std::nullopt);
    // As expect, but nothing instead of a failure.
    std::optional<Control> next(Control::Case which, std::chrono::nanoseconds limit);
    // True when no control message of this case arrives (beyond those already taken)
    // within `during`.
    bool quietAbout(Control::Case which, std::chrono::nanoseconds during);
    // Waits until `ready` holds for everything received; false when the limit passed.
    bool waitUntil(const std::function<bool(const std::vector<Message>&)>& ready, std::chrono::nanoseconds limit) const;

    // Answers every video frame with a frameAck of its number (on by default).
    void acknowledgeFrames(bool on);
    // While paused, nothing more is read: the host's sends back up as behind a stalled tablet.
    void pauseReading(bool paused);
    // Sends a ping every `every` from now on, as a tablet does to show the host it is
    // still there while nothing else goes out.
    void keepAlive(std::chrono::milliseconds every = std::chrono::seconds(1));

    // The host ended the connection (normally or with an error), within the limit.
    bool waitEnded(std::chrono::nanoseconds limit) const;
    bool ended() const;
    // The error the stream ended with, when it did.
    std::exception_ptr endError() const;

    // Ends the connection in order (a FIN).
    void close();
    // Ends it with a TCP reset, as a tablet that vanishes from the network would.
    void reset();

private:
    asio::awaitable<void> readLoop(std::shared_ptr<SecureConnection> connection);
    void readLoopEnded(std::exception_ptr error);
    void store(Message message);

    Identity identity_;
    Timings timings_;
    asio::thread_pool pool_{2};
    std::shared_ptr<SecureConnection> connection_;
    int socket_ = -1;  // the connection's descriptor, for reset()

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Message> received_;
    std::map<Control::Case, std::size_t> taken_;  // how many of each case expect() took
    bool acknowledge_ = true;
    std::atomic<bool> paused_{false};
    bool ended_ = false;
    std::exception_ptr endError_;
    std::jthread keepAlive_;  // stopped before the connection closes
};

}  // namespace orvo::test
