/*
 * Shared rules for the dotted-key tool documents and their telemetry endpoints: splitting keys,
 * building desired entries and judging endpoint URLs. desired_from_allowed_keys filters the policy
 * keys, then checks the endpoint with is_allowed_endpoint before it adds the header entry. Both
 * URL checks work on the host text from platform::url::parse, which writes an IPv4 host as decimal
 * numbers.
 */
#include "application/tool_config/config_doc.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "platform/url.hpp"

namespace halvix::application::tool_config {

namespace {

bool is_ipv4_text(std::string_view host) {
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    // Both the bracketed and the bare form of the IPv6 loopback are accepted.
    if (host == "[::1]" || host == "::1") return true;
    // The URL reader writes an IPv4 host as four decimal numbers.
    return is_ipv4_text(host) && host.starts_with("127.");
}

}  // namespace

// substr(0, npos) takes the rest of the key, so the last segment is pushed before the break; for
// example "a..b." gives "a", "", "b", "".
std::vector<std::string> split_dotted_key(std::string_view key) {
    std::vector<std::string> segments;
    while (true) {
        auto dot = key.find('.');
        segments.emplace_back(key.substr(0, dot));
        if (dot == std::string_view::npos) break;
        key.remove_prefix(dot + 1);
    }
    return segments;
}

std::string endpoint_refused(std::string_view key) {
    return fmt::format("方針の送信先（{}）が https の URL ではないため、書き込みませんでした", key);
}

std::expected<DesiredConfig, std::string> desired_from_allowed_keys(
    const std::map<std::string, common::json::Json>& values, std::span<const std::string_view> allowed,
    std::string_view endpoint_key, std::string_view headers_key, std::string_view token) {
    DesiredConfig desired;
    // values is an ordered map, so ignored_keys come out in key order.
    for (const auto& [key, value] : values) {
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) {
            desired.entries[key] = value;
        } else {
            desired.ignored_keys.push_back(key);
        }
    }
    // The check runs after filtering, so an endpoint key that is not in `allowed` is ignored
    // rather than refused.
    if (auto it = desired.entries.find(std::string(endpoint_key)); it != desired.entries.end()) {
        if (!it->second.is_string() || !is_allowed_endpoint(it->second.get_ref<const std::string&>())) {
            return std::unexpected(endpoint_refused(endpoint_key));
        }
    }
    // This overwrites any policy value already under headers_key.
    desired.entries[std::string(headers_key)] =
        common::json::Json{{"Authorization", fmt::format("Bearer {}", token)}};
    return desired;
}

bool is_allowed_endpoint(std::string_view text) {
    auto url = platform::url::parse(text);
    if (!url) return false;
    const auto& host = url->host_record();
    if (url->scheme() == "https") {
        if (!host || host->empty()) return false;
    } else if (url->scheme() == "http") {
        if (!host || !is_loopback_host(*host)) return false;
    } else {
        return false;
    }
    // Optional query and fragment tell a bare "?" or "#" apart from no query, so both are refused.
    return url->username().empty() && url->password().empty() && !url->query().has_value() &&
           !url->fragment().has_value();
}

}  // namespace halvix::application::tool_config

namespace halvix::application::tool_config::ownership {

bool is_legacy_local_endpoint(std::string_view text) {
    auto url = platform::url::parse(text);
    if (!url) return false;
    const auto& host = url->host_record();
    if (!host || (*host != "127.0.0.1" && *host != "localhost")) return false;
    return url->port_number() == kLegacyLocalCollectorPort;
}

}  // namespace halvix::application::tool_config::ownership
