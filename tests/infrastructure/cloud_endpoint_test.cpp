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

TEST(CloudEndpointTest, BuiltInValuesAndTestOverrides) {
    EXPECT_EQ(cloud_endpoint::public_api_base(), cloud_endpoint::built_in_public_api_base());
    EXPECT_TRUE(cloud_endpoint::accepted_base_url(cloud_endpoint::built_in_public_api_base()).has_value());
    EXPECT_EQ(cloud_endpoint::cloud_domain(), cloud_endpoint::built_in_cloud_domain());
    EXPECT_FALSE(cloud_endpoint::built_in_cloud_domain().empty());
    {
        const cloud_endpoint::ScopedPublicApiBase base("https://127.0.0.1:9443");
        const cloud_endpoint::ScopedCloudDomain domain("corp.test");
        EXPECT_EQ(cloud_endpoint::public_api_base(), "https://127.0.0.1:9443");
        EXPECT_EQ(cloud_endpoint::cloud_domain(), "corp.test");
        {
            const cloud_endpoint::ScopedCloudDomain inner("inner.test");
            EXPECT_EQ(cloud_endpoint::cloud_domain(), "inner.test");
        }
        EXPECT_EQ(cloud_endpoint::cloud_domain(), "corp.test");
    }
    EXPECT_EQ(cloud_endpoint::public_api_base(), cloud_endpoint::built_in_public_api_base());
    EXPECT_EQ(cloud_endpoint::cloud_domain(), cloud_endpoint::built_in_cloud_domain());
}
