/*
 * Tests the tenant lookup against the public API. endpoint builds the per-organisation URL from a
 * base URL and a code, interpret maps a status and body to a TenantLookup outcome, and lookup does
 * one GET and interprets it. Network cases use a local TestServer whose routes serve fixed replies
 * and whose recorded requests show what was sent. trust() keeps its certificate trusted while the
 * returned object lives. The tests pin an 8192-byte body cap (whole, chunked or declared),
 * unfollowed redirects, the timeout, refusal of plain HTTP and untrusted certificates, and a
 * server that is gone.
 */
#include "infrastructure/tenant_lookup.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_server.hpp"

namespace {

namespace tenant_lookup = halvix::infrastructure::tenant_lookup;
using halvix::test::Reply;
using halvix::test::TestServer;
using tenant_lookup::TenantLookup;
using namespace std::chrono_literals;

// The path endpoint produces for code "acme" on a base URL without a path.
constexpr const char* kPath = "/v1/organizations/acme/connection";

// A 200 answer of exactly `size` bytes whose "managerUrl" reads.
std::string padded_body(std::size_t size) {
    std::string body = R"({"managerUrl":"https://acme.halvix.example/t/acme"})";
    // JSON allows trailing whitespace, so the padding changes the size but not what parses.
    body.append(size - body.size(), ' ');
    return body;
}

// endpoint trims the base, lowercases the host and keeps any path prefix with trailing slashes
// removed. It percent-encodes the whole code as one path segment, so "/" becomes %2F and "%"
// becomes %25. Only an https URL without user info or query is accepted; anything else gives
// nullopt.
TEST(TenantLookupTest, Endpoint) {
    struct Case {
        std::string base;
        std::string code;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"https://api.example", "acme", "https://api.example/v1/organizations/acme/connection"},
        {"https://api.example/", "acme", "https://api.example/v1/organizations/acme/connection"},
        {" https://API.example:8443/public/ ", "a-1", "https://api.example:8443/public/v1/organizations/a-1/connection"},
        {"https://api.example/public//", "acme", "https://api.example/public/v1/organizations/acme/connection"},
        // One segment, whatever the text holds.
        {"https://api.example", "a/b%2e\\c d", "https://api.example/v1/organizations/a%2Fb%252e%5Cc%20d/connection"},
        {"http://api.example", "acme", std::nullopt},
        {"https://user@api.example", "acme", std::nullopt},
        {"https://api.example/?x=1", "acme", std::nullopt},
        {"not a url", "acme", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.code);
        EXPECT_EQ(tenant_lookup::endpoint(c.base, c.code), c.expected);
    }
}

// 429 and 404 are decided by status alone, whatever the body. A 200 needs a JSON object whose
// managerUrl is text, with extra keys allowed. Any other status fails even with a valid body.
TEST(TenantLookupTest, Interpret) {
    EXPECT_EQ(tenant_lookup::interpret(429, ""), TenantLookup::rate_limited());
    EXPECT_EQ(tenant_lookup::interpret(404, "not json"), TenantLookup::not_found());
    EXPECT_EQ(tenant_lookup::interpret(200, R"({"managerUrl":"x","other":1})"), TenantLookup::found("x"));
    for (const char* body : {"", "null", "[]", "{}", R"({"managerUrl":null})", R"({"managerUrl":1})", "{"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(tenant_lookup::interpret(200, body), TenantLookup::failed());
    }
    for (const std::uint16_t status : {201, 204, 301, 302, 400, 401, 500, 503}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(tenant_lookup::interpret(status, R"({"managerUrl":"x"})"), TenantLookup::failed());
    }
}

// Each case gets its own code and path so that earlier routes cannot answer it. The request log is
// cleared so that exactly one GET must appear. 404 and 429 keep their outcome with a 20000-byte
// body, while a 200 body is refused past 8192 bytes whether sent whole or chunked. /elsewhere
// serves a valid answer, so a followed redirect would show up as found and as a second request.
TEST(TenantLookupTest, AnswersOfThePublicApi) {
    struct Case {
        const char* name;
        Reply reply;
        TenantLookup expected;
    };
    const std::string big(20'000, 'x');
    std::vector<Case> cases;
    cases.push_back({"found", Reply::json(200, {{"managerUrl", "https://acme.halvix.example/t/acme"}, {"name", "Acme"}}),
                     TenantLookup::found("https://acme.halvix.example/t/acme")});
    cases.push_back({"not found", Reply::json(404, {{"error", "unknown"}}), TenantLookup::not_found()});
    cases.push_back({"not found, large page", Reply::text(404, big), TenantLookup::not_found()});
    cases.push_back({"rate limited", Reply::empty(429), TenantLookup::rate_limited()});
    cases.push_back({"rate limited, large streamed page",
                     Reply::text(429, big).with_header("Transfer-Encoding", "chunked"), TenantLookup::rate_limited()});
    cases.push_back({"server error", Reply::json(500, {{"managerUrl", "https://acme.halvix.example/t/acme"}}),
                     TenantLookup::failed()});
    cases.push_back({"moved", Reply::redirect(301, "/elsewhere"), TenantLookup::failed()});
    cases.push_back({"found elsewhere", Reply::redirect(302, "/elsewhere"), TenantLookup::failed()});
    cases.push_back({"exactly the cap", Reply::text(200, padded_body(8192), "application/json"),
                     TenantLookup::found("https://acme.halvix.example/t/acme")});
    cases.push_back({"exactly the cap, streamed",
                     Reply::text(200, padded_body(8192), "application/json").with_header("Transfer-Encoding", "chunked"),
                     TenantLookup::found("https://acme.halvix.example/t/acme")});
    cases.push_back({"one byte over the cap", Reply::text(200, padded_body(8193), "application/json"),
                     TenantLookup::failed()});
    cases.push_back({"one byte over the cap, streamed",
                     Reply::text(200, padded_body(8193), "application/json").with_header("Transfer-Encoding", "chunked"),
                     TenantLookup::failed()});
    cases.push_back({"not json", Reply::text(200, "<html></html>"), TenantLookup::failed()});
    cases.push_back({"no managerUrl", Reply::json(200, {{"url", "https://acme.halvix.example"}}), TenantLookup::failed()});
    cases.push_back({"managerUrl not text", Reply::json(200, {{"managerUrl", 42}}), TenantLookup::failed()});

    TestServer server;
    server.route("GET", "/elsewhere", Reply::json(200, {{"managerUrl", "https://acme.halvix.example/t/acme"}}));
    // The trust is held for the whole loop, so every lookup accepts the server's certificate.
    const auto trust = server.trust();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string code = "case-" + std::to_string(i);
        const std::string path = "/v1/organizations/" + code + "/connection";
        server.route("GET", path, cases[i].reply);
        server.clear_requests();
        EXPECT_EQ(tenant_lookup::lookup(server.base_url(), code), cases[i].expected);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);  // a redirect is never followed
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, path);
    }
}

// A declared Content-Length of 8193 fails, while the cases above accept a body of exactly 8192
// bytes.
TEST(TenantLookupTest, DeclaredLengthOverTheCapIsRefused) {
    TestServer server;
    server.route("GET", kPath,
                 Reply::text(200, padded_body(8193), "application/json").with_header("Content-Length", "8193"));
    const auto trust = server.trust();
    EXPECT_EQ(tenant_lookup::lookup(server.base_url(), "acme"), TenantLookup::failed());
}

TEST(TenantLookupTest, TransportFailures) {
    {
        TestServer server;
        // The reply waits 5s while lookup gets a 200ms timeout. The 4s bound shows the call gave
        // up instead of waiting for the answer.
        server.route("GET", kPath, Reply::json(200, {{"managerUrl", "x"}}).with_delay(5s));
        const auto trust = server.trust();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(tenant_lookup::lookup(server.base_url(), "acme", 200ms), TenantLookup::failed());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
    {
        // Plain HTTP is never spoken to the public API, and an untrusted
        // certificate fails the request.
        TestServer plain(halvix::test::Scheme::Http);
        plain.route("GET", kPath, Reply::json(200, {{"managerUrl", "x"}}));
        EXPECT_EQ(tenant_lookup::lookup(plain.base_url(), "acme"), TenantLookup::failed());
        // A request count of zero shows the scheme is refused before anything is sent.
        EXPECT_EQ(plain.request_count(), 0U);
        // No trust() call for this server, so the client does not accept its certificate.
        TestServer untrusted;
        untrusted.route("GET", kPath, Reply::json(200, {{"managerUrl", "x"}}));
        EXPECT_EQ(tenant_lookup::lookup(untrusted.base_url(), "acme"), TenantLookup::failed());
    }
    {
        // Nobody listens any more.
        std::string base;
        {
            // The server is destroyed when this block ends, leaving a base URL where nothing
            // listens.
            TestServer gone;
            base = gone.base_url();
        }
        EXPECT_EQ(tenant_lookup::lookup(base, "acme"), TenantLookup::failed());
    }
}

}  // namespace
