#pragma once
// What the pairing prompt shows, and what the user answers.
#include <string>

namespace orvo {

struct PairingRequest {
    std::string id;  // a new random UUID per request
    std::string deviceName;
    std::string deviceModel;
    std::string code;         // "123 456"
    std::string fingerprint;  // of the device's key
    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

enum class PairingDecision { allow, refuse, block };

// A random (version 4) UUID in its text form.
std::string randomUuid();

}  // namespace orvo
