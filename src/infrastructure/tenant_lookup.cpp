/*
 * Builds the organisation look-up URL from an accepted API base, sends one bounded GET and maps
 * the reply to one of four outcomes. endpoint escapes and appends the path segments, and lookup
 * passes its URL on to lookup_at. lookup_at hands interpret the status, plus the body only for a
 * 200, and interpret alone decides the outcome. No state is shared between calls.
 */
#include "infrastructure/tenant_lookup.hpp"

#include <utility>

#include "common/json.hpp"
#include "infrastructure/cloud_endpoint.hpp"
#include "platform/http/client.hpp"
#include "platform/url.hpp"

namespace halvix::infrastructure::tenant_lookup {

namespace {

// The URL parser's path encoding leaves "%", "/" and "\" alone; as one segment
// they must not split the path or read as escapes.
std::string escape_segment_separators(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        switch (c) {
            // Each character is mapped once, so "a/b%c" becomes "a%2Fb%25c" and nothing already
            // escaped is encoded twice.
            case '%': out += "%25"; break;
            case '/': out += "%2F"; break;
            case '\\': out += "%5C"; break;
            default: out += c; break;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> endpoint(std::string_view api_base, std::string_view code) {
    const auto base = cloud_endpoint::accepted_base_url(api_base);
    if (!base) return std::nullopt;
    auto parsed = platform::url::parse(*base);
    // A base with an opaque path cannot take path segments, so it gives none.
    if (!parsed || parsed->has_opaque_path()) return std::nullopt;
    parsed->pop_empty_trailing_segment();
    for (const std::string_view segment : {std::string_view("v1"), std::string_view("organizations"), code,
                                           std::string_view("connection")}) {
        parsed->push_path_segment(escape_segment_separators(segment));
    }
    return parsed->href();
}

TenantLookup lookup(std::string_view api_base, std::string_view code, std::chrono::milliseconds timeout) {
    const auto url = endpoint(api_base, code);
    if (!url) return TenantLookup::failed();
    return lookup_at(*url, timeout);
}

TenantLookup lookup_at(std::string_view url, std::chrono::milliseconds timeout) {
    platform::http::Request request;
    request.method = platform::http::Method::Get;
    request.url = std::string(url);
    request.timeout = timeout;
    request.max_reply_bytes = kMaxBodyBytes;
    auto reply = platform::http::send(request);
    if (reply) {
        if (reply->status != 200) return interpret(reply->status, {});
        return interpret(reply->status, reply->body);
    }
    // A status other than 200 decides without its body, even when reading that
    // body failed (too large, cut off, too slow).
    if (reply.error().status && *reply.error().status != 200) return interpret(*reply.error().status, {});
    return TenantLookup::failed();
}

TenantLookup interpret(std::uint16_t status, std::string_view body) {
    // 429 and 404 are tested before the general non-200 case, so each gets its own outcome.
    if (status == 429) return TenantLookup::rate_limited();
    if (status == 404) return TenantLookup::not_found();
    if (status != 200) return TenantLookup::failed();
    const auto value = common::json::parse(body);
    if (!value) return TenantLookup::failed();
    common::json::RecordReader reader(*value);
    auto manager_url = reader.required<std::string>("managerUrl");
    // Both the reader's state and the value are checked, and either one failing gives Failed.
    if (!reader.ok() || !manager_url) return TenantLookup::failed();
    return TenantLookup::found(std::move(*manager_url));
}

}  // namespace halvix::infrastructure::tenant_lookup
