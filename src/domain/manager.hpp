#pragma once
// The manager this installation talks to.
#include <string>
#include <string_view>

namespace halvix::domain::manager {

// A manager URL taken apart once, where it is read (the setting "managerUrl", the
// managed settings or the remembered URL at sign-in), and handed down to the
// requests as it is.
struct ManagerTarget {
    // The manager URL (as the setting keeps it: https with a host, no query or
    // fragment, no trailing "/").
    std::string url;
    // The base that manager paths are appended to: `url` without trailing "/" and
    // without a final "t" segment followed by a non-empty code.
    std::string api_base;

    // The address of a manager path ("/api/auth/config", "/auth/desktop/start").
    [[nodiscard]] std::string endpoint(std::string_view path) const { return api_base + std::string(path); }

    friend bool operator==(const ManagerTarget&, const ManagerTarget&) = default;
};

}  // namespace halvix::domain::manager
