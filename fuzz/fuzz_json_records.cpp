// Arbitrary bytes as a JSON body, read as each wire record. Allowed outcomes: a
// value or a JsonDecodeError. A value read must write without error and read back
// equal to itself.
#include <cstdlib>

#include "protocol/wire/json.h"
#include "protocol/wire/stream_request.h"

using namespace orvo;

namespace {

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
    readAndRoundTrip<Viewport>(body);
    readAndRoundTrip<Source>(body);
    readAndRoundTrip<Quality>(body);
    readAndRoundTrip<VideoCodec>(body);
    return 0;
}
