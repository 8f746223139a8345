// Update feeds come from the network: reading one either gives a feed whose statement and
// signature check run to their end, or fails with UpdateError(badFeed), nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/bytes.h"
#include "updates/update_error.h"
#include "updates/update_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto feed = orvo::UpdateFeed::parse(text);
        if (feed.statement().empty()) std::abort();
        orvo::Bytes key(32, 7);
        (void)feed.signedBy(key);
    } catch (const orvo::UpdateError& e) {
        if (e.kind() != orvo::UpdateError::Case::badFeed) std::abort();
    }
    return 0;
}
