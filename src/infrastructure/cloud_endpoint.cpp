#include "infrastructure/cloud_endpoint.hpp"

#include "common/utf8.hpp"
#include "platform/url.hpp"

namespace halvix::infrastructure::cloud_endpoint {

std::optional<std::string> accepted_base_url(std::string_view text) {
    const auto parsed = platform::url::parse(common::utf8::trim(text));
    if (!parsed) return std::nullopt;
    if (parsed->scheme() != "https" || !parsed->has_host()) return std::nullopt;
    if (!parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
    if (parsed->query().has_value() || parsed->fragment().has_value()) return std::nullopt;
    std::string base = parsed->href();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace halvix::infrastructure::cloud_endpoint
