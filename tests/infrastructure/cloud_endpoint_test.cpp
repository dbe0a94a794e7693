/*
 * Checks which manager base URLs are accepted and how they are normalised. Surrounding spaces and
 * trailing slashes are removed, the host is lower-cased and the default port 443 dropped, while
 * other ports and paths stay. User info, a query or fragment (even an empty one), plain http, a
 * missing scheme and empty input are refused. The built-in base must pass the same check.
 */
#include "infrastructure/cloud_endpoint.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace cloud_endpoint = halvix::infrastructure::cloud_endpoint;

TEST(CloudEndpointTest, AcceptedBaseUrl) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://api.example", "https://api.example"},
        {" https://API.example/ ", "https://api.example"},
        {"https://api.example:443/", "https://api.example"},
        {"https://api.example:8443/v2//", "https://api.example:8443/v2"},
        {"https://127.0.0.1:9443", "https://127.0.0.1:9443"},
        {"https://user@api.example", std::nullopt},
        {"https://:secret@api.example", std::nullopt},
        {"https://api.example/?q=1", std::nullopt},
        {"https://api.example/?", std::nullopt},
        {"https://api.example/#top", std::nullopt},
        {"https://api.example/#", std::nullopt},
        {"http://api.example", std::nullopt},
        {"api.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(cloud_endpoint::accepted_base_url(input), expected);
    }
}

TEST(CloudEndpointTest, BuiltInValues) {
    EXPECT_TRUE(cloud_endpoint::accepted_base_url(cloud_endpoint::built_in_public_api_base()).has_value());
    EXPECT_FALSE(cloud_endpoint::built_in_cloud_domain().empty());
}
