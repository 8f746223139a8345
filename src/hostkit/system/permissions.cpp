/*
 * Reports which of the two permissions are granted, asks for access when one is missing, and opens
 * the matching settings page. The platform's desktop access object answers and carries out these
 * calls, and an address is checked for its form before it is opened.
 */
#include "hostkit/system/permissions.h"

#include <cctype>

namespace orvo {

namespace {

// An absolute address: a scheme (a letter, then letters, digits, '+', '-' or '.'),
// a colon, and no blanks or control characters anywhere.
bool isValidAddress(const std::string& text) {
    const auto colon = text.find(':');
    // The cast matters: std::isalpha is undefined for a negative char.
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // Values up to 0x20 are the control characters and the space, and 0x7F is delete; bytes from
    // 0x80 up pass.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

HostPermissions Permissions::current() const {
    return HostPermissions{access_->canRecordScreen(), access_->canControlDesktop()};
}

void Permissions::request() const {
    const auto now = current();
    // One missing permission is enough, and the request does not say which.
    if (!now.screenRecording || !now.accessibility) access_->requestAccess();
}

std::optional<std::string> Permissions::settingsAddress(Field permission) {
    // Any field other than screenRecording leads to the accessibility page.
    const char* anchor = permission == &HostPermissions::screenRecording ? "Privacy_ScreenCapture" : "Privacy_Accessibility";
    std::string address = std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
    if (!isValidAddress(address)) return std::nullopt;
    return address;
}

void Permissions::openSettings(Field permission) const {
    if (auto address = settingsAddress(permission)) access_->openAddress(*address);
}

}  // namespace orvo
