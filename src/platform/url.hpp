#pragma once
// URL parsing by the WHATWG URL Standard. The one URL parser of the project.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix::platform::url {

// A parsed URL record. Accessors return the values of the standard's URL API
// (the same as JavaScript's URL object).
class Url {
public:
    // Serialisations of the standard's URL API.
    [[nodiscard]] std::string href() const;
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::string protocol() const;   // scheme + ":"
    [[nodiscard]] std::string username() const;
    [[nodiscard]] std::string password() const;
    [[nodiscard]] std::string host() const;       // hostname[:port]
    [[nodiscard]] std::string hostname() const;   // "[::1]" for IPv6
    [[nodiscard]] std::string port() const;       // "" when default or none
    [[nodiscard]] std::string pathname() const;
    [[nodiscard]] std::string search() const;     // "" or "?..."
    [[nodiscard]] std::string hash() const;       // "" or "#..."

    // The record itself.
    [[nodiscard]] const std::string& scheme() const { return scheme_; }  // lower case, no ":"
    [[nodiscard]] bool is_special() const;
    [[nodiscard]] bool has_host() const { return host_.has_value(); }
    [[nodiscard]] const std::optional<std::string>& host_record() const { return host_; }  // serialised host
    [[nodiscard]] std::optional<std::uint16_t> port_number() const { return port_; }
    [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
    [[nodiscard]] const std::vector<std::string>& path_segments() const { return path_; }
    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }        // without "?"
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
    [[nodiscard]] bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    // Setters used by callers that edit URLs (the standard's setters for these parts).
    void set_query(std::optional<std::string> query_already_encoded) { query_ = std::move(query_already_encoded); }
    void set_fragment(std::optional<std::string> fragment_already_encoded) { fragment_ = std::move(fragment_already_encoded); }
    // Appends one path segment, percent-encoding it with the path percent-encode set.
    void push_path_segment(std::string_view segment);
    // Removes the last path segment if it is empty; returns whether it did.
    bool pop_empty_trailing_segment();
    // Replaces the whole path with already-encoded segments ("/a/b" is {"a", "b"}).
    // Does nothing on a URL with an opaque path.
    void set_path_segments(std::vector<std::string> segments_already_encoded);

    // The query read as application/x-www-form-urlencoded name-value pairs, in
    // order ("+" is a space, percent-escapes decoded); empty when there is none.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> search_params() const;
    // The value of the first pair with this name, if any.
    [[nodiscard]] std::optional<std::string> search_param(std::string_view name) const;

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::vector<std::string> path_;  // one entry holding the opaque path when opaque_path_
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Error text of parse() for an international domain name that libidn2 refuses
// by a rule stricter than the URL host rules (a code point IDNA2008 disallows
// such as U+2603, a context rule, hyphens or DNS length in a non-ASCII label).
// Such hosts may be valid URLs elsewhere; this module does not support them.
inline constexpr std::string_view kUnsupportedDomainError =
    "invalid URL: international domain name not supported";

// Parses `input` against an optional base URL. The error text names the failure.
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

}  // namespace halvix::platform::url
