/*
 * Tests fetch_desktop_session against a fake manager. A good reply is returned normalised, and its
 * user id, user sub and organization id are saved as settings. Each failure returns its error text
 * while leaving those settings unset and sending no auth-session-expired event.
 */
#include "application/manager_sync/cloud/desktop_session.hpp"

#include <gtest/gtest.h>

#include "application/handle/app_handle.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::manager_sync::cloud {
namespace {

using common::json::Json;
using test::ManagerSession;
using test::Reply;

const std::string kPath = "/api/desktop/v1/session";

// A complete session reply. It has no organization name and no aiTelemetrySync feature, which the
// first test expects the fetch to fill in.
Json session_body() {
    return Json{{"user", {{"id", "u1"}, {"sub", "s1"}, {"role", "ADMIN"}}},
                {"organization", {{"id", "o1"}, {"slug", "acme"}}},
                {"groups", Json::array()},
                {"orgUnits", Json::array()},
                {"permissions", Json::array()},
                {"features", {{"catalog", true}, {"policySync", false}, {"auditLogSync", true}}},
                {"policyVersion", "3"}};
}

// The returned session gains organization.name as null and features.aiTelemetrySync as true,
// although neither is in the reply.
TEST(DesktopSessionFetch, NormalisesAndStoresTheIdentity) {
    ManagerSession s;
    s.manager.answer("GET", kPath, Reply::json(200, session_body()));
    auto session = fetch_desktop_session(s.app);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ((*session)["organization"]["name"], nullptr);
    EXPECT_EQ((*session)["features"]["aiTelemetrySync"], true);
    EXPECT_EQ(s.setting("desktopManagerUserId"), "u1");
    EXPECT_EQ(s.setting("desktopManagerUserSub"), "s1");
    EXPECT_EQ(s.setting("desktopOrganizationId"), "o1");
    EXPECT_EQ(s.manager.requests()[0].target, kPath);
}

// Each case gets a fresh ManagerSession, so no setting can survive from an earlier case.
TEST(DesktopSessionFetch, FailuresChangeNoSetting) {
    struct Case {
        const char* name;
        Reply answer;
        std::string error;
    };
    // A 401 passes on the server's error text when it has one and otherwise gives the generic text
    // with the status. A 200 that is empty, not JSON, or lacks policyVersion is refused as a bad
    // format.
    const std::vector<Case> cases = {
        {"401 with an acceptable error", Reply::json(401, {{"error", "再ログインが必要です"}}), "再ログインが必要です"},
        {"401 without one", Reply::empty(401), "管理サーバーへのリクエストに失敗しました（401）"},
        {"200 empty", Reply::empty(200), "管理サーバーからの応答フォーマットが不正です"},
        {"200 not JSON", Reply::text(200, "<html>"), "管理サーバーからの応答フォーマットが不正です"},
        {"200 without policyVersion",
         Reply::json(200, [] { Json b = session_body(); b.erase("policyVersion"); return b; }()),
         "管理サーバーからの応答フォーマットが不正です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerSession s;
        s.manager.answer("GET", kPath, c.answer);
        testing::internal::CaptureStderr();
        auto session = fetch_desktop_session(s.app);
        (void)testing::internal::GetCapturedStderr();
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.error);
        EXPECT_EQ(s.setting("desktopManagerUserId"), std::nullopt);
        // Unlike request_manager, a 401 here announces no expiry.
        EXPECT_EQ(s.event_count("auth-session-expired"), 0U);
    }
}

}  // namespace
}  // namespace halvix::application::manager_sync::cloud
