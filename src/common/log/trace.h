#pragma once
// The developer trace: chatty step-by-step lines on stderr, on only when ORVO_TRACE is
// exactly "1" at the first trace of the process. The message is built only when it is on:
//
//   trace([&] { return fmt::format("stage ready {}", size); });
//   ORVO_TRACE("stage ready {}", size);   // the same, shorter
//
// Each line is "[trace] " + message + "\n", written with one write; no log is involved.
#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvo {

namespace detail {
bool readTraceSetting();
void writeTrace(std::string_view message);
}  // namespace detail

// Decided once, thread-safely, at the first call.
inline bool traceEnabled() {
    static const bool enabled = detail::readTraceSetting();
    return enabled;
}

template <typename MakeMessage>
    requires std::convertible_to<std::invoke_result_t<MakeMessage&>, std::string_view>
void trace(MakeMessage&& makeMessage) {
    if (!traceEnabled()) return;
    detail::writeTrace(makeMessage());
}

}  // namespace orvo

#define ORVO_TRACE(...) ::orvo::trace([&] { return ::fmt::format(__VA_ARGS__); })
