#pragma once
// Why the stage could not be laid out.
#include <string>

#include "common/error.h"

namespace orvo {

class StageFailure : public Error {
public:
    enum class Case { cannotMakeDisplay, modeRejected };

    // `detail` says why, for log lines; it does not take part in comparisons.
    static StageFailure cannotMakeDisplay(const std::string& detail = {});
    static StageFailure modeRejected(const std::string& detail = {});

    Case kind() const { return case_; }
    friend bool operator==(const StageFailure& a, const StageFailure& b) { return a.case_ == b.case_; }

private:
    StageFailure(Case c, std::string message) : Error(std::move(message)), case_(c) {}
    Case case_;
};

}  // namespace orvo
