#include "platform/http/client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/identity_provider.hpp"
#include "support/private_loopback.hpp"
#include "support/scoped_temp_dir.hpp"
#include "support/silent_name_server.hpp"
#include "support/test_pki.hpp"
#include "support/test_server.hpp"

namespace http = halvix::platform::http;
using halvix::test::RecordedRequest;
using halvix::test::Reply;
using halvix::test::Scheme;
using halvix::test::TestServer;
using namespace std::chrono_literals;

namespace {

http::Request get(std::string url) {
    http::Request request;
    request.url = std::move(url);
    return request;
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
    TestServer server;
    server.route("GET", "/hello",
                 Reply::json(200, {{"greeting", "こんにちは"}})
                     .with_header("X-Multi", "one")
                     .with_header("x-multi", "two")
                     .with_header("X-Folded", "a"));
    auto reply = http::send(get(server.url("/hello?a=1&b=x%20y")), server.client_options());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->is_success());
    EXPECT_EQ(nlohmann::json::parse(reply->body)["greeting"], "こんにちは");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(reply->headers.get_all("X-MULTI"), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(reply->header("X-Absent"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/hello?a=1&b=x%20y");
    EXPECT_EQ(requests[0].query_value("b"), "x y");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].header("Expect"));
    EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST(HttpClient, MethodsAndBodies) {
    TestServer server;
    server.route("POST", "/x", Reply::empty(204));
    server.route("PUT", "/x", Reply::json(200, nlohmann::json::object()));

    struct Case {
        const char* name;
        http::Request request;
        const char* method;
        const char* body;
        const char* content_type;  // nullptr: no Content-Type header
    };
    http::Request json_post;
    json_post.method = http::Method::Post;
    json_post.json({{"b", 1}, {"a", "テキスト"}});
    http::Request json_put;
    json_put.method = http::Method::Put;
    json_put.json_ordered(nlohmann::ordered_json{{"z", true}, {"a", nullptr}});
    http::Request form_post;
    form_post.method = http::Method::Post;
    form_post.form({{"grant_type", "authorization_code"},
                    {"redirect_uri", "http://127.0.0.1:5555/callback"},
                    {"code", "a b+c&d=e/~*"}});
    http::Request empty_post;
    empty_post.method = http::Method::Post;
    http::Request raw_put;
    raw_put.method = http::Method::Put;
    raw_put.body = "plain";
    raw_put.content_type = "text/plain";
    http::Request large_post;  // libcurl would ask for 100-continue on its own above 1 MiB
    large_post.method = http::Method::Post;
    const std::string large_body(1024 * 1024 + 1, 'b');
    large_post.body = large_body;
    large_post.content_type = "application/octet-stream";
    http::Request explicit_type;
    explicit_type.method = http::Method::Post;
    explicit_type.json({{"k", "v"}});
    explicit_type.header("content-type", "application/merge-patch+json");

    const std::vector<Case> cases = {
        {"json post", json_post, "POST", R"({"a":"テキスト","b":1})", "application/json"},
        {"ordered json put", json_put, "PUT", R"({"z":true,"a":null})", "application/json"},
        {"form post", form_post, "POST",
         "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&code=a+b%2Bc%26d%3De%2F%7E*",
         "application/x-www-form-urlencoded"},
        {"post without body", empty_post, "POST", "", nullptr},
        {"raw put", raw_put, "PUT", "plain", "text/plain"},
        {"large post", large_post, "POST", large_body.c_str(), "application/octet-stream"},
        {"caller's content type wins", explicit_type, "POST", R"({"k":"v"})", "application/merge-patch+json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        http::Request request = c.request;
        request.url = server.url("/x");
        auto reply = http::send(request, server.client_options());
        ASSERT_TRUE(reply) << reply.error().message;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(std::string_view(c.body).size()));
        EXPECT_EQ(requests[0].headers.get_all("Content-Type").size(), c.content_type ? 1U : 0U);
        if (c.content_type) {
            EXPECT_EQ(requests[0].header("Content-Type"), c.content_type);
        }
        EXPECT_FALSE(requests[0].header("Expect"));
        EXPECT_FALSE(requests[0].header("Transfer-Encoding"));
    }
    // The form helper's pairs read back in their order.
    server.clear_requests();
    form_post.url = server.url("/x");
    ASSERT_TRUE(http::send(form_post, server.client_options()));
    const auto pairs = server.requests().at(0).form();
    ASSERT_EQ(pairs.size(), 3U);
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"code", "a b+c&d=e/~*"}));
}

TEST(HttpClient, SendsCustomHeadersAndBasicAuthentication) {
    TestServer server;
    server.route("POST", "/token", Reply::json(200, {{"ok", true}}));
    http::Request request;
    request.method = http::Method::Post;
    request.url = server.url("/token");
    request.header("Accept", "application/json")
        .header("X-Halvix-Device-Id", "device-1")
        .header("X-Empty", "")
        .header("X-Unicode", "caf\xc3\xa9");
    request.basic_auth = http::BasicAuth{"client:id", "s3cret ü"};
    request.form({{"grant_type", "refresh_token"}});
    auto reply = http::send(request, server.client_options());
    ASSERT_TRUE(reply) << reply.error().message;
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("x-halvix-device-id"), "device-1");
    EXPECT_EQ(sent.header("X-Empty"), "");
    EXPECT_EQ(sent.header("X-Unicode"), "caf\xc3\xa9");
    EXPECT_EQ(sent.header("Authorization"), "Basic Y2xpZW50OmlkOnMzY3JldCDDvA==");

    // An empty password keeps its ":".
    server.clear_requests();
    request.basic_auth = http::BasicAuth{"only-user", ""};
    ASSERT_TRUE(http::send(request, server.client_options()));
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic b25seS11c2VyOg==");
}

TEST(HttpClient, RefusesHeaderNamesAndValuesBeforeSending) {
    TestServer server;
    server.route("GET", "/x", Reply::empty(204));
    struct Case {
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"Authorization", "Bearer abc\r\nX-Injected: 1"},
        {"Authorization", "Bearer abc\ndef"},
        {"Authorization", "Bearer abc\rdef"},
        {"Authorization", std::string("Bearer abc\0def", 14)},
        {"Authorization", "Bearer\tabc"},
        {"Authorization", "Bearer abc\x7f"},
        {"Authorization", "Bearer abc\x1b[0m"},
        {"", "value"},
        {"Bad Name", "value"},
        {"X:Y", "value"},
        {"X\r\nY", "value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name + "=" + c.value));
        http::Request request = get(server.url("/x"));
        request.header(c.name, c.value);
        auto reply = http::send(request, server.client_options());
        ASSERT_FALSE(reply);
        EXPECT_FALSE(reply.error().message.empty());
        EXPECT_EQ(reply.error().message.find("abc"), std::string::npos) << reply.error().message;
        EXPECT_FALSE(reply.error().timed_out);
    }
    // A content type with a line break is refused as well.
    http::Request request = get(server.url("/x"));
    request.method = http::Method::Post;
    request.body = "x";
    request.content_type = "text/plain\r\nX-Injected: 1";
    EXPECT_FALSE(http::send(request, server.client_options()));
    EXPECT_EQ(server.request_count(), 0U);
}

TEST(HttpClient, TimeOutTextSaysTimedOut) {
    TestServer server;
    server.route("GET", "/quick", Reply::empty(204));
    server.route("GET", "/slow", Reply::text(200, "late").with_delay(30s));
    ASSERT_TRUE(http::send(get(server.url("/quick")), server.client_options()));  // certificates made, caches warm
    http::Request request = get(server.url("/slow"));
    request.timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto reply = http::send(request, server.client_options());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().timed_out);
    EXPECT_NE(reply.error().message.find("timed out"), std::string::npos) << reply.error().message;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 10s);

    // Without a time-out the same route answers.
    server.route("GET", "/slow", Reply::text(200, "late").with_delay(300ms));
    request.timeout.reset();
    auto slow = http::send(request, server.client_options());
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->body, "late");
}

TEST(HttpClient, RedirectsAreReturnedNotFollowed) {
    TestServer server;
    for (const std::uint16_t status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.clear_requests();
        server.route("GET", "/old", Reply::redirect(status, server.url("/new")));
        server.route("GET", "/new", Reply::text(200, "moved here"));
        auto reply = http::send(get(server.url("/old")), server.client_options());
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->header("Location"), server.url("/new"));
        EXPECT_EQ(server.requests_to("/new").size(), 0U);
        EXPECT_EQ(server.request_count(), 1U);
    }
}

TEST(HttpClient, ErrorStatusesAreReplies) {
    TestServer server;
    server.route("GET", "/boom", Reply::json(500, {{"error", "broken"}}));
    server.route("GET", "/empty", Reply::empty(204));
    auto boom = http::send(get(server.url("/boom")), server.client_options());
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_FALSE(boom->is_success());
    EXPECT_EQ(boom->body, R"({"error":"broken"})");
    auto empty = http::send(get(server.url("/empty")), server.client_options());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");
    auto missing = http::send(get(server.url("/missing")), server.client_options());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, ReplyBodyCap) {
    TestServer server;
    const std::string big(5000, 'x');
    server.route("GET", "/sized", Reply::text(200, big));
    server.route("GET", "/chunked", Reply::text(200, big).with_header("Transfer-Encoding", "chunked"));
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        http::Request request = get(server.url(path));
        request.max_reply_bytes = 4999;
        auto over = http::send(request, server.client_options());
        ASSERT_FALSE(over);
        EXPECT_NE(over.error().message.find("4999"), std::string::npos) << over.error().message;
        EXPECT_FALSE(over.error().timed_out);
        EXPECT_EQ(over.error().status, std::optional<std::uint16_t>(200));
        request.max_reply_bytes = 5000;
        auto exact = http::send(request, server.client_options());
        ASSERT_TRUE(exact) << exact.error().message;
        EXPECT_EQ(exact->body, big);
    }
    // An error status over the cap is still reported with the status.
    server.route("GET", "/busy", Reply::text(429, big));
    http::Request busy = get(server.url("/busy"));
    busy.max_reply_bytes = 100;
    auto limited = http::send(busy, server.client_options());
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().status, std::optional<std::uint16_t>(429));
    // The default cap lets ordinary replies through.
    auto reply = http::send(get(server.url("/chunked")), server.client_options());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), 5000U);
}

TEST(HttpClient, CertificateMustChainToATrustedAuthority) {
    TestServer server;
    server.route("GET", "/x", Reply::text(200, "secret data"));

    // The system trust store alone does not know the test authority.
    auto untrusted = http::send(get(server.url("/x")), http::ClientOptions{});
    ASSERT_FALSE(untrusted);
    EXPECT_FALSE(untrusted.error().reply_started);
    EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

    // Another authority does not help either.
    const auto other = halvix::test::TestPki::make();
    http::ClientOptions wrong;
    wrong.extra_ca_file = other.ca_file();
    EXPECT_FALSE(http::send(get(server.url("/x")), wrong));
    EXPECT_EQ(server.request_count(), 0U);

    // The test authority works for both names of the certificate.
    auto by_ip = http::send(get(server.url("/x")), server.client_options());
    ASSERT_TRUE(by_ip) << by_ip.error().message;
    auto by_name = http::send(get(server.localhost_url("/x")), server.client_options());
    ASSERT_TRUE(by_name) << by_name.error().message;
    EXPECT_EQ(by_name->body, "secret data");

    // A missing or empty CA file is an error, not a silent fallback.
    http::ClientOptions missing;
    missing.extra_ca_file = "/nonexistent/ca.pem";
    EXPECT_FALSE(http::send(get(server.url("/x")), missing));
}

TEST(HttpClient, ScopedOptionsApplyToCallsWithoutOptions) {
    TestServer server;
    server.route("GET", "/x", Reply::text(200, "ok"));
    EXPECT_FALSE(http::send(get(server.url("/x"))));
    {
        const auto trust = server.trust();
        auto reply = http::send(get(server.url("/x")));
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body, "ok");
    }
    EXPECT_FALSE(http::send(get(server.url("/x"))));
}

TEST(HttpClient, PlainHttpServer) {
    TestServer server(Scheme::Http);
    EXPECT_TRUE(server.base_url().starts_with("http://127.0.0.1:"));
    server.route("POST", "/callback", [](const RecordedRequest& r) { return Reply::text(200, "echo:" + r.body); });
    http::Request request;
    request.method = http::Method::Post;
    request.url = server.url("/callback");
    request.body = "hi";
    auto reply = http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "echo:hi");
}

TEST(HttpClient, TransportFailuresDescribeTheProblemWithoutTheQuery) {
    // A bound socket that does not listen refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string refused_url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/path?token=topsecretvalue";

    struct Case {
        std::string url;
    };
    const std::vector<Case> cases = {
        {refused_url},
        {"ftp://127.0.0.1/file?token=topsecretvalue"},
        {"file:///etc/passwd?token=topsecretvalue"},
        {"not a url ?token=topsecretvalue"},
        {"127.0.0.1:9/path?token=topsecretvalue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http::Request request = get(c.url);
        request.header("Authorization", "Bearer topsecretvalue");
        auto reply = http::send(request);
        ASSERT_FALSE(reply);
        EXPECT_FALSE(reply.error().message.empty());
        EXPECT_EQ(reply.error().message.find("topsecretvalue"), std::string::npos) << reply.error().message;
        EXPECT_FALSE(reply.error().timed_out);
    }
    ::close(fd);
}

TEST(HttpClient, StatusText) {
    const std::vector<std::pair<std::uint16_t, std::string>> cases = {
        {200, "200 OK"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {599, "599"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(http::status_text(status), text);
    }
}

}  // namespace

namespace {

TEST(HttpClient, StreamsTheBodyToAReceiverAfterTheHead) {
    TestServer server;
    const std::string big(200 * 1024, 'z');
    server.route("GET", "/big", Reply::text(200, big).with_header("X-Kind", "archive"));
    server.route("GET", "/none", Reply::empty(204));

    const auto get = [&](const char* path) {
        http::Request request;
        request.url = server.url(path);
        return request;
    };
    std::vector<std::string> order;
    std::string received;
    http::BodySink sink;
    sink.on_head = [&](std::uint16_t status, const http::Headers& headers) {
        order.push_back(fmt::format("head {} {} {}", status, headers.get("X-Kind").value_or("-"),
                                    headers.get("Content-Length").value_or("-")));
        return true;
    };
    sink.on_chunk = [&](std::string_view chunk) {
        if (order.back() != "chunk") order.push_back("chunk");
        received.append(chunk);
        return true;
    };
    auto reply = http::send(get("/big"), server.client_options(), sink);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(received, big);
    EXPECT_EQ(order, (std::vector<std::string>{fmt::format("head 200 archive {}", big.size()), "chunk"}));

    // A reply without a body still shows its head.
    order.clear();
    reply = http::send(get("/none"), server.client_options(), sink);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(order, (std::vector<std::string>{"head 204 - -"}));

    // The receiver can stop the transfer at the head or in the body; the cap still holds.
    for (const bool stop_at_head : {true, false}) {
        http::BodySink stopping;
        stopping.on_head = [&](std::uint16_t, const http::Headers&) { return !stop_at_head; };
        stopping.on_chunk = [](std::string_view) { return false; };
        const auto stopped = http::send(get("/big"), server.client_options(), stopping);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message, "the transfer was stopped by the receiver");
        EXPECT_EQ(stopped.error().status, 200);
    }
    http::Request capped = get("/big");
    capped.max_reply_bytes = 1000;
    const auto over = http::send(capped, server.client_options(), sink);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message.find("larger than the limit"), std::string::npos) << over.error().message;
}

}  // namespace

namespace {

// The application's end stops every transfer in progress, whatever it waits
// for, and refuses every later one. The end is process-wide and for good, so
// each check runs in a child process of its own.
class HttpClientEnd : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// How long a transfer may go on after the end: libcurl asks its progress
// callback about once a second, and a loaded machine adds to that.
constexpr auto kCutWithin = 2500ms;

// In the child: transfers of each kind wait for servers that never answer,
// the end comes, and every one must fail with kTransferEnded within the bound;
// a later one must fail at once. The exit code says which check failed.
[[noreturn]] void cut_transfers() {
    // A transfer that is never cut would hold the child for good.
    std::thread([] {
        std::this_thread::sleep_for(60s);
        std::fprintf(stderr, "the transfers were not cut within a minute\n");
        std::_Exit(5);
    }).detach();
    TestServer secure;
    TestServer plain(Scheme::Http);
    secure.route("GET", "/quick", Reply::empty(204));
    secure.route("GET", "/manager", Reply::never());
    secure.route("POST", "/token", Reply::never());
    secure.route("GET", "/download", Reply::never());
    plain.route("PUT", "/status", Reply::never());
    // Certificates made and libcurl loaded before the clock runs.
    if (!http::send(get(secure.url("/quick")), secure.client_options())) std::_Exit(3);

    struct Case {
        const char* name;
        TestServer* server;
        http::Method method;
        const char* path;
        bool streamed;
    };
    const std::vector<Case> cases = {
        {"a manager call waiting for its reply", &secure, http::Method::Get, "/manager", false},
        {"a token request with a body", &secure, http::Method::Post, "/token", false},
        {"a streamed download", &secure, http::Method::Get, "/download", true},
        {"a plain-HTTP call", &plain, http::Method::Put, "/status", false},
    };
    std::vector<std::string> results(cases.size());
    std::vector<std::chrono::steady_clock::time_point> ended(cases.size());
    {
        std::vector<std::jthread> transfers;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            transfers.emplace_back([&, i] {
                const Case& c = cases[i];
                http::Request request = get(c.server->url(c.path));
                request.method = c.method;
                if (c.method != http::Method::Get) request.body = "x=1";
                http::BodySink sink;
                if (c.streamed) sink.on_chunk = [](std::string_view) { return true; };
                const auto reply = http::send(request, c.server->client_options(), sink);
                ended[i] = std::chrono::steady_clock::now();
                results[i] = reply ? fmt::format("status {}", reply->status) : reply.error().message;
            });
        }
        // Every transfer has reached its server and waits there.
        if (!secure.wait_for_requests(4, 60s) || !plain.wait_for_requests(1, 60s)) std::_Exit(4);
        std::this_thread::sleep_for(300ms);
        const auto asked = std::chrono::steady_clock::now();
        http::end_transfers();
        transfers.clear();
        bool all_cut = true;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended[i] - asked);
            const bool cut = results[i] == http::kTransferEnded && took <= kCutWithin;
            all_cut = all_cut && cut;
            std::fprintf(stderr, "%s: %s after %lld ms\n", cases[i].name, results[i].c_str(),
                         static_cast<long long>(took.count()));
        }
        if (!all_cut) std::_Exit(1);
    }
    // A later transfer fails at once and never reaches the server.
    const std::size_t before = secure.request_count();
    const auto later = http::send(get(secure.url("/quick")), secure.client_options());
    if (later || later.error().message != http::kTransferEnded || secure.request_count() != before) {
        std::_Exit(2);
    }
    std::fprintf(stderr, "every transfer was cut\n");
    std::_Exit(0);
}

TEST_F(HttpClientEnd, TransfersInProgressEndWithinTheBound) {
    EXPECT_EXIT(cut_transfers(), ::testing::ExitedWithCode(0), "every transfer was cut");
}

// In the child, with a name server of its own that never answers: a
// request's own time-out ends its host name's look-up, and so does the end,
// each within the bound (libcurl's resolver thread is not waited for; it
// would wait minutes for that server). The exit code says which check failed.
[[noreturn]] void cut_name_look_ups() {
    std::thread([] {
        std::this_thread::sleep_for(120s);
        std::fprintf(stderr, "the look-ups were not cut within two minutes\n");
        std::_Exit(5);
    }).detach();
    halvix::test_support::ScopedTempDir folder{"halvix-names-"};
    if (!halvix::test_support::take_private_loopback()) std::_Exit(10);
    auto names = halvix::test_support::SilentNameServer::start(folder.path());
    if (!names) {
        std::fprintf(stderr, "%s\n", names.error().c_str());
        std::_Exit(11);
    }
    const auto took_ms = [](std::chrono::steady_clock::time_point since) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
    };

    // The request's own time-out.
    http::Request timed = get("https://timed.halvix-names.test/api");
    timed.timeout = 1s;
    const auto sent = std::chrono::steady_clock::now();
    const auto out = http::send(timed);
    std::fprintf(stderr, "a 1 s time-out ended the look-up after %lld ms: %s\n", took_ms(sent),
                 out ? "answered" : out.error().message.c_str());
    if (out || !out.error().timed_out || !(*names)->asked_for("timed.halvix-names.test")) std::_Exit(1);
    if (std::chrono::steady_clock::now() - sent > 1s + kCutWithin) std::_Exit(2);

    // The end.
    std::string result;
    std::chrono::steady_clock::time_point ended;
    std::jthread transfer([&] {
        const auto reply = http::send(get("https://manager.halvix-names.test/api/desktop/v1/devices"));
        ended = std::chrono::steady_clock::now();
        result = reply ? fmt::format("status {}", reply->status) : reply.error().message;
    });
    if (!halvix::test_support::eventually([&] { return (*names)->asked_for("manager.halvix-names.test"); })) {
        std::_Exit(4);
    }
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    http::end_transfers();
    transfer.join();
    const auto took = ended - asked;
    std::fprintf(stderr, "the end cut the look-up after %lld ms: %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                 result.c_str());
    if (result != http::kTransferEnded || took > kCutWithin) std::_Exit(3);
    std::error_code ignored;
    std::filesystem::remove_all(folder.path(), ignored);
    std::fprintf(stderr, "every look-up was cut\n");
    std::_Exit(0);
}

TEST_F(HttpClientEnd, NameLookUpsThatNeverEndAreCut) {
    if (::geteuid() != 0) GTEST_SKIP() << "a name server of the test's own needs root (port 53, namespaces)";
    EXPECT_EXIT(cut_name_look_ups(), ::testing::ExitedWithCode(0), "every look-up was cut");
}

}  // namespace
