#pragma once
// The one error of reading and writing files, pipes and sockets: the operating
// system's code, for callers that act on it (a missing file, a full disk, a
// reader that is gone), and a message for people. Callers turn it into their own
// texts.
#include <string>
#include <system_error>

namespace halvix::platform {

struct IoError {
    // The step that failed, for callers that tell them apart (a file that cannot be
    // opened against one that cannot be read; the temporary of a replacement
    // against the rename over the target).
    enum class Step { Other, Open, Read, Write, Rename };

    std::error_code code;
    // The code's own description unless the failing function says more.
    std::string message;
    Step step = Step::Other;

    // From an errno value.
    static IoError from_errno(int error, Step step = Step::Other);
    // From a code of this program's own (a file too large, a write that timed out);
    // an empty message stands for the code's own description.
    static IoError of(std::errc error, std::string message = {}, Step step = Step::Other);
};

}  // namespace halvix::platform
