// Arbitrary bytes as a JSON body, read as each wire record. Allowed outcomes: a
// value or a JsonDecodeError. A value read must write without error and read back
// equal to itself.
#include <cstdlib>

#include "protocol/wire/catalog_records.h"
#include "protocol/wire/input_event.h"
#include "protocol/wire/json.h"
#include "protocol/wire/session_records.h"
#include "protocol/wire/stream_request.h"

using namespace orvo;

namespace {

template <class T>
void readAndRoundTrip(const Json& body);

template <class... T>
void readAll(const Json& body) {
    (readAndRoundTrip<T>(body), ...);
}

template <class T>
void readAndRoundTrip(const Json& body) {
    std::optional<T> value;
    try {
        value = json::read<T>(body);
    } catch (const JsonDecodeError&) {
        return;
    }
    T back = json::decode<T>(json::encode(*value));
    if constexpr (std::equality_comparable<T>) {
        if (!(back == *value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json body;
    try {
        body = json::parse(ByteView(data, size));
    } catch (const JsonDecodeError&) {
        return 0;
    }
    readAll<Viewport, Source, Quality, VideoCodec>(body);
    readAll<Hello, Welcome, PairingState, SourceState, SourceNote, FrameAck, HostStats, AudioSettings, AudioState,
            NormalizedRect, HostPermissions>(body);
    readAll<DisplayInfo, WindowInfo, AppInfo, InstalledApp, std::vector<DisplayInfo>, std::vector<AppInfo>>(body);
    readAll<InputEvent, KeyShortcut, KeyModifiers, PointerButton, ScrollPhase, MediaKey>(body);
    return 0;
}
