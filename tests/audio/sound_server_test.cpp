/*
 * Runs PulseSoundServer against a real sound daemon and checks lookups, changes, events, recording
 * and recovery from a lost connection. The PulseServer tests take the daemon's address from their
 * fixture, while the lifetime test owns a daemon that it pauses, stops and starts again. Calls are
 * made from the test thread and block for their answer; events and samples arrive on other
 * threads, so results come back through Events or an atomic. Waits poll or block up to a limit
 * instead of assuming that the daemon has already reacted.
 */
#include "platform/linux/pulse_sound_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "runtime/executor.h"
#include "support/sound_server_fixture.h"

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;

// Gathers events from the subscriber's thread for the test thread to wait on; the mutex guards the
// list for both sides.
class Events {
public:
    void add(SoundEvent e) {
        std::lock_guard lock(mutex_);
        seen_.push_back(e);
        changed_.notify_all();
    }
    // Searches the whole list, so an event that came before the call counts too. Returns false
    // when the limit passes without it.
    bool waitFor(SoundEvent e, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), e) != seen_.end(); });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SoundEvent> seen_;
};

using test::eventually;

class PulseServer : public test::SoundServerSuite {
protected:
    PulseSoundServer server{sound().address()};
};

TEST_F(PulseServer, FindsDevicesByNameWithIndexZeroAsARealDevice) {
    auto speakers = server.sink("speakers");
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->index, 0u);  // the first sink the daemon made
    EXPECT_EQ(speakers->monitorSource, "speakers.monitor");
    EXPECT_EQ(speakers->description, "Speakers");
    auto monitor = server.source("speakers.monitor");
    ASSERT_TRUE(monitor);
    // Index 0 has to come back as a filled optional: a monitor of sink 0 is not the same as a
    // source that monitors nothing.
    EXPECT_EQ(monitor->monitorOfSink, std::optional<std::uint32_t>(0));
    EXPECT_FALSE(server.sink("nowhere"));
    EXPECT_FALSE(server.source("nowhere"));
    EXPECT_EQ(server.defaultSink(), std::optional<std::string>("speakers"));
    const auto all = server.sinks();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const SoundSink& s) { return s.name == "speakers"; }));
    EXPECT_TRUE(server.ownClient());
}

TEST_F(PulseServer, LoadsMovesAndUnloads) {
    const auto module = server.loadNullSink("app.orvowindow.SystemSound", "Orvo Window System Sound");
    auto sink = server.sink("app.orvowindow.SystemSound");
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->description, "Orvo Window System Sound");
    EXPECT_EQ(sink->ownerModule, std::optional(module));

    test::TonePlayer tone(sound().address(), "speakers", 440);
    std::optional<SoundSinkInput> input;
    // The player's stream shows up in the daemon some time after the player is made, so the list
    // is read until it does. The entry is copied out for its index.
    ASSERT_TRUE(eventually([&] {
        for (auto& i : server.sinkInputs())
            if (i.name == "test tone") input = i;
        return input.has_value();
    }));
    EXPECT_EQ(input->sink, 0u);
    server.moveSinkInput(input->index, "app.orvowindow.SystemSound");
    // The copy in input still holds the sink from before the move, so the list is read again and
    // matched by the stream's index.
    for (auto& i : server.sinkInputs())
        if (i.index == input->index) {
            EXPECT_EQ(i.sink, sink->index);
        }

    server.setDefaultSink("app.orvowindow.SystemSound");
    EXPECT_EQ(server.defaultSink(), std::optional<std::string>("app.orvowindow.SystemSound"));
    // The default goes back to speakers before the module is unloaded, so the sink that disappears
    // is not the default one.
    server.setDefaultSink("speakers");
    server.setSinkMute("speakers", true);
    EXPECT_TRUE(server.sink("speakers")->muted);
    server.setSinkMute("speakers", false);

    server.unloadModule(module);
    EXPECT_FALSE(server.sink("app.orvowindow.SystemSound"));
    try {
        server.setDefaultSink("nowhere");
        ADD_FAILURE() << "no error";
    } catch (const SoundServerError& e) {
        EXPECT_EQ(e.kind(), SoundServerError::Case::failed);
    }
    EXPECT_THROW(server.playback({"nowhere"}, {}), SoundServerError);
}

TEST_F(PulseServer, SubscribersHearOfNewSinksOnTheirExecutor) {
    WorkerPool pool{1};
    auto queue = pool.makeQueue();
    Events events;
    // Starts true and is only ever set to false, so a single event on the wrong thread is
    // remembered. Atomic because the callback runs on the pool's thread.
    std::atomic<bool> onQueue{true};
    // Declared after events and onQueue, which the callback refers to, so the subscription is
    // destroyed before them.
    auto subscription = server.subscribe(queue, [&](SoundEvent e) {
        if (!queue.running_in_this_thread()) onQueue = false;
        events.add(e);
    });
    // A call answered means the connection is up and its subscription, sent first, is in.
    server.defaultSink();
    const auto module = sound().addSink("arriving");
    EXPECT_TRUE(events.waitFor(SoundEvent::sinks));
    sound().pactl({"unload-module", module});
    EXPECT_TRUE(onQueue);
}

TEST_F(PulseServer, RefusesCallsFromItsOwnThread) {
    std::atomic<int> outcome{0};  // 1 refused, 2 answered
    RecordCallbacks callbacks;
    callbacks.samples = [&](std::span<const float>, int, std::int64_t) {
        // The callback runs again for later blocks of samples; only the first one tries the call.
        if (outcome != 0) return;
        // The refusal is caught here and kept as a number, because the exception must not leave
        // the callback and the test thread needs to see the result.
        try {
            server.defaultSink();
            outcome = 2;
        } catch (const SoundServerError&) {
            outcome = 1;
        }
    };
    RecordOptions options;
    // Nothing is played in this test: the callback ignores the samples and needs only that blocks
    // arrive.
    options.source = "speakers.monitor";
    auto stream = server.record(options, std::move(callbacks));
    ASSERT_TRUE(eventually([&] { return outcome != 0; }));
    EXPECT_EQ(outcome, 1);
}

TEST(PulseServerLifetime, CallsHaveATimeLimitAndTheConnectionReturns) {
    test::SoundServerDaemon daemon;
    SoundServer::Timings timings;
    // A paused daemon costs the test 300 ms per call, and a restarted one is tried again every 50
    // ms.
    timings.callLimit = 300ms;
    timings.reconnectInterval = 50ms;
    PulseSoundServer server(daemon.address(), timings);
    WorkerPool pool{1};
    Events events;
    auto subscription = server.subscribe(pool.executor(), [&](SoundEvent e) { events.add(e); });
    // The pause must hit a connection that is already up, since the error expected next is
    // timedOut and not unreachable.
    ASSERT_TRUE(eventually([&] { return server.connected(); }));

    daemon.pause();
    try {
        server.defaultSink();
        ADD_FAILURE() << "no error";
    } catch (const SoundServerError& e) {
        EXPECT_EQ(e.kind(), SoundServerError::Case::timedOut);
    }
    daemon.resume();
    // The call that timed out must not spoil the connection: the next one gets a value.
    EXPECT_TRUE(server.defaultSink());

    daemon.stop();
    // Once the loss has been reported, the next call has no connection to wait on and must fail as
    // unreachable.
    EXPECT_TRUE(events.waitFor(SoundEvent::disconnected));
    try {
        server.sinks();
        ADD_FAILURE() << "no error";
    } catch (const SoundServerError& e) {
        EXPECT_EQ(e, SoundServerError::unreachable());
    }
    // A connected event from the first connection may still be listed and would end the next wait
    // at once. Clearing comes before the start so that the new event cannot be lost.
    events.clear();
    daemon.start();
    EXPECT_TRUE(events.waitFor(SoundEvent::connected));
    EXPECT_EQ(server.defaultSink(), std::optional<std::string>("speakers"));
}

}  // namespace
}  // namespace orvo::platform
