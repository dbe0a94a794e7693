#pragma once
// The product's cloud: base URLs of its public API, the public API base and the
// cloud domain compiled into this build (the application's configuration carries
// the values in use).
#include <optional>
#include <string>
#include <string_view>

namespace halvix::infrastructure::cloud_endpoint {

// The text trimmed and parsed as an absolute URL; accepted only when it is https
// with a host, no user name, no password, no query and no fragment (an empty "?"
// or "#" counts as present). The result is its serialisation with every trailing
// "/" removed; port and path stay. None when not accepted.
std::optional<std::string> accepted_base_url(std::string_view text);

// The public API base compiled into this build (HALVIX_PUBLIC_API_BASE).
std::string_view built_in_public_api_base();

// The cloud domain compiled into this build (HALVIX_CLOUD_DOMAIN), e.g. "halvix.example".
std::string_view built_in_cloud_domain();

}  // namespace halvix::infrastructure::cloud_endpoint
