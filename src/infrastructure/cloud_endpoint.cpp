#include "infrastructure/cloud_endpoint.hpp"

#include <mutex>
#include <utility>

#include "common/utf8.hpp"
#include "platform/url.hpp"

#ifndef HALVIX_PUBLIC_API_BASE
#define HALVIX_PUBLIC_API_BASE "https://api.halvix.example"
#endif
#ifndef HALVIX_CLOUD_DOMAIN
#define HALVIX_CLOUD_DOMAIN "halvix.example"
#endif

namespace halvix::infrastructure::cloud_endpoint {

namespace {

std::mutex& overrides_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& api_base_override() {
    static std::optional<std::string> value;
    return value;
}

std::optional<std::string>& cloud_domain_override() {
    static std::optional<std::string> value;
    return value;
}

}  // namespace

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

std::string public_api_base() {
    const std::lock_guard lock(overrides_mutex());
    return api_base_override().value_or(std::string(built_in_public_api_base()));
}

std::string_view built_in_cloud_domain() { return HALVIX_CLOUD_DOMAIN; }

std::string cloud_domain() {
    const std::lock_guard lock(overrides_mutex());
    return cloud_domain_override().value_or(std::string(built_in_cloud_domain()));
}

ScopedPublicApiBase::ScopedPublicApiBase(std::string base) {
    const std::lock_guard lock(overrides_mutex());
    previous_ = std::exchange(api_base_override(), std::move(base));
}

ScopedPublicApiBase::~ScopedPublicApiBase() {
    const std::lock_guard lock(overrides_mutex());
    api_base_override() = std::move(previous_);
}

ScopedCloudDomain::ScopedCloudDomain(std::string domain) {
    const std::lock_guard lock(overrides_mutex());
    previous_ = std::exchange(cloud_domain_override(), std::move(domain));
}

ScopedCloudDomain::~ScopedCloudDomain() {
    const std::lock_guard lock(overrides_mutex());
    cloud_domain_override() = std::move(previous_);
}

}  // namespace halvix::infrastructure::cloud_endpoint
