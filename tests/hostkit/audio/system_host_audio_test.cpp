#include "hostkit/audio/system_host_audio.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "audio/audio_codec.h"
#include "common/log/log_capture.h"
#include "hostkit/audio/audio_names.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/memory/memory_sound_server.h"
#include "support/paths.h"
#include "support/sound_server_fixture.h"
#include "support/tone.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::eventually;

const std::string feed(AudioNames::microphoneFeed);
const std::string microphone(AudioNames::microphone);
const std::string systemSound(AudioNames::systemSound);

// A mono Opus packet of a 440 Hz tone.
AudioPacket microphonePacket(std::uint64_t sequence) {
    // Opus encoders carry state from packet to packet, so one encoder serves all calls and the
    // lock keeps them from overlapping.
    static OpusEncoder encoder(1, 32'000);
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    AudioPacket p;
    p.channels = 1;
    p.stream = 1;
    p.sequence = sequence;
    p.frames = AudioPacket::framesPerPacket;
    // The offset makes the tone run on across packets: sequence 1 starts at sample 960, sequence 2
    // at 1920.
    p.payload = encoder.encode(test::sine(440, AudioPacket::framesPerPacket, 1, 0.5, sequence * 960));
    return p;
}

// The session's audio over an in-memory sound server (speakers as the default output, the
// feed sink and the microphone source) with a clock the test sets.
class Rig {
public:
    explicit Rig(std::shared_ptr<platform::SoundServer> sound, SystemHostAudio::Timings timings = shortTimings())
        : server(std::move(sound)),
          defaults(std::make_shared<UserDefaults>(dir / "defaults.json")) {
        SystemHostAudio::Parts parts{server, std::make_shared<OutputMute>(server, defaults), pool.executor(), timings,
                                     [this] {
                                         reads.fetch_add(1);
                                         return SteadyDuration(now.load());
                                     }};
        HostAudio::Callbacks callbacks;
        callbacks.sendPacket = [this](AudioPacket) { packets.fetch_add(1); };
        callbacks.sendState = [this](AudioState s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
        };
        audio = SystemHostAudio::make(std::move(parts), std::move(callbacks));
        audio->setOnMicrophoneUse([this](bool inUse) {
            std::lock_guard lock(mutex);
            uses.push_back(inUse);
        });
    }
    ~Rig() {
        if (!stopped) stop();
    }

    // In order: the poll interval for microphone use, the quiet time after which the feed is
    // stopped, and the least time between two attempts to start a feed that failed. The last two
    // are measured on the test's clock, so 1500 ms need not really pass.
    static SystemHostAudio::Timings shortTimings() { return {10ms, 1500ms, 1s}; }

    void stop() {
        // Set first so that the destructor does not stop a second time, even when the wait below
        // fails. The call blocks until the coroutine is done and get() rethrows what it threw, so
        // it belongs on the test thread, not on a pool thread.
        stopped = true;
        auto body = [a = audio]() -> asio::awaitable<void> { co_await a->stop(); };
        auto done = asio::co_spawn(pool.executor(), body, asio::use_future);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        done.get();
    }

    std::vector<AudioState> sent() {
        std::lock_guard lock(mutex);
        return states;
    }
    std::optional<AudioState> last() {
        std::lock_guard lock(mutex);
        if (states.empty()) return std::nullopt;
        return states.back();
    }
    std::vector<bool> used() {
        std::lock_guard lock(mutex);
        return uses;
    }
    bool waitForState(const AudioState& s) {
        // Compares the latest state only, and an empty history matches nothing. A state that is
        // quickly replaced can be missed here; sent() keeps the full sequence.
        return eventually([&] { return last() == s; });
    }
    // Waits until the watchdog has read the clock `n` more times (it reads it once per tick
    // while the feed runs).
    bool ticks(int n) {
        const int from = reads.load();
        return eventually([&] { return reads.load() >= from + n; });
    }
    void setTime(SteadyDuration t) { now.store(t.count()); }

    test::TempDir dir{"host-audio"};
    // Declared first, so it is destroyed last and outlives the audio that runs on its executor.
    WorkerPool pool{3};
    std::shared_ptr<platform::SoundServer> server;
    std::shared_ptr<UserDefaults> defaults;
    // Starts at the 100 s that the tests use as t0, so a packet sent before any setTime() is also
    // stamped with that time.
    std::atomic<SteadyDuration::rep> now{std::chrono::duration_cast<SteadyDuration>(100s).count()};
    std::atomic<int> reads{0};
    std::atomic<int> packets{0};
    std::shared_ptr<SystemHostAudio> audio;
    bool stopped = false;

private:
    std::mutex mutex;
    std::vector<AudioState> states;
    std::vector<bool> uses;
};

class HostAudioInMemory : public ::testing::Test {
protected:
    HostAudioInMemory() {
        server->addSink("speakers");
        server->setDefault("speakers");
        server->addSink(feed);
        server->addSource(microphone);
        server->setStreamHook([this](const std::string& e) {
            // Slows the opening of capture streams alone. The sleep comes before the lock, so
            // streamEvents() is not held up by a slow start.
            if (e == "record speakers.monitor" || e == "record " + systemSound + ".monitor")
                std::this_thread::sleep_for(slowStart);
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
    }
    std::vector<std::string> streamEvents() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool feedRuns() {
        std::vector<float> out(480);
        // The samples are thrown away; what counts is whether anything is playing into the feed to
        // pull from.
        return server->pull(feed, out);
    }

    std::shared_ptr<platform::MemorySoundServer> server = std::make_shared<platform::MemorySoundServer>();
    SteadyDuration slowStart{0};
    std::mutex mutex;
    std::vector<std::string> events;
};

// The fields are, in order: the feed is installed, a program records the microphone, and the feed
// is running.
const AudioState nothing{true, false, false};
const AudioState active{true, false, true};

TEST_F(HostAudioInMemory, TheFirstReportSendsAndCallsOnMicrophoneUseEvenWhenNothingIsInUse) {
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "no feed device");
        // The microphone source stays, so the report of not installed comes from the missing feed
        // sink.
        if (!installed) server->removeSink(feed);
        Rig rig(server);
        rig.audio->start({});
        ASSERT_TRUE(rig.waitForState({installed, false, false}));
        EXPECT_THAT(rig.used(), ElementsAre(false));
        rig.stop();
        EXPECT_EQ(rig.sent().size(), 1u);
    }
}

TEST_F(HostAudioInMemory, FastPlaybackChangesRunCaptureStartsAndStopsInOrderAndEndStopped) {
    // Each start takes at least 30 ms while the six updates are queued at once, so later changes
    // arrive during earlier starts. None may be skipped or overtake another: three on/off pairs
    // must give three record/close pairs.
    slowStart = 30ms;
    Rig rig(server);
    rig.audio->start({});
    for (int i = 0; i < 3; ++i) {
        rig.audio->update({true, false, false});
        rig.audio->update({false, false, false});
    }
    rig.stop();
    EXPECT_THAT(streamEvents(), ElementsAre("record speakers.monitor", "close speakers.monitor", "record speakers.monitor",
                                            "close speakers.monitor", "record speakers.monitor", "close speakers.monitor"));
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST_F(HostAudioInMemory, TheCaptureRecordsOurNullSinkWhileTheRedirectStandsAndTheOutputOtherwise) {
    Rig rig(server);
    rig.audio->start({true, true, false});
    ASSERT_TRUE(eventually([&] { return streamEvents().size() == 1; }));
    EXPECT_EQ(server->defaultSink(), systemSound);
    // Sound on our null sink reaches the tablet.
    const auto tone = test::sine(1000, 960 * 5, 2);
    // Feeds again on each try, since an opened stream need not have passed on a packet yet. The
    // sound goes in at the sink's monitor, the source that carries what is played to that sink.
    ASSERT_TRUE(eventually([&] {
        server->feed(systemSound + ".monitor", tone, 2, 1);
        return rig.packets.load() > 0;
    }));
    rig.audio->update({true, false, false});
    // Counts add up from one step to the next: one event for the null sink, two more for its close
    // and the speakers' start, two more for the move to headphones. The sixth comes from stop().
    ASSERT_TRUE(eventually([&] { return streamEvents().size() == 3; }));
    EXPECT_EQ(server->defaultSink(), "speakers");
    // The user picks another output: the capture follows it.
    server->addSink("headphones");
    server->setDefault("headphones");
    ASSERT_TRUE(eventually([&] { return streamEvents().size() == 5; }));
    rig.stop();
    EXPECT_THAT(streamEvents(),
                ElementsAre("record " + systemSound + ".monitor", "close " + systemSound + ".monitor",
                            "record speakers.monitor", "close speakers.monitor", "record headphones.monitor",
                            "close headphones.monitor"));
}

TEST_F(HostAudioInMemory, TheWatchdogStopsTheFeedOnlyAfterMoreThanTheQuietTime) {
    Rig rig(server);
    rig.audio->start({false, false, true});
    ASSERT_TRUE(rig.waitForState(nothing));
    const SteadyDuration t0 = 100s;
    rig.setTime(t0);
    rig.audio->receiveMicrophone(microphonePacket(1));
    ASSERT_TRUE(rig.waitForState(active));
    EXPECT_TRUE(feedRuns());

    // Exactly the quiet time is not yet too long: 1500 ms keeps the feed, 1501 ms stops it.
    rig.setTime(t0 + 1500ms);
    // Nothing visible should happen here, so the test waits for clock reads instead. By the third
    // read, earlier ticks have already judged the new time.
    ASSERT_TRUE(rig.ticks(3));
    EXPECT_TRUE(feedRuns());
    EXPECT_EQ(rig.last(), active);

    rig.setTime(t0 + 1501ms);
    ASSERT_TRUE(rig.waitForState(nothing));
    EXPECT_FALSE(feedRuns());
    EXPECT_THAT(rig.sent(), ElementsAre(nothing, active, nothing));
}

TEST_F(HostAudioInMemory, AVanishedFeedStopsTheMicrophoneAndReportsItNotInstalled) {
    Rig rig(server);
    rig.audio->start({false, false, true});
    rig.audio->receiveMicrophone(microphonePacket(1));
    ASSERT_TRUE(rig.waitForState(active));
    // No call into the audio follows; the loss has to be noticed through the server. With playback
    // off the feed's stream was the only one, so the count drops to zero.
    server->removeSink(feed);
    ASSERT_TRUE(rig.waitForState({false, false, false}));
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST_F(HostAudioInMemory, AFeedThatCannotStartIsRetriedAtMostOncePerIntervalAndLoggedOncePerCause) {
    // Created before the Rig so that the first failure is caught too.
    LogCapture logs;
    server->removeSink(feed);
    Rig rig(server);
    rig.audio->start({false, false, true});
    ASSERT_TRUE(rig.waitForState({false, false, false}));
    // While the feed is down only packets read the clock: one read, one packet handled.
    std::uint64_t sequence = 0;
    auto packetAt = [&](SteadyDuration t) {
        const int from = rig.reads.load();
        rig.setTime(t);
        rig.audio->receiveMicrophone(microphonePacket(++sequence));
        return eventually([&] { return rig.reads.load() > from; });
    };
    const SteadyDuration t0 = 100s;
    // Twenty packets cover t0 to t0 + 380 ms. The first one tries to start the feed and fails; the
    // others fall inside the 1 s interval and must neither try nor log.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(packetAt(t0 + i * 20ms));
    server->addSink(feed);
    ASSERT_TRUE(rig.waitForState(nothing));
    ASSERT_TRUE(packetAt(t0 + 999ms));  // within the interval: not tried
    EXPECT_FALSE(feedRuns());
    // The attempts at 1 s and 2 s both fail with code 7, which is one new cause and so one new log
    // line. The attempt at 3 s succeeds, and with the missing feed from the start that makes two
    // lines in all.
    server->failCalls("playback", 7);  // another cause
    ASSERT_TRUE(packetAt(t0 + 1s));
    ASSERT_TRUE(packetAt(t0 + 2s));
    server->clearFailures();
    ASSERT_TRUE(packetAt(t0 + 2500ms));  // within the interval again
    EXPECT_FALSE(feedRuns());
    ASSERT_TRUE(packetAt(t0 + 3s));
    ASSERT_TRUE(rig.waitForState(active));
    EXPECT_TRUE(feedRuns());
    std::vector<std::string> unavailable;
    for (const auto& line : logs.lines())
        if (line.text.rfind("Microphone unavailable: ", 0) == 0) unavailable.push_back(line.text);
    EXPECT_THAT(unavailable,
                ElementsAre("Microphone unavailable: " + std::string(MicrophoneError::driverMissing().what()),
                            "Microphone unavailable: " + std::string(MicrophoneError::coreAudio(7).what())));
}

TEST_F(HostAudioInMemory, ResumeDoesNothingWhilePlaybackIsOffOrTheCaptureRuns) {
    for (bool playback : {false, true}) {
        SCOPED_TRACE(playback ? "capture running" : "playback off");
        {
            std::lock_guard lock(mutex);
            // Both rounds share the fixture, so the first round's events would otherwise spoil the
            // counts of the second.
            events.clear();
        }
        Rig rig(server);
        rig.audio->start({playback, false, true});
        ASSERT_TRUE(eventually([&] { return streamEvents().size() == (playback ? 1u : 0u); }));
        rig.audio->resume();
        rig.audio->receiveMicrophone(microphonePacket(1));  // after the resume on the queue
        ASSERT_TRUE(rig.waitForState(active));
        rig.stop();
        std::vector<std::string> capture;
        // The microphone feed opens a stream of its own in this test, so only events of the
        // capture's source are compared.
        for (const auto& e : streamEvents())
            if (e.find("speakers.monitor") != std::string::npos) capture.push_back(e);
        if (playback) {
            EXPECT_THAT(capture, ElementsAre("record speakers.monitor", "close speakers.monitor"));
        } else {
            EXPECT_THAT(capture, IsEmpty());
        }
    }
}

TEST_F(HostAudioInMemory, ResumeStartsACaptureTheServerEnded) {
    Rig rig(server);
    rig.audio->start({true, false, false});
    ASSERT_TRUE(eventually([&] { return streamEvents().size() == 1; }));
    server->endStreams("speakers.monitor", "the server restarted");
    // Waits for the close event before resuming. A resume() that still found the capture running
    // would do nothing, and the third event would not come.
    ASSERT_TRUE(eventually([&] { return streamEvents().size() == 2; }));
    rig.audio->resume();
    ASSERT_TRUE(eventually([&] { return streamEvents().size() == 3; }));
    EXPECT_EQ(streamEvents()[2], "record speakers.monitor");
}

TEST_F(HostAudioInMemory, APacketWhileTheMicrophoneIsOffIsIgnored) {
    Rig rig(server);
    rig.audio->start({true, false, false});
    ASSERT_TRUE(rig.waitForState(nothing));
    // With the microphone off no feed runs, so the watchdog leaves the clock alone and a packet
    // that was handled would be the one thing to raise this count.
    const int reads = rig.reads.load();
    rig.audio->receiveMicrophone(microphonePacket(1));
    rig.stop();  // after the packet on the queue
    EXPECT_EQ(rig.reads.load(), reads);  // the packet's time was not taken
    EXPECT_FALSE(feedRuns());
    EXPECT_THAT(rig.sent(), ElementsAre(nothing));
}

TEST_F(HostAudioInMemory, ARecorderOnTheMicrophoneFlipsItsUse) {
    Rig rig(server);
    rig.audio->start({});
    ASSERT_TRUE(rig.waitForState(nothing));
    platform::RecordOptions options;
    options.source = microphone;
    options.channels = 1;
    auto recorder = server->record(options, {});
    ASSERT_TRUE(rig.waitForState({true, true, false}));
    // Dropping the handle closes the stream, which must turn the use back to false.
    recorder.reset();
    ASSERT_TRUE(rig.waitForState(nothing));
    EXPECT_THAT(rig.used(), ElementsAre(false, true, false));
}

TEST_F(HostAudioInMemory, AfterStopNoListenerIsLeftNothingIsReportedAndTheOutputIsBack) {
    Rig rig(server);
    rig.audio->start({true, true, true});
    rig.audio->receiveMicrophone(microphonePacket(1));
    ASSERT_TRUE(rig.waitForState(active));
    // Makes sure there was a subscription to lose; otherwise the check after stop() would prove
    // nothing.
    ASSERT_TRUE(server->subscribed());
    rig.stop();
    EXPECT_FALSE(server->subscribed());
    EXPECT_EQ(server->defaultSink(), "speakers");
    EXPECT_FALSE(server->sink(systemSound));
    EXPECT_EQ(server->openStreams(), 0u);
    const auto sent = rig.sent().size();
    // From here on everything that led to a report or a stream before is tried again: settings, a
    // packet, a vanished feed and a new recorder.
    rig.audio->update({true, true, true});
    rig.audio->receiveMicrophone(microphonePacket(2));
    server->removeSink(feed);
    platform::RecordOptions options;
    options.source = microphone;
    auto recorder = server->record(options, {});
    // An event that must not come cannot be waited for, so this gives it 20 poll intervals, or 200
    // ms, to show up.
    std::this_thread::sleep_for(20 * Rig::shortTimings().usePollInterval);
    EXPECT_EQ(rig.sent().size(), sent);
    EXPECT_EQ(server->openStreams(), 1u);  // the recorder's only
    EXPECT_EQ(server->defaultSink(), "speakers");
}

// On a real sound server, with the feed and microphone devices the fixture makes.
// A tablet that sends microphone packets faster than they play: while the audio queue is
// held up, at most about a second of sound waits; the rest is dropped and counted, and a
// stop passes what still waits without decoding it.
TEST_F(HostAudioInMemory, AMicrophoneFloodIsBoundedAndAStopPassesWhatWaits) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    server->setStreamHook([&](const std::string& e) {
        if (e != "playback " + feed) return;
        held = true;
        released.wait();  // the feed's start holds up the queue
    });
    Rig rig(server);
    rig.audio->start({false, false, true});
    const AudioPacket packet = microphonePacket(1);
    rig.audio->receiveMicrophone(packet);
    ASSERT_TRUE(eventually([&] { return held.load(); }));

    constexpr std::uint64_t sent = 100'000;
    for (std::uint64_t i = 0; i < sent; ++i) rig.audio->receiveMicrophone(packet);
    const std::uint64_t room = SystemHostAudio::microphoneBacklogFrames / AudioPacket::framesPerPacket;
    EXPECT_GE(rig.audio->droppedMicrophonePackets(), sent - room);

    // A claim of tiny packets queues no more.
    AudioPacket tiny = packet;
    tiny.frames = 1;
    const auto dropped = rig.audio->droppedMicrophonePackets();
    for (int i = 0; i < 1000; ++i) rig.audio->receiveMicrophone(tiny);
    EXPECT_EQ(rig.audio->droppedMicrophonePackets(), dropped + 1000);

    auto body = [a = rig.audio]() -> asio::awaitable<void> { co_await a->stop(); };
    auto stopped = asio::co_spawn(rig.pool.executor(), body, asio::use_future);
    rig.stopped = true;
    release.set_value();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(server->openStreams(), 0u);
    EXPECT_FALSE(rig.defaults->string("OrvoMutedOutputUID"));
}

// On a real sound server, with the feed and microphone devices the fixture makes.
class HostAudioOnTheServer : public test::SoundServerSuite {};

TEST_F(HostAudioOnTheServer, ARecorderOnTheMicrophoneMakesItInUse) {
    const auto modules = sound().addMicrophoneDevices();
    auto server = std::make_shared<platform::PulseSoundServer>(sound().address());
    // Uses the default timings instead of the short ones, so the real server is polled at the
    // normal pace.
    Rig rig(server, SystemHostAudio::Timings{});
    rig.audio->start({false, false, true});
    ASSERT_TRUE(rig.waitForState({true, false, false}));
    {
        // The recorder lives for this block only; leaving it ends the recording and so the use of
        // the microphone.
        test::SoundRecorder recorder(sound().address(), microphone, 1);
        ASSERT_TRUE(rig.waitForState({true, true, false}));
        EXPECT_THAT(rig.used(), ElementsAre(false, true));
    }
    ASSERT_TRUE(rig.waitForState({true, false, false}));
    EXPECT_THAT(rig.used(), ElementsAre(false, true, false));
    // Stops before the modules go, so that the removal of the devices is not taken for a vanished
    // feed.
    rig.stop();
    for (const auto& m : modules) sound().pactl({"unload-module", m});
}

}  // namespace
}  // namespace orvo
