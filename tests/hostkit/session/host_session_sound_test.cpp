#include <gtest/gtest.h>

#include <algorithm>

#include "session_harness.h"

namespace orvo::test {
namespace {

using C = Control::Case;

// The host's sound goes out as the audio produces it; behind a tablet that stopped reading,
// what waits to be sent stays bounded, and the sound flows again once it reads.
TEST(HostSessionSoundTest, ATabletThatStopsReadingDoesNotGrowTheQueueWithSound) {
    SessionHarness h;
    TabletPeer tablet;
    h.begin(tablet);
    tablet.expect(C::welcome);
    tablet.pauseReading(true);

    AudioPacket packet;
    packet.channels = 2;
    packet.stream = 1;
    packet.frames = AudioPacket::framesPerPacket;
    packet.payload = Bytes(4000, 0x5a);
    std::int64_t most = 0;
    // 40 MB of sound, far beyond what the sockets between the two ends hold.
    for (std::uint64_t sequence = 1; sequence <= 10'000; ++sequence) {
        packet.sequence = sequence;
        h.audio->sendSound(packet);
        most = std::max(most, h.hostConnection()->queuedBytes());
    }
    EXPECT_LE(most, HostSession::soundQueuedLimit + 2 * static_cast<std::int64_t>(packet.payload.size()) + 4096);

    tablet.pauseReading(false);
    packet.sequence = 20'000;
    const bool flowing = tablet.waitUntil(
        [&](const std::vector<Message>& messages) {
            if (h.hostConnection()->queuedBytes() == 0) h.audio->sendSound(packet);
            return std::any_of(messages.begin(), messages.end(), [](const Message& m) {
                return m.audio() && m.audio()->sequence == 20'000;
            });
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(flowing);
}

}  // namespace
}  // namespace orvo::test
