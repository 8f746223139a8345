#pragma once
// The small sound-device lookups the audio code shares. Devices are known by name (the
// sound server's sink name is the device's identifier); every failure is "nothing".
#include <optional>
#include <string>
#include <string_view>

#include "platform/sound_server.h"

namespace orvo::AudioDevices {

std::optional<platform::SoundSink> device(platform::SoundServer& server, std::string_view name);
// The default output's name; nothing when unset or unreadable.
std::optional<std::string> defaultOutput(platform::SoundServer& server);
// Whether the named output is muted; nothing when it cannot be read.
std::optional<bool> isMuted(platform::SoundServer& server, std::string_view name);

}  // namespace orvo::AudioDevices
