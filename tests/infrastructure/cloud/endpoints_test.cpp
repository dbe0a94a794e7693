/*
 * Checks manager URL paths. Catalog pages ask for 200 items and percent-encode the cursor, and
 * device ids become one percent-encoded path segment. Letters, digits and - _ . ~ pass unchanged,
 * and every other character is encoded by its UTF-8 bytes. Ids that are empty, are dot segments,
 * contain C0, DEL or C1 control characters, or are not valid UTF-8 are refused with
 * kInvalidDeviceId.
 */
#include "infrastructure/cloud/endpoints.hpp"

#include <gtest/gtest.h>

namespace halvix::infrastructure::cloud {
namespace {

TEST(ManagerEndpoints, CatalogPages) {
    EXPECT_EQ(catalog_page_path(std::nullopt), "/api/desktop/v1/catalogs?limit=200");
    EXPECT_EQ(catalog_page_path("abc"), "/api/desktop/v1/catalogs?limit=200&cursor=abc");
    EXPECT_EQ(catalog_page_path("a&limit=1#x y"), "/api/desktop/v1/catalogs?limit=200&cursor=a%26limit%3D1%23x%20y");
}

TEST(ManagerEndpoints, DeviceIdsBecomeOneEncodedSegment) {
    struct Case {
        const char* name;
        std::string id;
        std::optional<std::string> status_path;  // none: refused
    };
    const std::vector<Case> cases = {
        {"plain", "dev-123_abc.X~", "/api/desktop/v1/devices/dev-123_abc.X~/status"},
        {"slash and query", "a/../b?x#y", "/api/desktop/v1/devices/a%2F..%2Fb%3Fx%23y/status"},
        {"non-ASCII", "端末", "/api/desktop/v1/devices/%E7%AB%AF%E6%9C%AB/status"},
        {"percent", "50%", "/api/desktop/v1/devices/50%25/status"},
        {"empty", "", std::nullopt},
        {"dot", ".", std::nullopt},
        {"dot dot", "..", std::nullopt},
        {"line feed", "a\nb", std::nullopt},
        {"carriage return", "a\rX-Evil: 1", std::nullopt},
        {"NUL", std::string("a\0b", 3), std::nullopt},
        {"DEL", "a\x7f", std::nullopt},
        {"C1 control", "a\u0085", std::nullopt},
        {"invalid UTF-8", "a\xc3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = device_path(kDeviceStatus, c.id);
        if (c.status_path) {
            ASSERT_TRUE(path.has_value());
            EXPECT_EQ(*path, *c.status_path);
        } else {
            ASSERT_FALSE(path.has_value());
            EXPECT_EQ(path.error(), kInvalidDeviceId);
        }
        // is_usable_device_id must agree with device_path on every case.
        EXPECT_EQ(is_usable_device_id(c.id), c.status_path.has_value());
    }
    EXPECT_EQ(*device_path(kDeviceOtlpTokens, "d1"), "/api/desktop/v1/devices/d1/otlp-tokens");
}

}  // namespace
}  // namespace halvix::infrastructure::cloud
