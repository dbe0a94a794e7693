/*
 * Builds an IoError from an errno value or a std::errc, using the code's own description as the
 * message when none is given.
 */
#include "platform/io_error.hpp"

#include <utility>

namespace halvix::platform {

IoError IoError::from_errno(int error, Step step) {
    // In the generic category, the code compares equal to the matching std::errc condition.
    std::error_code code(error, std::generic_category());
    std::string message = code.message();
    return IoError{code, std::move(message), step};
}

IoError IoError::of(std::errc error, std::string message, Step step) {
    const std::error_code code = std::make_error_code(error);
    if (message.empty()) message = code.message();
    return IoError{code, std::move(message), step};
}

}  // namespace halvix::platform
