/*
 * Tests the device-sync API layer in two ways. stop_for turns an HTTP status plus the reply's
 * "code" field into a Stop. Api calls made against the fake manager carry a bearer token and a
 * DPoP proof, and only the policy fetch carries the device header. The fake manager records every
 * request it receives, so headers and bodies are checked after all calls have returned.
 */
#include "application/manager_sync/device_sync/api.hpp"

#include <gtest/gtest.h>

#include "application/handle/app_handle.hpp"
#include "infrastructure/credential_store.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

using common::json::Json;
using test::Reply;
using K = Stop::Kind;

// Each code is matched case-sensitively and only under its own status. The lowercase session code,
// and DEVICE_REVOKED under 409, both fall back to the generic HTTP text. A 404 with a null reply
// or a non-string code reads as an outdated manager. An unknown code under 404 uses its trimmed
// "message" when there is one. The 500 with a 250-character message still yields the generic text.
TEST(DeviceApi, StopsFromStatusAndCode) {
    struct Case {
        std::uint16_t status;
        Json reply;
        Stop expected;
    };
    const std::vector<Case> cases = {
        {401, {{"code", "SESSION_REVOKED"}}, Stop::of(K::SessionRevoked)},
        {401, {{"code", "session_revoked"}}, Stop::text("管理画面への要求に失敗しました（HTTP 401）")},
        {401, {{"code", "DEVICE_KEY_MISMATCH"}}, Stop::of(K::NotRegistered)},
        {403, {{"code", "DEVICE_REVOKED"}}, Stop::of(K::Revoked)},
        {404, {{"code", "DEVICE_NOT_FOUND"}}, Stop::of(K::NotRegistered)},
        {404, nullptr, Stop::of(K::ManagerOutdated)},
        {404, {{"code", 5}}, Stop::of(K::ManagerOutdated)},
        {404, {{"code", "OTHER"}, {"message", " 見つかりません "}}, Stop::text("見つかりません")},
        {404, {{"code", "OTHER"}}, Stop::text("管理画面への要求に失敗しました（HTTP 404）")},
        {409, {{"code", "DEVICE_REPLACED"}}, Stop::of(K::Replaced)},
        {409, {{"code", "DEVICE_REVOKED"}}, Stop::text("管理画面への要求に失敗しました（HTTP 409）")},
        {500, {{"message", std::string(250, 'm')}}, Stop::text("管理画面への要求に失敗しました（HTTP 500）")},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the reply's JSON labels any failing expectation.
        SCOPED_TRACE(c.reply.dump());
        EXPECT_EQ(stop_for(c.status, c.reply), c.expected);
    }
}

TEST(DeviceApi, RequestsCarryProofsAndTheDeviceHeaderOnlyForThePolicy) {
    test::ManagerSession s;
    infrastructure::credential_store::MemoryStore keys;
    auto key = manager_sync::device_key::DeviceKey::load_or_create(keys);
    ASSERT_TRUE(key.has_value());
    AppHandleManagerClient client(s.app);
    // The Api gets the client over the session's app, a device key created in an in-memory
    // credential store, the bearer value, and the fake manager's base URL.
    Api api(client, *key, "bearer-1", s.manager.url());
    // The device ID "d/1" must be percent-encoded into the path as d%2F1 for this route to answer.
    s.manager.answer("POST", "/api/desktop/v1/devices/d%2F1/otlp-tokens",
                     Reply::json(200, {{"endpoint", "https://otel"}, {"tokens", Json::array()}}));
    // A 200 with an HTML body checks that a reply which is not JSON becomes the shape error rather
    // than a success.
    s.manager.answer("GET", "/api/desktop/v1/policy", Reply::text(200, "<html>"));
    s.manager.answer("POST", "/api/desktop/v1/devices",
                     Reply::json(200, {{"deviceId", "d1"}, {"organizationId", "o"}, {"organizationName", "n"},
                                       {"ownerEmail", nullptr}}));
    EXPECT_TRUE(api.issue_tokens("d/1").has_value());
    EXPECT_EQ(api.fetch_policy("d1").error(), Stop::text("管理画面の応答の形が想定と違います"));
    EXPECT_EQ(api.register_device(Json{{"b", 1}, {"a", 2}}).error(), Stop::text("管理画面の応答の形が想定と違います"));
    // IDs containing CR or LF are rejected before any request goes out, which is why only three
    // requests are recorded below.
    EXPECT_EQ(api.report_status("a\r\nb", Json::object()).error(), Stop::text("管理画面から受け取った端末IDが不正です"));
    EXPECT_EQ(api.fetch_policy("x\ny").error(), Stop::text("管理画面から受け取った端末IDが不正です"));

    const auto requests = s.manager.requests();
    // The three recorded requests are the token POST, the policy GET and the registration POST, in
    // call order.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/api/desktop/v1/devices/d%2F1/otlp-tokens");
    // The token POST sends no body but still declares Content-Length 0, while the policy GET sends
    // no such header.
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_FALSE(requests[0].header("X-Halvix-Device-Id").has_value());
    EXPECT_EQ(requests[1].header("X-Halvix-Device-Id"), "d1");
    EXPECT_FALSE(requests[1].header("Content-Length").has_value());
    // The registration body comes out with keys in sorted order: {"b":1,"a":2} is sent as
    // {"a":2,"b":1}.
    EXPECT_EQ(requests[2].body, R"({"a":2,"b":1})");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer bearer-1");
        const std::string proof = r.header("DPoP").value_or("");
        // A compact JWS has exactly two dots, one between the header and claims and one between
        // the claims and signature.
        EXPECT_EQ(std::count(proof.begin(), proof.end(), '.'), 2);
    }
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_sync
