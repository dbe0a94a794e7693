/*
 * Tests the three manager request functions over a fake manager. request_manager_response returns
 * the status and body of any reply, while request_manager turns anything but 2xx into error text.
 * request_manager_without_reauthentication does the same but passes 401 texts through and
 * announces no expiry. Further tests cover the exact headers and body bytes sent, transport
 * failures, the reply-size cap, the refusal of control characters in headers, the once-per-expiry
 * auth-session-expired event (also under concurrency), and requests refused before sending. The
 * Outcome helpers flatten the two result types so one table can compare all three functions.
 */
#include "application/manager_sync/cloud/manager_client.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/state.hpp"
#include "infrastructure/cloud/transport.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::manager_sync::cloud {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using test::FakeManager;
using test::ManagerSession;
using test::Reply;

constexpr std::string_view kPath = "/api/desktop/v1/catalogs";
constexpr std::string_view kAuthRequired = "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。";

// What one entry gave: a reply (status and compact body) or an error text.
using Outcome = std::variant<std::pair<int, std::string>, std::string>;

// A ManagerReply becomes its status and compact body, and a failure becomes its error text.
Outcome of(const std::expected<ManagerReply, common::Error>& r) {
    if (!r) return r.error().text;
    return std::pair<int, std::string>(r->status, common::json::dump_compact(r->body));
}
// request_manager gives only a body, so its success is shown as 200 whatever the real 2xx status
// was.
Outcome of(const std::expected<Json, std::string>& r) {
    if (!r) return r.error();
    return std::pair<int, std::string>(200, common::json::dump_compact(*r));
}
Outcome reply(int status, std::string body) { return std::pair<int, std::string>(status, std::move(body)); }

// A 204, a whitespace body and a non-JSON body all read as {}, and 299 still counts as success. A
// 302 is not followed: the raw call reports it, and the others fail with the status. A 400's error
// text is trimmed and passed on, but a 403 with a tag or a 503 with a 10,000-character error gives
// only the generic text. On a 401, the two re-authenticating calls return AUTH_REQUIRED and send
// one event between them.
TEST(ManagerClient, StatusesAndTheirResultsPerEntry) {
    struct Case {
        const char* name;
        Reply answer;
        Outcome response;   // request_manager_response
        Outcome manager;    // request_manager (a 2xx shows as 200 and its body)
        Outcome no_reauth;  // request_manager_without_reauthentication
        std::size_t events; // "auth-session-expired" sent by the three calls
    };
    const std::string failed = "管理サーバーへのリクエストに失敗しました";
    const std::vector<Case> cases = {
        {"200 object", Reply::json(200, {{"items", Json::array()}}), reply(200, R"({"items":[]})"),
         reply(200, R"({"items":[]})"), reply(200, R"({"items":[]})"), 0},
        {"204 no body", Reply::empty(204), reply(204, "{}"), reply(200, "{}"), reply(200, "{}"), 0},
        {"200 white space", Reply::text(200, " \n "), reply(200, "{}"), reply(200, "{}"), reply(200, "{}"), 0},
        {"200 not JSON", Reply::text(200, "not json"), reply(200, "{}"), reply(200, "{}"), reply(200, "{}"), 0},
        {"299 is a success", Reply::json(299, {{"a", 1}}), reply(299, R"({"a":1})"), reply(200, R"({"a":1})"),
         reply(200, R"({"a":1})"), 0},
        {"302 not followed", Reply::redirect(302, "/elsewhere"), reply(302, "{}"), failed + "（302）",
         failed + "（302）", 0},
        {"400 with error", Reply::json(400, {{"error", " 不正な要求です "}}), reply(400, R"({"error":" 不正な要求です "})"),
         "不正な要求です", "不正な要求です", 0},
        {"401", Reply::json(401, {{"error", "expired"}}), std::string(kAuthRequired), std::string(kAuthRequired),
         "expired", 1},
        {"401 without body", Reply::empty(401), std::string(kAuthRequired), std::string(kAuthRequired),
         failed + "（401）", 1},
        {"403 with a tag in error", Reply::json(403, {{"error", "<script>"}}), reply(403, R"({"error":"<script>"})"),
         failed + "（403）", failed + "（403）", 0},
        {"500 with HTML", Reply::text(500, "<html>oops</html>", "text/html"), reply(500, "{}"), failed + "（500）",
         failed + "（500）", 0},
        {"503 with a 10,000-character error", Reply::json(503, {{"error", std::string(10'000, 'x')}}),
         reply(503, R"({"error":")" + std::string(10'000, 'x') + R"("})"), failed + "（503）", failed + "（503）", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerSession s;
        s.manager.answer("GET", std::string(kPath), c.answer);
        testing::internal::CaptureStderr();
        EXPECT_EQ(of(request_manager_response(s.app, Method::Get, kPath, std::nullopt)), c.response);
        EXPECT_EQ(of(request_manager(s.app, Method::Get, kPath, std::nullopt)), c.manager);
        EXPECT_EQ(of(request_manager_without_reauthentication(s.app, Method::Get, kPath, std::nullopt)), c.no_reauth);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.event_count("auth-session-expired"), c.events);
        // Each of the three calls sends exactly one request; none retries.
        EXPECT_EQ(s.manager.request_count(), 3U);
    }
}

// managerUrl has a tenant path and a trailing slash, yet the target sent is the bare API path. The
// POST body is compact with its keys sorted at every level, and the UTF-8 text is kept as is. A
// bodiless PUT sends Content-Length 0 but no Content-Type, and a GET sends neither. No request
// carries a header outside the five names checked at the end, and none carries Expect.
TEST(ManagerClient, RequestsAsSent) {
    ManagerSession s;
    s.set_setting("managerUrl", s.manager.url_for_tenant("acme") + "/");
    s.manager.answer("POST", "/api/internal/audit-logs", Reply::json(200, {{"rejectedIds", Json::array()}}));
    s.manager.answer("PUT", "/empty", Reply::empty(204));
    s.manager.answer("GET", "/api/desktop/v1/session", Reply::json(200, Json::object()));

    const Json body = Json::parse(R"({"logs":[{"zeta":1,"alpha":{"b":"日本","a":null}}],"Z":true,"a":[]})");
    ASSERT_TRUE(request_manager_response(s.app, Method::Post, "/api/internal/audit-logs", body).has_value());
    ASSERT_TRUE(request_manager_response(s.app, Method::Put, "/empty", std::nullopt).has_value());
    ASSERT_TRUE(request_manager(s.app, Method::Get, "/api/desktop/v1/session", std::nullopt).has_value());

    const auto requests = s.manager.requests();
    ASSERT_EQ(requests.size(), 3U);
    const auto& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/api/internal/audit-logs");  // "/t/acme/" is not part of the API base
    EXPECT_EQ(post.body, R"({"Z":true,"a":[],"logs":[{"alpha":{"a":null,"b":"日本"},"zeta":1}]})");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
    EXPECT_EQ(post.header("Authorization"), "Bearer " + std::string(ManagerSession::kAccessToken));
    EXPECT_FALSE(post.header("Expect").has_value());

    const auto& put = requests[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.header("Content-Length"), "0");
    EXPECT_FALSE(put.header("Content-Type").has_value());
    EXPECT_TRUE(put.body.empty());

    const auto& get = requests[2];
    EXPECT_FALSE(get.header("Content-Length").has_value());
    EXPECT_FALSE(get.header("Content-Type").has_value());
    for (const auto& r : requests) {
        for (const auto& h : r.headers.entries()) {
            EXPECT_TRUE(h.name == "Host" || h.name == "Accept" || h.name == "Authorization" ||
                        h.name == "Content-Type" || h.name == "Content-Length")
                << h.name;
        }
    }
}

// A 300 ms timeout against a 5 s delay fails with the transport prefix and "timed out". A refused
// connection gets the same prefix and, not being a 401, sends no expiry event.
TEST(ManagerClient, TransportFailures) {
    ManagerSession s;
    s.app.manager_request_timeout = 300ms;
    s.manager.answer("GET", "/slow", Reply::json(200, Json::object()).with_delay(5s));
    auto slow = request_manager_response(s.app, Method::Get, "/slow", std::nullopt);
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().text.starts_with("API通信に失敗しました: ")) << slow.error();
    EXPECT_NE(slow.error().text.find("timed out"), std::string::npos) << slow.error();

    // Nothing listens there.
    s.set_setting("managerUrl", "https://127.0.0.1:1");
    auto refused = request_manager(s.app, Method::Get, "/x", std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("API通信に失敗しました: ")) << refused.error();
    EXPECT_EQ(s.event_count("auth-session-expired"), 0U);
}

// A body one byte over kMaxReplyBytes fails as a read error, not as a transport failure. The
// notice flag is set beforehand and found cleared, so the 2xx status was acted on before the body
// was refused. Because the flag was cleared, the oversized 401 still maps to AuthRequired and
// sends one event.
TEST(ManagerClient, AReplyBodyOverTheCapIsAReadError) {
    ManagerSession s;
    s.manager.answer("GET", "/big", Reply::text(200, std::string(infrastructure::cloud::kMaxReplyBytes + 1, 'a')));
    s.manager.answer("GET", "/big401", Reply::text(401, std::string(infrastructure::cloud::kMaxReplyBytes + 1, 'a')));
    s.app.auth->session_expired_notice().store(true);
    auto big = request_manager_response(s.app, Method::Get, "/big", std::nullopt);
    ASSERT_FALSE(big.has_value());
    EXPECT_FALSE(big.error().text.starts_with("API通信")) << big.error();
    EXPECT_NE(big.error().text.find("larger than the limit"), std::string::npos) << big.error();
    EXPECT_FALSE(s.app.auth->session_expired_notice().load());  // the 2xx head cleared it
    auto big401 = request_manager_response(s.app, Method::Get, "/big401", std::nullopt);
    EXPECT_EQ(big401.error(), common::Error(common::ErrorCode::AuthRequired, std::string(kAuthRequired)));
    EXPECT_EQ(s.event_count("auth-session-expired"), 1U);
}

// Tokens holding CR LF, NUL, ESC or a tab are refused before any request is sent, and the error
// text never contains the token.
TEST(ManagerClient, HeaderValuesWithControlCharactersAreNeverSent) {
    const std::vector<std::string> tokens = {"abc\r\nX-Injected: 1", std::string("abc\0def", 7), "abc\x1b" "def", "abc\tb"};
    for (const auto& token : tokens) {
        ManagerSession s(false);
        s.store_session(token);
        auto r = request_manager_response(s.app, Method::Get, kPath, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text.starts_with("API通信に失敗しました: ")) << r.error();
        EXPECT_EQ(r.error().text.find("abc"), std::string::npos) << "the token leaked into the text";
        EXPECT_EQ(s.manager.request_count(), 0U);
    }
}

// The script is 401, 401, 200, 401. The first 401 sends the event and arms the notice, so the
// second sends nothing. The 200 clears the notice, so the last 401 sends a second event, each
// carrying the AUTH_REQUIRED text as its payload.
TEST(ManagerClient, SessionExpiryIsAnnouncedOncePerExpiry) {
    ManagerSession s;
    s.manager.script("GET", std::string(kPath),
                     {Reply::empty(401), Reply::empty(401), Reply::json(200, Json::object()), Reply::empty(401)});
    for (int i = 0; i < 2; ++i) {
        auto r = request_manager(s.app, Method::Get, kPath, std::nullopt);
        EXPECT_EQ(r.error(), kAuthRequired);
    }
    EXPECT_EQ(s.event_count("auth-session-expired"), 1U);
    ASSERT_TRUE(request_manager(s.app, Method::Get, kPath, std::nullopt).has_value());
    EXPECT_EQ(request_manager(s.app, Method::Get, kPath, std::nullopt).error(), kAuthRequired);
    const auto events = s.events();
    ASSERT_EQ(events.size(), 2U);
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "auth-session-expired");
        EXPECT_EQ(e.payload, Json(std::string(kAuthRequired)));
    }
    // A 401 without re-authentication neither sends it nor re-arms it.
    s.app.auth->session_expired_notice().store(false);
    s.manager.answer("GET", std::string(kPath), Reply::empty(401));
    (void)request_manager_without_reauthentication(s.app, Method::Get, kPath, std::nullopt);
    EXPECT_EQ(s.event_count("auth-session-expired"), 2U);
    EXPECT_FALSE(s.app.auth->session_expired_notice().load());
}

// Six threads all get a 401 at once, yet only one event is sent. Clearing the vector joins the
// jthreads before the count is read.
TEST(ManagerClient, ConcurrentExpiriesSendOneEvent) {
    ManagerSession s;
    s.manager.answer("GET", std::string(kPath), Reply::empty(401));
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] { EXPECT_EQ(request_manager(s.app, Method::Get, kPath, std::nullopt).error(), kAuthRequired); });
    }
    threads.clear();
    EXPECT_EQ(s.event_count("auth-session-expired"), 1U);
}

// With no stored session, both calls fail with AUTH_REQUIRED, one event is sent and nothing
// reaches the manager. With no managerUrl, both variants fail with a settings error before sending
// anything.
TEST(ManagerClient, NoSessionOrNoManagerMeansNoRequest) {
    {
        ManagerSession s(false);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(request_manager(s.app, Method::Get, kPath, std::nullopt).error(), kAuthRequired);
        }
        EXPECT_EQ(s.event_count("auth-session-expired"), 1U);
        EXPECT_EQ(s.manager.request_count(), 0U);
    }
    {
        ManagerSession s;
        ASSERT_TRUE(s.db().delete_setting("managerUrl").has_value());
        EXPECT_EQ(request_manager_response(s.app, Method::Get, kPath, std::nullopt).error(),
                  "管理サーバーURLが設定されていません");
        EXPECT_EQ(request_manager_without_reauthentication(s.app, Method::Get, kPath, std::nullopt).error(),
                  "管理サーバーURLが設定されていません");
        EXPECT_EQ(s.manager.request_count(), 0U);
    }
    {
        // The session is due for renewal and the renewal fails for another reason:
        // its text is passed on and the page hears nothing.
        ManagerSession s(false);
        // A zero lifetime makes the session due for renewal at once, so the request goes to /token
        // first, and its 500 stops the catalog request.
        s.store_session("old", 0s);
        s.manager.answer("POST", "/token", Reply::json(500, Json::object()));
        auto r = request_manager(s.app, Method::Get, kPath, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "トークンリフレッシュに失敗しました（500）");
        EXPECT_EQ(s.event_count("auth-session-expired"), 0U);
        EXPECT_TRUE(s.manager.requests_to(kPath).empty());
    }
}

// The held reply blocks the caller until release_held. wait_for_held(1) makes sure the request has
// arrived before it is released, and the "not yet" initial value catches a call that never
// finished.
TEST(FakeManager, HeldRequestsWaitForRelease) {
    ManagerSession s;
    s.manager.script("GET", std::string(kPath), {FakeManager::held(Reply::json(200, {{"n", 1}}))});
    std::expected<Json, std::string> result = std::unexpected("not yet");
    std::jthread caller([&] { result = request_manager(s.app, Method::Get, kPath, std::nullopt); });
    ASSERT_TRUE(s.manager.wait_for_held(1));
    EXPECT_EQ(s.manager.held_count(), 1U);
    s.manager.release_held();
    caller.join();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["n"], 1);
}

}  // namespace
}  // namespace halvix::application::manager_sync::cloud
