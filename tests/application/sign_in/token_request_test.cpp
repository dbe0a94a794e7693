#include "application/sign_in/token_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.hpp"

namespace halvix::application::sign_in::token_request {
namespace {

using test::Reply;
using test::TestServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::milliseconds kTimeout{60'000};

// More pairs than the form first has room for, with the characters the form
// encoding must escape, and one without a value.
const Pairs kFields = {
    {"grant_type", "refresh_token"},       {"refresh_token", "a b&c=d+e%f/\xC3\xA9~*"},
    {"client_id", "client-1"},             {"scope", ""},
    {"resource", "https://r.example/?x=1"}, {"na me", "v"},
};
constexpr std::string_view kEncoded =
    "grant_type=refresh_token&refresh_token=a+b%26c%3Dd%2Be%25f%2F%C3%A9%7E*&client_id=client-1&scope="
    "&resource=https%3A%2F%2Fr.example%2F%3Fx%3D1&na+me=v";

TokenRequest request_to(std::string endpoint) {
    TokenRequest request(std::move(endpoint), kTimeout);
    for (const auto& [name, value] : kFields) request.field(name, value);
    request.basic_auth.emplace();
    request.basic_auth->username = "client-1";
    request.basic_auth->password = "p@ss w:rd";
    return request;
}

void expect_secrets_wiped(const TokenRequest& request) {
    ASSERT_EQ(request.form.size(), kFields.size());
    for (const auto& [name, value] : request.form) EXPECT_EQ(value, "") << name;
    ASSERT_TRUE(request.basic_auth.has_value());
    EXPECT_EQ(request.basic_auth->password, "");
}

TEST(TokenRequest, PostsTheFormEncodedAndWipesItsSecrets) {
    TestServer server;
    server.route("POST", "/token", Reply::json(200, {{"access_token", "a"}}));
    const auto trust = server.trust();

    // `post` works on the request itself (it is not moved from) and leaves it wiped.
    TokenRequest request = request_to(server.url("/token"));
    auto reply = post(std::move(request));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].body, kEncoded);
    EXPECT_EQ(sent[0].form(), kFields);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Basic Y2xpZW50LTE6cEBzcyB3OnJk");
    expect_secrets_wiped(request);
}

TEST(TokenRequest, WipesItsSecretsWhenTheRequestFails) {
    // Refused before anything is sent: only http and https are spoken.
    const std::string endpoint = "ftp://127.0.0.1/token";

    TokenRequest request = request_to(endpoint);
    auto reply = post(std::move(request));
    ASSERT_FALSE(reply.has_value());
    expect_secrets_wiped(request);
}

}  // namespace
}  // namespace halvix::application::sign_in::token_request
