/*
 * Turns a stored exception into text by rethrowing it and catching by type.
 */
#include "common/error.h"

namespace orvo {

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace orvo
