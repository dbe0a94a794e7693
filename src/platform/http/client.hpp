#pragma once
// The one HTTP client of the application, on libcurl.
//
// Every call builds a fresh transfer (no connection, cookie or cache is shared
// between calls). Server certificates are always verified against the system's
// trust store; proxies come from the environment (http_proxy, https_proxy,
// no_proxy); redirects are never followed (a 3xx reply is returned as it is);
// only http and https are spoken; "Expect: 100-continue" is never sent.
//
// At the application's end every transfer in progress is asked to stop
// (end_transfers): it fails within about a second, whatever it waits for, a
// host name's look-up included (libcurl's resolver thread is then left to end
// by itself rather than waited for; so is it when a request's time-out ends
// the look-up).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvix::platform::http {

enum class Method { Get, Post, Put };

std::string_view method_name(Method method);

struct Header {
    std::string name;
    std::string value;
};

// Header list with case-insensitive look-up; the order received is kept.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<Header> headers) : entries_(headers) {}
    explicit Headers(std::vector<Header> headers) : entries_(std::move(headers)) {}

    void add(std::string name, std::string value);
    // The first value of a header, compared without regard to ASCII case.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
    [[nodiscard]] const std::vector<Header>& entries() const { return entries_; }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    std::vector<Header> entries_;
};

struct BasicAuth {
    std::string username;
    std::string password;
};

// Replies larger than this are refused unless a request sets its own cap.
inline constexpr std::size_t kDefaultMaxReplyBytes = 64U * 1024U * 1024U;

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    // Request body. A POST or PUT without a body is sent with "Content-Length: 0".
    std::optional<std::string> body;
    // Sent as "Content-Type" unless `headers` already carries one.
    std::optional<std::string> content_type;
    std::optional<BasicAuth> basic_auth;
    // Bounds the whole call (connection, request and reply). None: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    std::size_t max_reply_bytes = kDefaultMaxReplyBytes;

    // Compact JSON body with "application/json".
    Request& json(const nlohmann::json& value);
    Request& json_ordered(const nlohmann::ordered_json& value);
    // application/x-www-form-urlencoded body of the pairs, in their order.
    Request& form(const std::vector<std::pair<std::string, std::string>>& pairs);
    Request& header(std::string name, std::string value);
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;

    [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

struct Error {
    // What went wrong, in English; a time-out's text contains "timed out".
    // Never holds header values, bodies or the request's query.
    std::string message;
    bool timed_out = false;
    // True when the reply's status line had arrived before the failure
    // (the failure happened while reading the reply).
    bool reply_started = false;
    // The reply's status when its head had been read before the failure (for
    // example a body over the cap), so that callers can act on the status alone.
    std::optional<std::uint16_t> status;
};

// Settings of the client itself. Only code sets them; nothing is read from
// configuration files or the environment.
struct ClientOptions {
    // A PEM file of certificates trusted in addition to the system's trust store
    // (tests use it for a throw-away certificate authority).
    std::optional<std::filesystem::path> extra_ca_file;
};

// Sends one request. A reply of any status is a success here; only transport
// failures, refused requests and oversized replies are errors.
std::expected<Response, Error> send(const Request& request);
std::expected<Response, Error> send(const Request& request, const ClientOptions& options);

// Receives a reply's body as it arrives instead of keeping it in the Response
// (whose body then stays empty). `on_head` runs once the final reply head is read,
// before any body byte; `on_chunk` runs for every piece of the body. Either
// returning false stops the transfer, which then fails with "the transfer was
// stopped by the receiver". `max_reply_bytes` still bounds the body.
struct BodySink {
    std::function<bool(std::uint16_t status, const Headers& headers)> on_head;
    std::function<bool(std::string_view chunk)> on_chunk;
};

std::expected<Response, Error> send(const Request& request, const ClientOptions& options, const BodySink& sink);

// Loads libcurl and runs its global set-up (curl_global_init, which must not run
// on two threads at once) on the calling thread, unless that was done; the
// first request does it otherwise. The desktop application calls it on its main
// thread before other threads start.
std::expected<void, std::string> load();

// What a transfer ended by end_transfers() fails with.
inline constexpr std::string_view kTransferEnded = "the transfer was ended: the application is ending";

// The application is ending: every transfer in progress stops (within about a
// second: libcurl asks its progress callback at least that often, also while
// it waits for a silent server), and every later one fails at once, each with
// kTransferEnded.
void end_transfers();

// The options `send(request)` uses: empty unless a ScopedClientOptions lives.
ClientOptions default_options();

// Test hook: makes `options` the default of every call without explicit options
// for the life of the object (process-wide).
class ScopedClientOptions {
public:
    explicit ScopedClientOptions(ClientOptions options);
    ~ScopedClientOptions();
    ScopedClientOptions(const ScopedClientOptions&) = delete;
    ScopedClientOptions& operator=(const ScopedClientOptions&) = delete;

private:
    ClientOptions previous_;
};

// "400 Bad Request": the status with its standard reason phrase ("599" when unknown).
std::string status_text(std::uint16_t status);

// Header checks applied before sending; nullopt when acceptable, else an error text
// that never repeats the value.
std::optional<std::string> check_header(std::string_view name, std::string_view value);

}  // namespace halvix::platform::http
