#pragma once
// Base URLs of the product's public API.
#include <optional>
#include <string>
#include <string_view>

namespace halvix::infrastructure::cloud_endpoint {

// The text trimmed and parsed as an absolute URL; accepted only when it is https
// with a host, no user name, no password, no query and no fragment (an empty "?"
// or "#" counts as present). The result is its serialisation with every trailing
// "/" removed; port and path stay. None when not accepted.
std::optional<std::string> accepted_base_url(std::string_view text);

}  // namespace halvix::infrastructure::cloud_endpoint
