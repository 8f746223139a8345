#pragma once
// The sound devices the host knows by name.
#include <string_view>

namespace orvo::AudioNames {

// The null sink that takes the system's sound while "mute the host" is on.
inline constexpr std::string_view systemSound = "app.orvowindow.SystemSound";
inline constexpr std::string_view systemSoundDescription = "Orvo Window System Sound";
// The virtual microphone's hidden feed device (played into) and the microphone itself.
inline constexpr std::string_view microphoneFeed = "app.orvowindow.MicrophoneFeed";
inline constexpr std::string_view microphone = "app.orvowindow.Microphone";

}  // namespace orvo::AudioNames
