#pragma once
// Looking an organisation code up in the product's public API:
//   GET {base}/v1/organizations/{code}/connection  ->  {"managerUrl": "..."}
// No redirects are followed, the whole request is bounded in time and the answer
// in size; every problem folds into one of four outcomes, nothing is logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::infrastructure::tenant_lookup {

// Largest answer body read; a body of exactly this size is still read.
inline constexpr std::size_t kMaxBodyBytes = 8192;
// Bound of the whole request (connection, request and answer).
inline constexpr std::chrono::milliseconds kTimeout{10'000};

// What a look-up gave.
struct TenantLookup {
    enum class Kind { Found, NotFound, RateLimited, Failed };
    Kind kind = Kind::Failed;
    std::string manager_url;  // with Found: the answer's "managerUrl", as it is

    static TenantLookup found(std::string manager_url) { return {Kind::Found, std::move(manager_url)}; }
    static TenantLookup not_found() { return {Kind::NotFound, {}}; }
    static TenantLookup rate_limited() { return {Kind::RateLimited, {}}; }
    static TenantLookup failed() { return {Kind::Failed, {}}; }
    friend bool operator==(const TenantLookup&, const TenantLookup&) = default;
};

// The look-up URL: the base (accepted by cloud_endpoint::accepted_base_url) with
// a trailing empty path segment removed and the segments "v1", "organizations",
// the code and "connection" appended, each percent-encoded as one path segment.
// None when the base is not accepted.
std::optional<std::string> endpoint(std::string_view api_base, std::string_view code);

// The look-up of `code` at `api_base`; Failed when the base is not accepted.
TenantLookup lookup(std::string_view api_base, std::string_view code, std::chrono::milliseconds timeout = kTimeout);

// GET `url` without extra headers, answered as `interpret` says. Only a 200
// answer's body is used: over kMaxBodyBytes (declared or as read) or unreadable
// gives Failed. A transport failure or time-out gives Failed.
TenantLookup lookup_at(std::string_view url, std::chrono::milliseconds timeout = kTimeout);

// 429: RateLimited; 404: NotFound; 200: Found with the body's "managerUrl" (a
// JSON object whose "managerUrl" is text; other keys ignored), else Failed; any
// other status: Failed.
TenantLookup interpret(std::uint16_t status, std::string_view body);

}  // namespace halvix::infrastructure::tenant_lookup
