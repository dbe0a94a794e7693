#include "application/sign_in/profile.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/sign_in/auth/fixture.hpp"

namespace halvix::application::sign_in::profile {
namespace {

using common::json::dump_compact;
using test::signin::DatabaseFixture;

const common::time::FakeClock kClock(common::time::from_unix_millis(1'767'323'045'120));  // 2026-01-02T03:04:05.120Z

TEST(ProfileState, Table) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string expected;  // JSON, or "error"
    };
    const std::vector<Case> cases = {
        {"nothing stored", {}, R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})"},
        {"personal reads as none",
         {{"activeProfile", "personal"}, {"hasCompletedInitialProfileSetup", "true"}},
         R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})"},
        {"other case reads as none",
         {{"activeProfile", "Organization"}},
         R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})"},
        {"organisation without profile",
         {{"activeProfile", "organization"}, {"hasCompletedInitialProfileSetup", "false"}},
         R"({"activeProfile":"organization","organizationProfile":null,"hasCompletedInitialProfileSetup":true})"},
        {"organisation with profile",
         {{"activeProfile", "organization"},
          {"organizationProfile", R"({"connectedAt":"c","managerUrl":"https://m","extra":1})"}},
         R"({"activeProfile":"organization","organizationProfile":{"managerUrl":"https://m","connectedAt":"c"},)"
         R"("hasCompletedInitialProfileSetup":true})"},
        {"broken profile", {{"activeProfile", "organization"}, {"organizationProfile", R"({"managerUrl":1})"}}, "error"},
        {"broken profile ignored when not active", {{"organizationProfile", "]"}},
         R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseFixture f;
        for (const auto& [k, v] : c.settings) f.set(k, v);
        auto state = get_profile_state(f.db());
        if (c.expected == "error") {
            EXPECT_FALSE(state.has_value());
            continue;
        }
        ASSERT_TRUE(state.has_value()) << state.error();
        EXPECT_EQ(dump_compact(to_json(*state)), c.expected);
    }
}

// The stored manager URLs are read as targets; one that is no manager URL
// fails with the normalisation's text instead of reaching a request.
TEST(ManagerTargetOfTheSettings, Table) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::expected<std::optional<std::string>, std::string> setting;       // API base of "managerUrl"
        std::expected<std::optional<std::string>, std::string> organization;  // API base of the profile's
    };
    const auto profile = [](std::string url) {
        return std::vector<std::pair<std::string, std::string>>{
            {"activeProfile", "organization"},
            {"managerUrl", url},
            {"organizationProfile", dump_compact(to_json(OrganizationProfile{url, std::nullopt, "c"}))}};
    };
    using Base = std::optional<std::string>;
    const auto refused = [](std::string_view text) { return std::unexpected(std::string(text)); };
    const std::vector<Case> cases = {
        {"nothing stored", {}, Base(), Base()},
        {"url without profile", {{"managerUrl", "https://m.example/t/acme"}}, Base("https://m.example"), Base()},
        {"organisation", profile("https://m.example/org/t/acme"), Base("https://m.example/org"),
         Base("https://m.example/org")},
        {"not a url", profile("not a url"), refused(manager_config::kInvalidManagerUrl),
         refused(manager_config::kInvalidManagerUrl)},
        {"plain http", profile("http://m.example"), refused(manager_config::kManagerUrlNotHttps),
         refused(manager_config::kManagerUrlNotHttps)},
    };
    const auto api_base = [](const auto& target) -> std::expected<Base, std::string> {
        if (!target) return std::unexpected(target.error());
        if (!*target) return Base();
        return Base((*target)->api_base());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseFixture f;
        for (const auto& [k, v] : c.settings) f.set(k, v);
        EXPECT_EQ(api_base(read_manager_target(f.db())), c.setting);
        EXPECT_EQ(api_base(read_organization_manager_target(f.db())), c.organization);
    }
}

TEST(ProfileActivation, WritesTheOrganisationAndClearsPendingValues) {
    DatabaseFixture f;
    for (const char* key : {"pendingManagerUrl", "pendingProfile", "oidcIdpHint"}) f.set(key, "x");
    f.set("lastOrganizationCode", "old");
    auto state = activate_organization(f.db(), "https://m.example/t/acme", std::string("acme"), kClock);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(dump_compact(to_json(*state)),
              R"({"activeProfile":"organization","organizationProfile":{"managerUrl":"https://m.example/t/acme",)"
              R"("organizationSlug":"acme","connectedAt":"2026-01-02T03:04:05.120+00:00"},)"
              R"("hasCompletedInitialProfileSetup":true})");
    EXPECT_EQ(f.setting("managerUrl"), "https://m.example/t/acme");
    EXPECT_EQ(f.setting("lastManagerUrl"), "https://m.example/t/acme");
    EXPECT_EQ(f.setting("organizationProfile"),
              R"({"managerUrl":"https://m.example/t/acme","organizationSlug":"acme",)"
              R"("connectedAt":"2026-01-02T03:04:05.120+00:00"})");
    EXPECT_EQ(f.setting("hasCompletedInitialProfileSetup"), "true");
    EXPECT_EQ(f.setting("lastOrganizationCode"), "acme");
    for (const char* key : {"pendingManagerUrl", "pendingProfile", "oidcIdpHint"}) EXPECT_FALSE(f.setting(key)) << key;
}

TEST(ProfileActivation, WithoutSlugLeavesRememberedCode) {
    DatabaseFixture f;
    f.set("lastOrganizationCode", "old");
    auto state = activate_organization(f.db(), "https://m.example", std::nullopt, kClock);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(f.setting("organizationProfile"),
              R"({"managerUrl":"https://m.example","connectedAt":"2026-01-02T03:04:05.120+00:00"})");
    EXPECT_EQ(f.setting("lastOrganizationCode"), "old");
}

TEST(ProfileReset, KeepsTheRememberedTarget) {
    DatabaseFixture f;
    ASSERT_TRUE(activate_organization(f.db(), "https://m.example", std::string("acme"), kClock).has_value());
    for (const char* key : {"oidcIssuer", "oidcClientId", "pendingProfile"}) f.set(key, "x");
    f.set("lastManagerUrl", "https://older.example");
    auto state = reset_profile(f.db());
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*state, ProfileState{});
    EXPECT_EQ(f.setting("lastManagerUrl"), "https://m.example");
    EXPECT_EQ(f.setting("lastOrganizationCode"), "acme");
    EXPECT_EQ(f.setting("hasCompletedInitialProfileSetup"), "false");
    for (const char* key : {"managerUrl", "organizationProfile", "activeProfile", "oidcIssuer", "oidcClientId",
                            "pendingProfile"}) {
        EXPECT_FALSE(f.setting(key)) << key;
    }
    // Without "managerUrl" the remembered URL stays as it is.
    f.set("lastManagerUrl", "https://kept.example");
    ASSERT_TRUE(reset_profile(f.db()).has_value());
    EXPECT_EQ(f.setting("lastManagerUrl"), "https://kept.example");
}

}  // namespace
}  // namespace halvix::application::sign_in::profile
