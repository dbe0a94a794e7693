#pragma once
// A failure with a code beside its text, for callers that act on the kind of a
// failure rather than on its wording. The text is what the user is shown.
#include <ostream>
#include <string>
#include <utility>

namespace halvix::common {

enum class ErrorCode {
    Failed,        // any other failure: only its text matters
    AuthRequired,  // the sign-in session is lost; the user has to sign in again
};

struct Error {
    ErrorCode code = ErrorCode::Failed;
    std::string text;

    Error() = default;
    // A failure of no particular kind; implicit, so that a text is returned
    // unchanged where an Error is expected.
    Error(std::string failure_text) : text(std::move(failure_text)) {}  // NOLINT(google-explicit-constructor)
    Error(const char* failure_text) : text(failure_text) {}             // NOLINT(google-explicit-constructor)
    Error(ErrorCode failure_code, std::string failure_text) : code(failure_code), text(std::move(failure_text)) {}

    [[nodiscard]] bool is(ErrorCode wanted) const { return code == wanted; }
    friend bool operator==(const Error&, const Error&) = default;
    // The text (messages of checks and logs).
    friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text; }
};

}  // namespace halvix::common
