/*
 * An error for failed captures that carries a kind, so that callers can branch on it without
 * reading the message text. Its constructor is private, so new errors come from the two static
 * functions.
 */
#pragma once
// Why a producer could not capture.
#include <cstdint>

#include "common/error.h"

namespace orvo {

class CaptureFailure : public Error {
public:
    enum class Case { displayNotFound, timedOut };

    static CaptureFailure displayNotFound(std::uint32_t displayID);
    static CaptureFailure timedOut();

    Case kind() const { return case_; }
    // The display number of displayNotFound; 0 otherwise.
    std::uint32_t displayID() const { return displayID_; }

    // The message is not compared; it follows from the two fields.
    friend bool operator==(const CaptureFailure& a, const CaptureFailure& b) {
        return a.case_ == b.case_ && a.displayID_ == b.displayID_;
    }

private:
    CaptureFailure(Case c, std::uint32_t displayID, std::string message)
        : Error(std::move(message)), case_(c), displayID_(displayID) {}
    Case case_;
    std::uint32_t displayID_;
};

}  // namespace orvo
