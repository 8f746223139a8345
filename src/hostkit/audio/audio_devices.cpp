/*
 * Wraps sound-server queries so that a SoundServerError becomes nothing, while other exceptions
 * still pass through.
 */
#include "hostkit/audio/audio_devices.h"

namespace orvo::AudioDevices {

std::optional<platform::SoundSink> device(platform::SoundServer& server, std::string_view name) {
    try {
        return server.sink(name);
    } catch (const platform::SoundServerError&) {
        return std::nullopt;
    }
}

std::optional<std::string> defaultOutput(platform::SoundServer& server) {
    try {
        return server.defaultSink();
    } catch (const platform::SoundServerError&) {
        return std::nullopt;
    }
}

std::optional<bool> isMuted(platform::SoundServer& server, std::string_view name) {
    auto sink = device(server, name);
    // Nothing stays distinct from false: false means the output was read and is not muted.
    if (!sink) return std::nullopt;
    return sink->muted;
}

}  // namespace orvo::AudioDevices
