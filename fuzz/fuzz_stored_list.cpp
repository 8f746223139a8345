// Device-list file contents: reading never fails other than by JsonDecodeError, and a list
// that reads writes back to a text that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostkit/pairing/device_records.h"
#include "hostkit/pairing/stored_list.h"
#include "protocol/wire/json_error.h"

namespace {

template <typename Element>
void roundTrip(std::string_view text) {
    std::vector<Element> list;
    try {
        list = orvo::StoredList<Element>::decode(text);
    } catch (const orvo::JsonDecodeError&) {
        return;
    }
    auto written = orvo::StoredList<Element>::encode(list);
    if (orvo::StoredList<Element>::decode(written) != list) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<orvo::TrustedDevice>(text);
    roundTrip<orvo::BlockedDevice>(text);
    return 0;
}
