// Message::decode on arbitrary bytes: it returns a message or throws a WireError or
// a JsonDecodeError, nothing else. A decoded message either fails to encode
// cleanly or encodes to bytes that decode and encode to the same bytes again, whether
// they are read through a view or handed over as a received plaintext.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "protocol/wire/json_error.h"
#include "protocol/wire/message.h"
#include "protocol/wire/wire_error.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Message> message;
    try {
        message = Message::decode(ByteView(data, size));
    } catch (const WireError&) {
        return 0;
    } catch (const JsonDecodeError&) {
        return 0;
    }
    Bytes once;
    try {
        once = message->encoded();
    } catch (const WireError&) {
        return 0;
    } catch (const JsonEncodeError&) {
        return 0;
    }
    if (Message::decode(once).encoded() != once) std::abort();
    if (Message::decode(std::make_shared<const Bytes>(once)).encoded() != once) std::abort();
    return 0;
}
