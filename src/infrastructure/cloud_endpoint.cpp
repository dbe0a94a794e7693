/*
 * Checks and normalises a public API base URL, and returns the base URL and cloud domain that
 * macros fix at build time.
 */
#include "infrastructure/cloud_endpoint.hpp"

#include "common/utf8.hpp"
#include "platform/url.hpp"

#ifndef HALVIX_PUBLIC_API_BASE
// These defaults apply only when the build defines no HALVIX_PUBLIC_API_BASE; the cloud domain
// below works the same way.
#define HALVIX_PUBLIC_API_BASE "https://api.halvix.example"
#endif
#ifndef HALVIX_CLOUD_DOMAIN
#define HALVIX_CLOUD_DOMAIN "halvix.example"
#endif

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

std::string_view built_in_public_api_base() { return HALVIX_PUBLIC_API_BASE; }

std::string_view built_in_cloud_domain() { return HALVIX_CLOUD_DOMAIN; }

}  // namespace halvix::infrastructure::cloud_endpoint
