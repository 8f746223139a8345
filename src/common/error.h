#pragma once
// The one base of every error enumeration of the system: each enumeration is one
// exception type that carries its case (and payload), compares by them and explains
// itself through what().
#include <exception>
#include <string>

namespace orvo {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The what() of the error an exception_ptr holds, for log lines.
std::string describe(const std::exception_ptr& error);

}  // namespace orvo
