/*
 * Plays the tablet's side of a connection to the host, for tests that send messages and check what
 * comes back. A coroutine on the pool reads messages and appends them to received_, while test
 * threads wait on changed_ for what they need. mutex_ guards the received messages, the counts of
 * taken ones and the end state. Messages are never removed; next and expect only count how many of
 * each kind they have handed out. connect must come before send, keepAlive and reset.
 */
#include "support/tablet_peer.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "protocol/wire/video_frame.h"

namespace orvo::test {

namespace {

// The descriptors of this process's TCP sockets whose peer is `host`. SecureConnection
// keeps its socket to itself; a reset needs the descriptor, and the one that appears
// across connect() is the peer's.
std::set<int> socketsTalkingTo(const asio::ip::tcp::endpoint& host) {
    std::set<int> out;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The cap keeps the scan short where the descriptor limit is huge or unlimited.
    const int highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    for (int fd = 0; fd < highest; ++fd) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Fails for closed numbers, for descriptors that are not sockets and for unconnected
        // sockets, which leaves only connected ones.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.ss_family != AF_INET) continue;
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        // The socket address is in network byte order and asio's values are in host order. Only
        // IPv4 is compared, as to_v4 throws for an IPv6 address.
        if (ntohs(in.sin_port) == host.port() && ntohl(in.sin_addr.s_addr) == host.address().to_v4().to_uint())
            out.insert(fd);
    }
    return out;
}

}  // namespace

TabletPeer::TabletPeer(Identity identity, Timings timings) : identity_(std::move(identity)), timings_(timings) {}

// The keep-alive thread ends first, as it sends through the connection. The pool is joined last
// because the read loop uses this object's members until it has finished.
TabletPeer::~TabletPeer() {
    if (keepAlive_.joinable()) {
        keepAlive_.request_stop();
        keepAlive_.join();
    }
    if (connection_) connection_->close();
    pool_.join();
}

Hello TabletPeer::hello(std::vector<OrvoWire::Feature> features, std::string deviceName) {
    return Hello(OrvoWire::protocolVersion, std::move(deviceName), "Tablet Test Model", Viewport{1180, 820, 2},
                 Quality::balanced, AudioSettings::standard, features);
}

void TabletPeer::connect(const asio::ip::tcp::endpoint& host) {
    const std::set<int> before = socketsTalkingTo(host);
    auto made = asio::co_spawn(pool_,
                               SecureConnection::connect(pool_.get_executor(), host, identity_,
                                                         timings_.connectLimit),
                               asio::use_future);
    // One second more than the connection's own limit, so that its own error normally arrives
    // first and is rethrown by get().
    if (made.wait_for(timings_.connectLimit + std::chrono::seconds(1)) != std::future_status::ready)
        throw std::runtime_error("tablet peer: connect did not finish");
    connection_ = made.get();
    // If descriptor 12 already led to this host and the scan now finds 12 and 15, socket_ becomes
    // 15.
    for (int fd : socketsTalkingTo(host))
        if (!before.contains(fd)) socket_ = fd;

    asio::co_spawn(pool_, readLoop(connection_), asio::detached);
}

// The connection is passed by value so that the coroutine's frame keeps it alive while a read is
// pending.
asio::awaitable<void> TabletPeer::readLoop(std::shared_ptr<SecureConnection> connection) {
    std::exception_ptr error;
    try {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (;;) {
            // While paused, no further message is taken from the connection. A read that was
            // already waiting still stores its message first.
            while (paused_.load()) {
                pause.expires_after(std::chrono::milliseconds(5));
                co_await pause.async_wait(asio::use_awaitable);
            }
            std::optional<Message> m = co_await connection->messages().next();
            // An empty result ends the loop without an error; an exception is kept for endError.
            // Either way readLoopEnded wakes the waiting tests.
            if (!m) break;
            store(std::move(*m));
        }
    } catch (...) {
        error = std::current_exception();
    }
    readLoopEnded(error);
}

void TabletPeer::pauseReading(bool paused) { paused_.store(paused); }

// Whether to acknowledge is decided under the lock, but the acknowledgement is sent after it is
// released, so sending does not hold up threads that inspect the messages.
void TabletPeer::store(Message message) {
    std::optional<std::uint64_t> ack;
    {
        std::lock_guard lock(mutex_);
        if (acknowledge_ && message.video()) ack = message.video()->number;
        received_.push_back(std::move(message));
    }
    changed_.notify_all();
    if (ack) connection_->send(Control::frameAck(FrameAck{*ack, 1000}));
}

void TabletPeer::readLoopEnded(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        endError_ = error;
    }
    changed_.notify_all();
}

void TabletPeer::send(const Message& message) {
    if (!connection_) throw std::logic_error("tablet peer: not connected");
    connection_->send(message);
}

std::vector<Message> TabletPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<Control> TabletPeer::controls(Control::Case which) const {
    std::vector<Control> out;
    for (const Message& m : received())
        if (m.control() && m.control()->kind() == which) out.push_back(*m.control());
    return out;
}

// Returns the first control of this kind not yet handed out, even if it arrived before the call.
// With taken_ at 1 for a kind, the scan passes over the first and returns the second. Other kinds
// keep their own counts, so they can be awaited in any order.
std::optional<Control> TabletPeer::next(Control::Case which, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Control> found;
    changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const Message& m : received_) {
            if (!m.control() || m.control()->kind() != which) continue;
            if (seen++ == taken_[which]) {
                found = *m.control();
                return true;
            }
        }
        return false;
    });
    if (found) ++taken_[which];
    return found;
}

// Records a test failure and also throws, so the caller's remaining steps do not run without the
// message they need.
Control TabletPeer::expect(Control::Case which, std::optional<std::chrono::nanoseconds> limit) {
    auto c = next(which, limit.value_or(timings_.expectLimit));
    if (!c) {
        const std::string name(Control::name(which));
        ADD_FAILURE() << "tablet peer: no " << name << " arrived in time";
        throw std::runtime_error("tablet peer: expected " + name);
    }
    return *c;
}

// A control that arrived earlier but was not taken breaks the quiet too: with one taken and two
// received this returns false at once. Nothing is counted as taken here.
bool TabletPeer::quietAbout(Control::Case which, std::chrono::nanoseconds during) {
    std::unique_lock lock(mutex_);
    std::size_t already = taken_[which];
    return !changed_.wait_for(lock, during, [&] {
        std::size_t seen = 0;
        for (const Message& m : received_) seen += m.control() && m.control()->kind() == which;
        return seen > already;
    });
}

// `ready` runs with mutex_ held, so it must look only at the vector it is given; calling
// received() or controls() from it would lock the mutex a second time.
bool TabletPeer::waitUntil(const std::function<bool(const std::vector<Message>&)>& ready,
                           std::chrono::nanoseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(received_); });
}

void TabletPeer::acknowledgeFrames(bool on) {
    std::lock_guard lock(mutex_);
    acknowledge_ = on;
}

// Calling this again replaces the thread: assigning to a jthread first stops and joins the old
// one.
void TabletPeer::keepAlive(std::chrono::milliseconds every) {
    if (!connection_) throw std::logic_error("tablet peer: not connected");
    keepAlive_ = std::jthread([connection = connection_, every](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        for (std::uint32_t id = 1;; ++id) {
            // The predicate is never true, so the wait ends only after the period or on a stop
            // request, which wakes it at once. The first ping therefore goes out one period after
            // the call.
            wake.wait_for(lock, stop, every, [] { return false; });
            if (stop.stop_requested()) return;
            connection->send(Control::ping(id, 0));
        }
    });
}

bool TabletPeer::waitEnded(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

bool TabletPeer::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::exception_ptr TabletPeer::endError() const {
    std::lock_guard lock(mutex_);
    return endError_;
}

void TabletPeer::close() {
    if (connection_) connection_->close();
}

void TabletPeer::reset() {
    if (socket_ < 0) throw std::logic_error("tablet peer: no socket to reset");
    // With a zero linger time the last close of the socket sends a reset instead of a FIN.
    // The connection's own close would shut the socket down (a FIN) first, so the socket is
    // closed under it here: dup2 puts /dev/null in its place, which the connection's close
    // then ends harmlessly.
    // On the connection's strand, where it uses and closes the socket itself.
    std::promise<void> done;
    // dup2 closes the socket and takes over its number in one step, so no other thread can be
    // given that number while the connection still holds it.
    asio::post(connection_->executor(), [fd = socket_, &done] {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        int placeholder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(placeholder, fd);
        ::close(placeholder);
        done.set_value();
    });
    // The posted work refers to `done` on this stack, so the function must not go on before it has
    // run.
    done.get_future().wait();
    socket_ = -1;
    connection_->close();
}

}  // namespace orvo::test
