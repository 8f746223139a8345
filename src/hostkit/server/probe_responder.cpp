/*
 * Answers pings and runs speed tests on short-lived connections, with a process-wide count
 * limiting how many are served at once. serve takes a place in that count, sends the first pong
 * itself and hands the connection to probeLoop, which gives the place back when it finishes. The
 * loop and the lifetime timer share one serial queue, so their steps never overlap.
 */
#include "hostkit/server/probe_responder.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "hostkit/server/boot_clock.h"
#include "common/log/log.h"
#include "protocol/wire/control.h"

namespace orvo {

namespace ProbeResponder {

namespace {

struct Probe {
    Probe(std::shared_ptr<SecureConnection> c, const Executor& queue, ProbeTimings t)
        : connection(std::move(c)), lifetime(queue), pause(queue), timings(t) {}

    std::shared_ptr<SecureConnection> connection;
    BootTimer lifetime;
    BootTimer pause;
    ProbeTimings timings;
};

void sendPong(SecureConnection& connection, std::uint32_t id, std::uint64_t clientTime) {
    connection.send(Message(Control::pong(id, clientTime, uptimeNanos())));
}

asio::awaitable<void> speedTest(Probe& probe, std::int64_t milliseconds) {
    const Message filler(Message::Filler{Bytes(fillerSize, 0)});
    // A request for 9000 ms runs for 5000; a negative one becomes 0, so no filler goes out, only
    // the closing speedTestDone.
    const auto length = std::chrono::milliseconds(std::clamp<std::int64_t>(milliseconds, 0, longestSpeedTestMillis));
    const auto deadline = BootClock::now() + length;
    auto& connection = *probe.connection;
    // A connection that has ended takes nothing more, so the test ends with it.
    while (BootClock::now() < deadline && !connection.messages().ended()) {
        // The limit is one byte below 32 fillers of 65536 bytes, so 32 queued payloads already
        // pause the test.
        if (connection.queuedBytes() > queuedLimit) {
            std::error_code ignored;
            probe.pause.expires_after(probe.timings.drainPoll);
            co_await probe.pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        connection.send(filler);
    }
    connection.send(Message(Control::speedTestDone()));
    Logger::host().info("Speed test on {} done", connection.remoteDescription());
}

asio::awaitable<void> probeLoop(std::shared_ptr<Probe> probe) {
    auto& connection = *probe->connection;
    for (;;) {
        std::optional<Message> message;
        try {
            message = co_await connection.messages().next();
        } catch (...) {
            break;  // the stream failed; the connection has logged it
        }
        if (!message) break;
        const Control* control = message->control();
        if (!control) break;
        if (const auto* ping = control->get<Control::Case::ping>()) {
            sendPong(connection, ping->id, ping->clientTime);
        } else if (const auto* test = control->get<Control::Case::speedTest>()) {
            // No further message is read until the test is over, so a ping sent meanwhile is
            // answered only afterwards.
            co_await speedTest(*probe, test->milliseconds);
        } else {
            break;
        }
    }
    // Cancelling runs the timer's handler, which may close the connection too, so close has to
    // bear a second call.
    probe->lifetime.cancel();
    connection.close();
    active().fetch_sub(1);
}

}  // namespace

std::atomic<int>& active() {
    static std::atomic<int> count{0};
    return count;
}

void serve(std::shared_ptr<SecureConnection> connection, std::uint32_t firstPing, std::uint64_t time,
           const Executor& background, ProbeTimings timings) {
    // Counting before checking keeps two simultaneous callers from both taking the last place:
    // with 8 served, a ninth sees 9 and steps back.
    if (active().fetch_add(1) + 1 > maxActive) {
        active().fetch_sub(1);
        connection->close();
        return;
    }
    sendPong(*connection, firstPing, time);

    auto probe = std::make_shared<Probe>(std::move(connection), makeSerialQueue(background), timings);
    probe->lifetime.expires_after(timings.lifetime);
    // Ends the probe at its lifetime; a cancelled wait closes at once as well.
    probe->lifetime.async_wait([weak = std::weak_ptr<SecureConnection>(probe->connection)](std::error_code) {
        if (auto c = weak.lock()) c->close();
    });
    // The coroutine's shared pointer keeps the probe and its timers alive after serve returns.
    asio::co_spawn(probe->lifetime.get_executor(), probeLoop(probe), asio::detached);
}

}  // namespace ProbeResponder

}  // namespace orvo
