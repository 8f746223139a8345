#include "updates/build_settings.h"

#include <charconv>

// Set for this file alone by the build (see the top-level CMakeLists.txt).
#ifndef ORVO_BUILD_NUMBER
#define ORVO_BUILD_NUMBER ""
#endif
#ifndef ORVO_UPDATE_FEED
#define ORVO_UPDATE_FEED ""
#endif
#ifndef ORVO_UPDATE_KEY
#define ORVO_UPDATE_KEY ""
#endif

namespace orvo {

std::uint64_t BuildSettings::buildNumber() const {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), value);
    if (ec != std::errc() || end != build.data() + build.size()) return 0;
    return value;
}

const BuildSettings& buildSettings() {
    static const BuildSettings settings{ORVO_VERSION, ORVO_BUILD_NUMBER, ORVO_UPDATE_FEED, ORVO_UPDATE_KEY};
    return settings;
}

}  // namespace orvo
