#include "hostkit/audio/output_mute.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "hostkit/audio/system_audio_capture.h"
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

constexpr std::string_view key = "OrvoMutedOutputUID";
const AudioSettings muteOn{true, true, false};
const AudioSettings muteOff{true, false, false};

using test::eventually;

class MuteInMemory : public ::testing::Test {
protected:
    void SetUp() override {
        server->addSink("speakers");
        server->setDefault("speakers");
        music = server->addSinkInput("music", "speakers", 7);
        own = server->addSinkInput("our microphone", "speakers", *server->ownClient());
    }
    std::optional<std::string> recorded() { return defaults->string(key); }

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
    EXPECT_FALSE(server->sink("speakers")->muted);

    mute.applyMute(muteOn);  // the redirect stands: nothing new happens
    const auto calls = server->calls().size();
    mute.applyMute(muteOn);
    EXPECT_EQ(server->calls().size(), calls);

    mute.applyMute(muteOff);
    EXPECT_FALSE(recorded());
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("speakers"));
    EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
}

TEST_F(MuteInMemory, NothingChangesUnlessBothPlaybackAndMuteAreOn) {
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
    mute.unmute();
    EXPECT_TRUE(server->sink("speakers")->muted);
    EXPECT_THAT(server->calls(), ElementsAre("setSinkMute speakers 1"));
}

TEST_F(MuteInMemory, AChangeOfDefaultWhileMutedGoesToTheNewOutput) {
    server->addSink("headphones");
    mute.applyMute(muteOn);
    server->setDefault("headphones");  // the user picks another output meanwhile
    const auto late = server->addSinkInput("late", "headphones", 8);
    mute.applyMute(muteOn);
    EXPECT_EQ(recorded(), std::optional<std::string>("headphones"));
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("app.orvowindow.SystemSound"));
    EXPECT_EQ(server->sinkOfInput(late), std::optional<std::string>("app.orvowindow.SystemSound"));
    mute.unmute();
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("headphones"));
    EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("headphones"));
    EXPECT_FALSE(recorded());
}

TEST_F(MuteInMemory, ARedirectThatCannotBeMadeLeavesNoRecord) {
    for (const char* call : {"loadNullSink", "setDefaultSink"}) {
        SCOPED_TRACE(call);
        server->failCalls(call);
        mute.applyMute(muteOn);
        EXPECT_FALSE(recorded());
        EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
        EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));
        EXPECT_EQ(server->sinkOfInput(music), std::optional<std::string>("speakers"));
        server->clearFailures();
    }
}

TEST_F(MuteInMemory, OurFeedIsNeverAMuteTarget) {
    server->addSink("app.orvowindow.MicrophoneFeed");
    server->setDefault("app.orvowindow.MicrophoneFeed");
    mute.applyMute(muteOn);
    EXPECT_FALSE(recorded());
    EXPECT_THAT(server->calls(), IsEmpty());
}

TEST_F(MuteInMemory, TheRecordIsOnDiskBeforeAnythingChanges) {
    std::vector<std::string> seen;
    server->setBeforeChange([&](const std::string& change) {
        seen.push_back(change + (defaults->string(key) == "speakers" ? " recorded" : " unrecorded"));
    });
    mute.applyMute(muteOn);
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_TRUE(s.ends_with(" recorded")) << s;
}

TEST_F(MuteInMemory, ALedgerLeftByACrashIsRestoredAtStart) {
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
    server->failCalls("setDefaultSink");
    mute.unmute();
    EXPECT_FALSE(recorded());  // callers see the main key gone
    EXPECT_EQ(defaults->string("OrvoPendingRestoreUID"), std::optional<std::string>("speakers"));
    server->clearFailures();
    mute.unmute();
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_FALSE(defaults->string("OrvoPendingRestoreUID"));
    EXPECT_FALSE(server->sink("app.orvowindow.SystemSound"));

    mute.applyMute(muteOn);
    server->setReachable(false);
    mute.unmute();
    EXPECT_FALSE(recorded());
    EXPECT_EQ(defaults->string("OrvoPendingRestoreUID"), std::optional<std::string>("speakers"));
    server->setReachable(true);
    mute.unmute();
    EXPECT_EQ(server->defaultSink(), std::optional<std::string>("speakers"));
    EXPECT_FALSE(defaults->string("OrvoPendingRestoreUID"));
}

// ---- against a real sound server

class MuteOnTheServer : public test::SoundServerSuite {
protected:
    void TearDown() override {
        mute.unmute();
        server->setDefaultSink("speakers");
        server->setSinkMute("speakers", false);
    }
    std::optional<platform::SoundSinkInput> streamNamed(const std::string& name) {
        for (auto& i : server->sinkInputs())
            if (i.name == name) return i;
        return std::nullopt;
    }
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

    test::SoundRecorder speakers(sound().address(), "speakers.monitor", 2);
    WorkerPool pool{2};
    std::mutex m;
    std::vector<AudioPacket> packets;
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
    ASSERT_TRUE(speakers.waitFor(48'000 / 2, 20s));
    EXPECT_EQ(test::rms(speakers.samples()), 0);

    OpusDecoder decoder(2);
    std::vector<float> decoded;
    for (auto& p : packets) {
        auto out = decoder.decode(p.payload, 960);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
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
    server->setDefaultSink("speakers");
    sound().pactl({"unload-module", module});
}

TEST_F(MuteOnTheServer, ALeftOverLedgerAndNullSinkAreRestoredAtStart) {
    test::TonePlayer tone(sound().address(), "speakers", 1000);
    ASSERT_TRUE(eventually([&] { return streamNamed("test tone").has_value(); }));
    defaults->set(key, "speakers");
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

}  // namespace
}  // namespace orvo
