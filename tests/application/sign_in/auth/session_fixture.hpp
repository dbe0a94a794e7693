#pragma once
// A signed-in session for the refresh, sign-out and profile tests: the sign-in
// fixture (HTTPS identity provider, database, application handle with recording
// fakes) plus a clock the test moves and helpers that store a session whose
// tokens the identity provider really issued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/sign_in_fixture.hpp"
#include "application/sign_in/auth/state.hpp"
#include "common/time.hpp"
#include "platform/http/client.hpp"
#include "platform/url.hpp"
#include "support/identity_provider.hpp"

namespace halvix::test::signin {

inline std::string path_of(const std::string& url) { return platform::url::parse(url)->pathname(); }

// An unsigned JWT with these claims (the code under test never checks signatures here).
inline std::string unsigned_jwt(const nlohmann::json& claims) {
    return make_jwt_with_signature({{"alg", "RS256"}, {"typ", "JWT"}}, claims, "signature");
}

class SessionFixture : public SignInFixture {
public:
    SessionFixture() {
        app.clock = &clock;
        app.sign_out_hooks.sign_out_cleanup =
            [this](infrastructure::sqlite::DesktopDatabase&) -> std::expected<void, std::string> {
            ++cleanups;
            return {};
        };
    }

    [[nodiscard]] std::int64_t now() const { return common::time::unix_seconds(clock.now()); }

    // Tokens from the identity provider's authorisation-code grant, as JSON.
    nlohmann::json issue_tokens() {
        platform::http::Request request;
        request.method = platform::http::Method::Post;
        request.url = idp().token_endpoint();
        request.timeout = std::chrono::seconds(60);  // only bounds a hang
        request.form({{"grant_type", "authorization_code"},
                      {"client_id", IdentityProvider::kClientId},
                      {"code", idp().issue_code("n")}});
        auto response = platform::http::send(request);
        EXPECT_TRUE(response.has_value());
        if (!response) return {};
        EXPECT_EQ(response->status, 200) << response->body;
        server().clear_requests();
        return nlohmann::json::parse(response->body);
    }

    // A session of issued tokens that expires `expires_in` seconds from now
    // (the access token is opaque unless `jwt_access_token`).
    application::sign_in::auth::StoredTokens issued_session(std::int64_t expires_in, bool jwt_access_token = false) {
        const auto body = issue_tokens();
        application::sign_in::auth::StoredTokens t;
        t.access_token = jwt_access_token ? body.at("access_token").get<std::string>() : "opaque-access-1";
        t.refresh_token = body.at("refresh_token").get<std::string>();
        t.id_token = body.at("id_token").get<std::string>();
        t.expires_at = now() + expires_in;
        t.token_endpoint = idp().token_endpoint();
        t.end_session_endpoint = idp().end_session_endpoint();
        t.userinfo_endpoint = idp().userinfo_endpoint();
        t.client_id = IdentityProvider::kClientId;
        return t;
    }

    // Saves `tokens` as a sign-in would (subject from the ID token).
    void store(const application::sign_in::auth::StoredTokens& tokens) {
        auto saved = application::sign_in::auth::save_tokens(db.db(), *app.auth, tokens, true);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    // Names of the events the page received so far.
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        while (auto e = recorder->next_event(std::chrono::milliseconds(0))) names.push_back(e->name);
        return names;
    }

    std::size_t token_requests() { return server().requests_to(token_path()).size(); }
    std::string end_session_path() const { return path_of(idp_end_session_); }

    common::time::FakeClock clock{common::time::from_unix_seconds(unix_now())};
    std::atomic<int> cleanups{0};

private:
    std::string idp_end_session_ = idp().end_session_endpoint();
};

}  // namespace halvix::test::signin
