#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests, over TLS (certificate of the shared
// test authority, see test_pki.hpp) or plain TCP. It answers from a script of
// routes and records every request it reads.
//
//   halvix::test::TestServer server;                       // https, ephemeral port
//   server.route("GET", "/hello", Reply::json(200, {{"ok", true}}));
//   server.route("POST", "/echo", [](const RecordedRequest& r) { return Reply::text(200, r.body); });
//   auto reply = platform::http::send({.url = server.url("/hello")}, server.client_options());
//   server.requests();                                     // what arrived, in order
//
// Or, for code that makes its own calls: `auto trust = server.trust();` makes
// every client call without explicit options trust the test authority.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"

namespace halvix::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as received ("/a/b?x=1")
    std::string path;    // target without the query
    std::string query;   // after "?", empty when none
    platform::http::Headers headers;
    std::string body;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    // The first value of a query pair, form-decoded ("+" as space, "%XX").
    [[nodiscard]] std::optional<std::string> query_value(std::string_view key) const;
    // The body read as application/x-www-form-urlencoded pairs, in order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> form() const;
    [[nodiscard]] std::optional<std::string> form_value(std::string_view key) const;
};

struct Reply {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waits this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};

    static Reply json(std::uint16_t status, const nlohmann::json& body);
    static Reply text(std::uint16_t status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Reply redirect(std::uint16_t status, std::string location);
    static Reply empty(std::uint16_t status);
    // A server that never answers: the request is read and recorded, and no
    // reply comes until the server stops.
    static Reply never();
    Reply&& with_delay(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    Reply&& with_header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A token endpoint of an authorisation server that rotates refresh tokens: each
// refresh token it issued (the first is `first_refresh_token`) is taken once, for
// a new access token and a new refresh token ("<first>-1", "<first>-2", ...); one
// already spent, or unknown, is refused with 400 {"error":"invalid_grant"}.
// `after_grant` runs (on the server's thread) once a grant is decided, before the
// reply is sent.
Handler rotating_refresh_tokens(std::string first_refresh_token, std::function<void()> after_grant = {});

enum class Scheme { Https, Http };

class TestServer {
public:
    explicit TestServer(Scheme scheme = Scheme::Https) : TestServer(scheme, 0) {}
    // On a fixed port (0: any free one), for a program whose address is compiled in.
    TestServer(Scheme scheme, std::uint16_t port);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Routes match the method and the path (query ignored) exactly; the route
    // registered last wins. Unmatched requests get the fallback, by default 404.
    void route(std::string method, std::string path, Reply reply);
    void route(std::string method, std::string path, Handler handler);
    void remove_route(const std::string& method, const std::string& path);
    void set_fallback(Handler handler);

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] Scheme scheme() const { return scheme_; }
    // "https://127.0.0.1:PORT" (or http)
    [[nodiscard]] std::string base_url() const;
    // base_url() + path_and_query
    [[nodiscard]] std::string url(std::string_view path_and_query) const;
    // The same with the host name "localhost".
    [[nodiscard]] std::string localhost_url(std::string_view path_and_query) const;

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;
    [[nodiscard]] std::size_t request_count() const;
    void clear_requests();
    // Waits until at least `count` requests were recorded; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Trust settings for the client: the test authority as extra CA.
    [[nodiscard]] platform::http::ClientOptions client_options() const;
    [[nodiscard]] const std::filesystem::path& ca_file() const;
    // Makes the test authority trusted by every client call without explicit options.
    [[nodiscard]] std::unique_ptr<platform::http::ScopedClientOptions> trust() const;

private:
    struct Worker;
    void accept_loop(const std::stop_token& stop);
    void serve(int fd);
    Reply answer(const RecordedRequest& request);
    void wait_delay(std::chrono::milliseconds delay);
    void reap_finished_workers();

    Scheme scheme_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    void* ssl_ctx_ = nullptr;  // SSL_CTX*

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes_;
    Handler fallback_;
    std::vector<RecordedRequest> recorded_;
    std::set<int> open_connections_;
    std::list<std::unique_ptr<Worker>> workers_;  // touched by the acceptor thread and the destructor only

    std::jthread acceptor_;
};

}  // namespace halvix::test
