/*
 * Calls each platform library's set-up in a fixed order and returns the error text of every secret
 * service, resume monitor or HTTP client load that failed, in that order.
 */
#include "platform/libraries.hpp"

#include <expected>

#include "platform/crypto/random.hpp"
#include "platform/http/client.hpp"
#include "platform/resume_monitor.hpp"
#include "platform/secret_service.hpp"

namespace halvix::platform::libraries {

std::vector<std::string> set_up() {
    std::vector<std::string> unavailable;
    // A successful load adds nothing, so an empty list means all three loaded.
    const auto note = [&](const std::expected<void, std::string>& loaded) {
        if (!loaded) unavailable.push_back(loaded.error());
    };
    // Its outcome is not collected into the list.
    crypto::require_sodium();
    note(secret_service::load());
    note(resume::load());
    note(http::load());
    return unavailable;
}

}  // namespace halvix::platform::libraries
