/*
 * Tests muting the computer's speakers by routing: a null sink becomes the default output and the
 * streams of the old default move to it, so their sound can still be captured but is not heard.
 * The old output's name is stored in UserDefaults before anything changes, and unmute uses it to
 * put things back, even in a new process after a crash. The same behaviour is checked on an
 * in-memory server that can be made to fail, on a real PulseAudio daemon, and on PulseAudio and
 * PipeWire with two outputs each.
 */
#include "hostkit/audio/output_mute.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "hostkit/audio/system_audio_capture.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/memory/memory_sound_server.h"
#include "support/paths.h"
#include "support/pipewire_fixture.h"
#include "support/spawned_process.h"
#include "support/sound_server_fixture.h"
#include "support/tone.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds the name of the output to return to while a redirect stands. A restore that fails moves
// the name to "OrvoPendingRestoreUID", so this key being absent does not alone mean that the sound
// is back.
constexpr std::string_view key = "OrvoMutedOutputUID";
// The first flag is playback and the second is mute; a redirect needs both. The third has no
// influence here.
const AudioSettings muteOn{true, true, false};
const AudioSettings muteOff{true, false, false};

using test::eventually;

class MuteInMemory : public ::testing::Test {
protected:
    // The starting point is one output with a stream of another program and one of ours. These
    // set-up calls do not appear in calls(), so a test can expect that list to be empty.
    void SetUp() override {
        server->addSink("speakers");
        server->setDefault("speakers");
        music = server->addSinkInput("music", "speakers", 7);
        own = server->addSinkInput("our microphone", "speakers", *server->ownClient(), false);  // ours never move
    }
    std::optional<std::string> recorded() { return defaults->string(key); }

    // Declared before mute, which is built from the server and the defaults.
    std::shared_ptr<platform::MemorySoundServer> server = std::make_shared<platform::MemorySoundServer>();
    test::TempDir dir{"output-mute"};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir / "defaults.json");
    OutputMute mute{server, defaults};
    std::uint32_t music = 0, own = 0;
};

TEST_F(MuteInMemory, MuteOnRedirectsTheSoundAndOffGivesItBack) {
    mute.applyMute(muteOn);
    EXPECT_EQ(recorded(), std::optional<std::string>("speakers"));
    EXPECT_TRUE(mute.redirecting());
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("app.orvowindow.SystemSound"));
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("app.orvowindow.SystemSound"));
    EXPECT_EQ(server->sinkOfInput(own), std::optional<std::string>("speakers"));  // never our own
    // The silence comes from moving the streams away; the output's own mute switch stays untouched
    // and remains the user's.
    EXPECT_FALSE(server->sink("speakers")->muted);

    mute.applyMute(muteOn);  // the redirect stands: nothing new happens
    const auto calls = server->calls().size();
    mute.applyMute(muteOn);
    EXPECT_EQ(server->calls().size(), calls);

    mute.applyMute(muteOff);
    EXPECT_FALSE(recorded());
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("speakers"));
    // The null sink is removed as well, so no silent output stays behind for the user to pick.
    EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
}

TEST_F(MuteInMemory, NothingChangesUnlessBothPlaybackAndMuteAreOn) {
    // Playback off with mute on, mute off with the third flag on, and everything off: none of them
    // may touch the server.
    for (const AudioSettings& s : {AudioSettings{false, true, false}, AudioSettings{true, false, true}, AudioSettings{}}) {
        mute.applyMute(s);
        EXPECT_FALSE(recorded());
    }
    EXPECT_THAT(server->calls(), IsEmpty());
}

TEST_F(MuteInMemory, TheUsersOwnMuteIsNeverTakenOver) {
    server->setSinkMute("speakers", true);
    mute.applyMute(muteOn);
    EXPECT_FALSE(recorded());
    // Without a record there is nothing to undo, so the mute set by the user must survive this
    // call.
    mute.unmute();
    EXPECT_TRUE(server->sink("speakers")->muted);
    // The one call is the test's own, which shows that neither applyMute nor unmute changed
    // anything.
    EXPECT_THAT(server->calls(), ElementsAre("setSinkMute speakers 1"));
}

TEST_F(MuteInMemory, AChangeOfDefaultWhileMutedGoesToTheNewOutput) {
    server->addSink("headphones");
    mute.applyMute(muteOn);
    server->setDefault("headphones");  // the user picks another output meanwhile
    const auto late = server->addSinkInput("late", "headphones", 8);
    // A repeated apply compares the present default with the null sink. As the user has moved it
    // to the headphones, these become the output to return to and the null sink becomes the
    // default again.
    mute.applyMute(muteOn);
    EXPECT_EQ(recorded(), std::optional<std::string>("headphones"));
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("app.orvowindow.SystemSound"));
    EXPECT_EQ(server->sinkOfInput(late), std::optional<std::string>("app.orvowindow.SystemSound"));
    mute.unmute();
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("headphones"));
    // The music began on the speakers, but it goes back to the output the user chose last.
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("headphones"));
    EXPECT_FALSE(recorded());
}

TEST_F(MuteInMemory, ARedirectThatCannotBeMadeLeavesNoRecord) {
    // The redirect fails at two depths. Without the null sink nothing has been changed yet; when
    // the default cannot be set, the null sink is already loaded and has to be removed again,
    // along with the record.
    for (const char* call : {"loadNullSink", "setDefaultSink"}) {
        SCOPED_TRACE(call);
        server->failCalls(call);
        mute.applyMute(muteOn);
        EXPECT_FALSE(recorded());
        EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
        EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
        EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("speakers"));
        // Lets the next round fail at its own call alone.
        server->clearFailures();
    }
}

TEST_F(MuteInMemory, OurFeedIsNeverAMuteTarget) {
    // Redirecting the feed would take the microphone's sound away from its own sink, so with the
    // feed as default the request does nothing.
    server->addSink("app.orvowindow.MicrophoneFeed");
    server->setDefault("app.orvowindow.MicrophoneFeed");
    mute.applyMute(muteOn);
    EXPECT_FALSE(recorded());
    EXPECT_THAT(server->calls(), IsEmpty());
}

TEST_F(MuteInMemory, TheRecordIsOnDiskBeforeAnythingChanges) {
    std::vector<std::string> seen;
    // Called before each change with the record as it stands at that moment. Were the record
    // written later, a crash in between would leave the sound redirected with no note of where it
    // belongs.
    server->setBeforeChange([&](const std::string& change) {
        seen.push_back(change + (defaults->string(key) == "speakers" ? " recorded" : " unrecorded"));
    });
    mute.applyMute(muteOn);
    // Without this check, the loop below would pass on an empty list.
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_TRUE(s.ends_with(" recorded")) << s;
}

TEST_F(MuteInMemory, ALedgerLeftByACrashIsRestoredAtStart) {
    // When the recorded output has been unplugged, the sound must still leave the null sink, and
    // it goes to an output that is there.
    struct Row {
        const char* name;
        std::string recordedOutput;
        std::optional<std::string> defaultAfter;
    } rows[] = {
        {"the output is there", "speakers", "speakers"},
        {"the output is gone", "unplugged", "speakers"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A crashed run: its record, its null sink as the default, the music on it.
        defaults->set(key, r.recordedOutput);
        server->loadNullSink("app.orvowindow.SystemSound", "x");
        server->setDefaultSink("app.orvowindow.SystemSound");
        server->moveSinkInput(music, "app.orvowindow.SystemSound");
        // A new object knows nothing of the earlier run, so all it can work from is the record and
        // what it finds on the server.
        OutputMute atStart(server, defaults);
        atStart.unmute();
        EXPECT_FALSE(recorded());
        EXPECT_FALSE(defaults->string("OrvoPendingRestoreUID"));
        EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
        EXPECT_EQ(server->defaultSink(), r.defaultAfter);
        EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("speakers"));
    }
}

TEST_F(MuteInMemory, AFailedRestoreStaysPendingAndIsRetried) {
    mute.applyMute(muteOn);
    // The redirect is already standing, so this failure hits the way back and not the way in.
    server->failCalls("setDefaultSink");
    mute.unmute();
    EXPECT_FALSE(recorded());  // callers see the main key gone
    EXPECT_EQ(defaults->string("OrvoPendingRestoreUID"), std::optional<std::string>("speakers"));
    server->clearFailures();
    // Works from the pending key alone, since the main one is gone by now.
    mute.unmute();
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_FALSE(defaults->string("OrvoPendingRestoreUID"));
    EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));

    mute.applyMute(muteOn);
    // The same with a server that does not answer at all: the name must move to the pending key
    // without any call succeeding.
    server->setReachable(false);
    mute.unmute();
    EXPECT_FALSE(recorded());
    EXPECT_EQ(defaults->string("OrvoPendingRestoreUID"), std::optional<std::string>("speakers"));
    server->setReachable(true);
    mute.unmute();
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_FALSE(defaults->string("OrvoPendingRestoreUID"));
}


TEST_F(MuteInMemory, OverlappingSessionsKeepTheRedirectUntilTheLastOneLetsGo) {
    // Only the addresses matter: each stands for one session that holds the redirect.
    int first = 0, second = 0;
    mute.applyMute(muteOn, &first);
    mute.applyMute(muteOn, &second);  // the next session starts before the first has ended
    // Two sessions hold the redirect, so one is left after this and the sound stays where it is.
    // Only the release of the second takes the count to none and restores the output.
    mute.release(&first);
    EXPECT_TRUE(mute.redirecting());
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("app.orvowindow.SystemSound"));
    mute.applyMute(muteOff, &first);  // a late apply of the ended one changes nothing
    EXPECT_TRUE(mute.redirecting());
    mute.release(&second);
    EXPECT_FALSE(mute.redirecting());
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("speakers"));
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
}

TEST_F(MuteInMemory, OnlyTheDefaultOutputsStreamsMoveAndTheyGoBackFollowingIt) {
    // An output that is not the default. Its stream is not being muted, so it must stay there
    // throughout.
    server->addSink("hdmi");
    const auto film = server->addSinkInput("film", "hdmi", 9);
    // Belongs to no client and cannot be moved, as with streams made by a server module, so it
    // stays although it plays on the default output.
    const auto echo = server->addSinkInput("echo canceller", "speakers", std::nullopt, false);
    mute.applyMute(muteOn);
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("app.orvowindow.SystemSound"));
    EXPECT_EQ(server->sinkOfInput(film), std::optional<std::string>("hdmi"));
    EXPECT_EQ(server->sinkOfInput(echo), std::optional<std::string>("speakers"));
    // Starts on the null sink, as a new stream does while that is the default. OutputMute never
    // moved it, yet unmute has to take it along.
    const auto late = server->addSinkInput("late", "app.orvowindow.SystemSound", 10);
    mute.unmute();
    for (auto [input, sink] : {std::pair{music, "speakers"}, {late, "speakers"}, {film, "hdmi"}, {echo, "speakers"}})
        EXPECT_EQ(server->sinkOfInput(input), std::optional<std::string>(sink)) << input;
    // Being back on the speakers is not enough. A stream pinned there would stay behind when the
    // user next changes the output, so it must follow the default again.
    EXPECT_TRUE(server->followsDefault(music));
    EXPECT_TRUE(server->followsDefault(late));
    // The film had been put on its output explicitly and was left alone, so it does not start to
    // follow the default.
    EXPECT_FALSE(server->followsDefault(film));
}

// ---- against a real sound server

class MuteOnTheServer : public test::SoundServerSuite {
protected:
    // Puts the server back for the next test, including the mute that one test sets on the
    // speakers. unmute goes first because it sets a default of its own.
    void TearDown() override {
        mute.unmute();
        server->setDefaultSink("speakers");
        server->setSinkMute("speakers", false);
    }
    // Gives the first stream of that name. A stream appears some time after its program starts, so
    // tests wait for it before they use the result.
    std::optional<platform::SoundSinkInput> streamNamed(const std::string& name) {
        for (auto& i : server->sinkInputs())
            if (i.name == name) return i;
        return std::nullopt;
    }
    // Streams carry the index of their sink, so names are turned into indexes to compare them. The
    // sink must exist.
    std::uint32_t sinkIndex(const std::string& name) { return server->sink(name)->index; }

    std::shared_ptr<platform::PulseSoundServer> server = std::make_shared<platform::PulseSoundServer>(sound().address());
    test::TempDir dir{"output-mute-server"};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir / "defaults.json");
    OutputMute mute{server, defaults};
};

TEST_F(MuteOnTheServer, AnotherProgramsSoundReachesTheCaptureButNotTheSpeakers) {
    test::TonePlayer tone(sound().address(), "speakers", 1000);
    ASSERT_TRUE(eventually([&] { return streamNamed("test tone").has_value(); }));
    mute.applyMute(muteOn);
    ASSERT_TRUE(mute.redirecting());
    EXPECT_EQ(streamNamed("test tone")->sink, sinkIndex("app.orvowindow.SystemSound"));

    // The monitor source carries what the speakers play. It is recorded only once the redirect
    // stands, so any sample other than zero is sound that leaked through.
    test::SoundRecorder speakers(sound().address(), "speakers.monitor", 2);
    WorkerPool pool{2};
    std::mutex m;
    std::vector<AudioPacket> packets;
    // The callback adds packets while the test thread polls their number, hence the mutex.
    auto capture = SystemAudioCapture::make(server, pool.executor(), [&](AudioPacket p) {
        std::lock_guard lock(m);
        packets.push_back(std::move(p));
    });
    capture->setSink(std::string("app.orvowindow.SystemSound"));
    capture->start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return packets.size() >= 40;
    }, 30s));
    capture->stop();
    // Waits for 24,000 recorded first, so that silence is judged on real data and not on an empty
    // recording.
    ASSERT_TRUE(speakers.waitFor(48'000 / 2, 20s));
    EXPECT_EQ(test::rms(speakers.samples()), 0);

    OpusDecoder decoder(2);
    std::vector<float> decoded;
    for (auto& p : packets) {
        // Each packet holds 960 frames, which makes 1920 interleaved samples in stereo.
        auto out = decoder.decode(p.payload, 960);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    // Skips the first 10 packets, where the codec is still settling, and measures the next 30.
    // That needs 40 * 1920 = 76,800 samples, which is why the wait above asks for at least 40
    // packets.
    EXPECT_GE(test::toneSnr(std::span<const float>(decoded).subspan(10 * 1920, 30 * 1920), 2, 0, 1000), 25);

    mute.applyMute(muteOff);
    EXPECT_FALSE(mute.redirecting());
    EXPECT_EQ(streamNamed("test tone")->sink, sinkIndex("speakers"));
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
}

TEST_F(MuteOnTheServer, ADefaultChangeWhileMutedMovesTheRecordToTheNewOutput) {
    const auto module = sound().addSink("headphones");
    mute.applyMute(muteOn);
    sound().pactl({"set-default-sink", "headphones"});
    // The change was made by another program, so this connection may see it a moment later. An
    // apply before that would still take the old default.
    ASSERT_TRUE(eventually([&] { return server->defaultSink() == std::optional<std::string>("headphones"); }));
    test::TonePlayer tone(sound().address(), "headphones", 1000);
    ASSERT_TRUE(eventually([&] { return streamNamed("test tone").has_value(); }));
    mute.applyMute(muteOn);
    EXPECT_EQ(defaults->string(key), std::optional<std::string>("headphones"));
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("app.orvowindow.SystemSound"));
    EXPECT_EQ(streamNamed("test tone")->sink, sinkIndex("app.orvowindow.SystemSound"));
    mute.unmute();
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("headphones"));
    EXPECT_EQ(streamNamed("test tone")->sink, sinkIndex("headphones"));
    // The default goes back to the speakers before the headphones are unloaded, so the server need
    // not choose a replacement itself.
    server->setDefaultSink("speakers");
    sound().pactl({"unload-module", module});
}

TEST_F(MuteOnTheServer, ALeftOverLedgerAndNullSinkAreRestoredAtStart) {
    test::TonePlayer tone(sound().address(), "speakers", 1000);
    ASSERT_TRUE(eventually([&] { return streamNamed("test tone").has_value(); }));
    defaults->set(key, "speakers");
    // Loaded by pactl and not through OutputMute, so the new object below has no module of its own
    // to remember and must find the sink on the server.
    sound().pactl({"load-module", "module-null-sink", "sink_name=app.orvowindow.SystemSound"});
    sound().pactl({"set-default-sink", "app.orvowindow.SystemSound"});
    sound().pactl({"move-sink-input", std::to_string(streamNamed("test tone")->index), "app.orvowindow.SystemSound"});

    OutputMute atStart(server, defaults);
    atStart.unmute();
    EXPECT_FALSE(defaults->string(key));
    EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_EQ(streamNamed("test tone")->sink, sinkIndex("speakers"));
}

TEST_F(MuteOnTheServer, TheUsersOwnMuteIsNeverTakenOver) {
    sound().pactl({"set-sink-mute", "speakers", "1"});
    mute.applyMute(muteOn);
    EXPECT_FALSE(mute.redirecting());
    EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
    mute.unmute();
    EXPECT_TRUE(server->sink("speakers")->muted);
}


// At login the sound server may start after the host: a record left by a killed run is
// restored once the server appears, not only at the host's start.
TEST(MuteWithALateServer, ARecordLeftBehindIsRestoredOnceTheServerAppears) {
    // Started and stopped only to have an address at which nobody answers until start is called
    // again.
    test::SoundServerDaemon sound;
    test::TempDir folder("output-mute-late");
    auto defaults = std::make_shared<UserDefaults>(folder.path() / "defaults.json");
    defaults->set(key, "speakers");
    sound.stop();

    WorkerPool pool{2};
    // The short reconnect interval lets the connection come back well within the 30 seconds
    // allowed below.
    auto server = std::make_shared<platform::PulseSoundServer>(
        sound.address(), platform::SoundServer::Timings{.callLimit = 5s, .reconnectInterval = 100ms});
    auto mute = std::make_shared<OutputMute>(server, defaults);
    // Nothing calls unmute again once the server is up, so the restore awaited below can only come
    // from this watch.
    mute->watchServer(pool.executor());
    mute->unmute();  // as the host starts, with no server to ask
    EXPECT_EQ(defaults->string("OrvoPendingRestoreUID"), std::optional<std::string>("speakers"));

    sound.start();
    // Both keys have to be gone: the main one was cleared when the first attempt failed, the
    // pending one goes only when the restore succeeds.
    EXPECT_TRUE(eventually([&] {
        return !defaults->string("OrvoPendingRestoreUID") && !defaults->string(key);
    }, 30s));
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
}

// ---- the routing on both real servers, with two outputs

// A sound server with two outputs: "speakers", the default, and "hdmi".
class TwoOutputs {
public:
    // The factories hand out the servers as pointers to this base, so deleting through it must
    // also end the daemon inside.
    virtual ~TwoOutputs() = default;
    virtual std::string address() const = 0;
    std::string pactl(const std::vector<std::string>& arguments) const { return test::pactlAt(address(), arguments); }
};

// PulseAudio with module-stream-restore, as desktops load it.
class PulseTwoOutputs final : public TwoOutputs {
public:
    // PulseAudio's module remembers which output a stream was moved to and applies that to later
    // streams of the same kind, so a redirect that leaves such a memory behind would show up here.
    PulseTwoOutputs() {
        daemon_.pactl({"load-module", "module-stream-restore"});
        daemon_.addSink("hdmi");
    }
    std::string address() const override { return daemon_.address(); }

private:
    test::SoundServerDaemon daemon_;
};

// PipeWire with WirePlumber through pipewire-pulse.
class PipeWireTwoOutputs final : public TwoOutputs {
public:
    // pactl calls the virtual address() during construction. That works because the call resolves
    // to this class's own override and pipewire_ is built before this body runs.
    PipeWireTwoOutputs() {
        // The server may not accept connections yet, and a failing pactl throws, so an exception
        // here means try again.
        if (!eventually([&] {
                try {
                    pactl({"info"});
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            }, 30s))
            throw std::runtime_error("pipewire-pulse did not answer");
        for (const char* name : {"speakers", "hdmi"})
            pactl({"load-module", "module-null-sink", std::string("sink_name=") + name, "rate=48000", "channels=2"});
        // Set and read back until it sticks, because the session manager may still choose a
        // default of its own while the new sinks appear.
        if (!eventually([&] {
                pactl({"set-default-sink", "speakers"});
                return pactl({"get-default-sink"}) == "speakers";
            }, 30s))
            throw std::runtime_error("speakers did not become the default");
    }
    std::string address() const override { return pipewire_.pulseAddress(); }

private:
    test::PipeWireServer pipewire_;
};

// Holds a function that makes the server and not the server itself, so a daemon starts only when a
// test needs it and not when the tests are registered.
struct Backend {
    const char* name;
    std::unique_ptr<TwoOutputs> (*make)();
};
// GoogleTest finds this by its name and argument type; without it, failures would show the
// parameter as raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

const Backend backends[] = {
    {"PulseAudio", [] { return std::unique_ptr<TwoOutputs>(new PulseTwoOutputs); }},
    {"PipeWire", [] { return std::unique_ptr<TwoOutputs>(new PipeWireTwoOutputs); }},
};

class RoutingOnTheServers : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { sound = GetParam().make(); }

    static std::string sinkOf(platform::SoundServer& server, const std::string& stream) {
        return test::sinkOf(server, stream);
    }
    // A real server moves streams in its own time, so a position is polled for up to 30 seconds
    // and not read once.
    bool eventuallyOn(platform::SoundServer& server, const std::string& stream, const std::string& sink) {
        return eventually([&] { return sinkOf(server, stream) == sink; }, 30s);
    }

    std::unique_ptr<TwoOutputs> sound;
    test::TempDir folder{"output-routing"};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder.path() / "defaults.json");
};

TEST_P(RoutingOnTheServers, EachStreamEndsOnItsOwnOutputAndFollowsTheDefaultAfterANormalEndOrACrash) {
    // Both rounds use the same server and the same defaults, so the first must leave nothing
    // behind that could disturb the second.
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed and started again" : "a normal end");
        // A connection apart from the host's, so the streams can still be watched after the host's
        // has ended.
        auto watcher = std::make_shared<platform::PulseSoundServer>(sound->address());
        // An empty output name leaves the choice to the server, so this stream follows the
        // default, while the film asks for "hdmi" itself.
        auto music = std::make_unique<test::TonePlayer>(sound->address(), "", 440, 2, 0.5, "music");
        auto film = std::make_unique<test::TonePlayer>(sound->address(), "hdmi", 660, 2, 0.5, "film");
        ASSERT_TRUE(eventuallyOn(*watcher, "music", "speakers"));
        ASSERT_TRUE(eventuallyOn(*watcher, "film", "hdmi"));

        // Held by a pointer so that the crash round can destroy it in the middle of the redirect,
        // together with its own connection.
        auto host = std::make_unique<OutputMute>(std::make_shared<platform::PulseSoundServer>(sound->address()), defaults);
        host->applyMute(muteOn);
        EXPECT_TRUE(eventuallyOn(*watcher, "music", "app.orvowindow.SystemSound"));
        EXPECT_TRUE(eventuallyOn(*watcher, "film", "hdmi"));  // another output is left alone
        auto late = std::make_unique<test::TonePlayer>(sound->address(), "", 880, 2, 0.5, "late");
        EXPECT_TRUE(eventuallyOn(*watcher, "late", "app.orvowindow.SystemSound"));
        host->applyMute(muteOn);  // as the change events make it
        EXPECT_TRUE(eventuallyOn(*watcher, "film", "hdmi"));

        if (crash) {
            host.reset();  // its connection ends as a killed process's would
            // Shares only the defaults with the host before it, so the record is all it has to
            // restore from.
            OutputMute restarted(std::make_shared<platform::PulseSoundServer>(sound->address()), defaults);
            restarted.unmute();
        } else {
            host->applyMute(muteOff);
        }
        EXPECT_TRUE(eventually([&] { return watcher->defaultSink() == std::optional<std::string>("speakers"); }, 30s));
        EXPECT_TRUE(eventuallyOn(*watcher, "music", "speakers"));
        EXPECT_TRUE(eventuallyOn(*watcher, "late", "speakers"));
        EXPECT_TRUE(eventuallyOn(*watcher, "film", "hdmi"));
        EXPECT_TRUE(eventually([&] { return !watcher->sink("app.orvowindow.SystemSound"); }, 30s));
        EXPECT_FALSE(defaults->string(key));

        // They still follow the default, as before the session.
        sound->pactl({"set-default-sink", "hdmi"});
        EXPECT_TRUE(eventuallyOn(*watcher, "music", "hdmi"));
        EXPECT_TRUE(eventuallyOn(*watcher, "late", "hdmi"));
        // Also puts the default back to what the next round expects.
        sound->pactl({"set-default-sink", "speakers"});
        EXPECT_TRUE(eventuallyOn(*watcher, "music", "speakers"));
        host.reset();
        late.reset();
        film.reset();
        music.reset();
        // The streams must be gone before the next round starts new ones of the same names, or a
        // search by name could find an old one.
        EXPECT_TRUE(eventually([&] { return watcher->sinkInputs().empty(); }, 30s));
    }
}

TEST_P(RoutingOnTheServers, FiltersAndLoopbacksAreNeverMoved) {
    auto watcher = std::make_shared<platform::PulseSoundServer>(sound->address());
    // The server itself makes this stream, from the monitor of hdmi to the speakers. Were it
    // carried to the null sink, the loop would play into the capture.
    sound->pactl({"load-module", "module-loopback", "source=hdmi.monitor", "sink=speakers", "latency_msec=60"});
    test::SpawnOptions options;
    options.environment["PULSE_SERVER"] = sound->address();
    options.discardErrors = true;
    // Plays endless silence, marked as a filter. pacat finds the test's server through
    // PULSE_SERVER and not the one on the desktop.
    test::SpawnedProcess filter({"pacat", "--playback", "--stream-name=filter", "--property=media.role=filter", "/dev/zero"},
                          options);
    // Checks the streams that cannot be moved, apart from the filter. With no such stream it would
    // be true as well, which is why the test first waits until at least two exist, the filter and
    // the loopback.
    auto loopbackOn = [&](const std::string& sink) {
        std::map<std::uint32_t, std::string> names;
        for (const auto& s : watcher->sinks()) names[s.index] = s.name;
        for (const auto& i : watcher->sinkInputs())
            if (!i.movable && i.name != "filter" && names[i.sink] != sink) return false;
        return true;
    };
    ASSERT_TRUE(eventuallyOn(*watcher, "filter", "speakers"));
    ASSERT_TRUE(eventually([&] {
        const auto all = watcher->sinkInputs();
        return std::count_if(all.begin(), all.end(), [](auto& i) { return !i.movable; }) >= 2;
    }, 30s));

    OutputMute host(std::make_shared<platform::PulseSoundServer>(sound->address()), defaults);
    host.applyMute(muteOn);
    ASSERT_TRUE(host.redirecting());
    // The server may carry them along with the default: they come back at the next change.
    EXPECT_TRUE(eventually([&] {
        // Each poll applies the mute again, as a change event would, and that is what brings the
        // carried streams back.
        host.applyMute(muteOn);
        return sinkOf(*watcher, "filter") == "speakers" && loopbackOn("speakers");
    }, 30s));
    host.applyMute(muteOff);
    EXPECT_TRUE(eventuallyOn(*watcher, "filter", "speakers"));
    EXPECT_TRUE(loopbackOn("speakers"));
}

// The backend's name ends up in the test's name, where GoogleTest takes only letters, digits and
// underscores, so new backends must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Servers, RoutingOnTheServers, ::testing::ValuesIn(backends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo
