#include "application/tool_config/config_doc.hpp"

#include <algorithm>

#include "platform/url.hpp"

namespace halvix::application::tool_config {

namespace {

bool is_ipv4_text(std::string_view host) {
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    if (host == "[::1]" || host == "::1") return true;
    // The URL reader writes an IPv4 host as four decimal numbers.
    return is_ipv4_text(host) && host.starts_with("127.");
}

}  // namespace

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
