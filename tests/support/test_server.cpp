#include "support/test_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_pki.hpp"

namespace halvix::test {

namespace {

// Caps on one request's head and body; a request past either is dropped. The head check runs
// before each read, so a head can grow one read past the cap.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes URL form text: '+' becomes a space and %XX with two hex digits becomes that byte, so
// "a%2Bb+c" gives "a+b c"; a '%' without two hex digits after it is kept as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits on '&' before decoding, so an encoded '&' or '=' stays inside its value. Empty pieces are
// skipped, and a piece without '=' gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(pair), "");
        } else {
            pairs.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
        }
    }
    return pairs;
}

std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view key) {
    for (const auto& [name, value] : pairs) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// One connection's byte stream, over TLS or plain TCP.
class Stream {
public:
    // The stream does not own the descriptor: its destructor shuts down and frees only the SSL
    // object, and serve closes the socket afterwards. A null SSL means plain TCP.
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
    }

    bool handshake() {
        if (ssl_ == nullptr) {
            return true;
        }
        // Attaching and accepting happen here rather than in the constructor, so a failed
        // handshake is a plain false. Clearing the thread's error queue keeps a stale failure from
        // showing up in a later OpenSSL call on this thread.
        SSL_set_fd(ssl_, fd_);
        const bool ok = SSL_accept(ssl_) == 1;
        if (!ok) {
            ERR_clear_error();
        }
        return ok;
    }

    // Reads some bytes into `out`; false at the end of the stream or on error.
    bool read_some(std::string& out) {
        char buffer[16384];
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            out.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // At most 1 MiB per call keeps the length within SSL_write's int; a partial write
            // advances the view and the loop goes on.
            const std::size_t chunk = std::min<std::size_t>(data.size(), 1 << 20);
            if (ssl_ != nullptr) {
                const int n = SSL_write(ssl_, data.data(), static_cast<int>(chunk));
                if (n <= 0) {
                    ERR_clear_error();
                    return false;
                }
                data.remove_prefix(static_cast<std::size_t>(n));
            } else {
                const ssize_t n = ::send(fd_, data.data(), chunk, MSG_NOSIGNAL);
                if (n <= 0) {
                    return false;
                }
                data.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

// Reads one request; nullopt when the connection closed or sent nonsense.
std::optional<RecordedRequest> read_request(Stream& stream) {
    std::string data;
    std::size_t head_end = std::string::npos;
    // Reads until the blank line that ends the head; bytes read past it stay in data and begin the
    // body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes || !stream.read_some(data)) {
            return std::nullopt;
        }
    }
    RecordedRequest request;
    std::string_view head(data.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    // The request line splits at its first and last space: "GET /a?b=1 HTTP/1.1" gives method GET
    // and target /a?b=1, which splits at '?' into path /a and query b=1. A line with one space or
    // none is rejected.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return std::nullopt;
    }
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        const auto colon = line.find(':');
        // Header lines without a colon are skipped; names and values are trimmed of spaces and
        // tabs.
        if (colon == std::string_view::npos) {
            continue;
        }
        request.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }

    std::string rest = data.substr(head_end + 4);
    // A client that asked for 100-continue gets the interim reply before any body is read, so it
    // goes on and sends the body.
    if (auto expect = request.headers.get("Expect"); expect && iequals(*expect, "100-continue")) {
        if (!stream.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
            return std::nullopt;
        }
    }
    const auto transfer_encoding = request.headers.get("Transfer-Encoding");
    if (transfer_encoding && iequals(*transfer_encoding, "chunked")) {
        std::string body;
        for (;;) {
            std::size_t size_end;
            while ((size_end = rest.find("\r\n")) == std::string::npos) {
                if (!stream.read_some(rest)) {
                    return std::nullopt;
                }
            }
            // std::stoul reads the hex size up to the first non-hex character and throws on a line
            // with none, which serve turns into a dropped connection.
            const std::size_t size = std::stoul(rest.substr(0, size_end), nullptr, 16);
            rest.erase(0, size_end + 2);
            // The cap is checked on the running total before waiting for the chunk, so an
            // oversized chunk is refused unread.
            if (body.size() + size > kMaxBodyBytes) {
                return std::nullopt;
            }
            // Waits until the chunk and its trailing CRLF are buffered: for
            // "5\r\nhello\r\n0\r\n\r\n" the first pass needs 7 bytes and takes hello, and the zero
            // chunk needs only the final 2 bytes.
            while (rest.size() < size + 2) {
                if (!stream.read_some(rest)) {
                    return std::nullopt;
                }
            }
            if (size == 0) {
                break;  // trailers are not supported; the final CRLF was read
            }
            body.append(rest, 0, size);
            rest.erase(0, size + 2);
        }
        request.body = std::move(body);
    } else if (auto length = request.headers.get("Content-Length")) {
        // A non-numeric length throws out of stoul and drops the connection. Bytes past the length
        // are ignored, since each connection carries one request, and with neither header the body
        // stays empty.
        const std::size_t size = std::stoul(*length);
        if (size > kMaxBodyBytes) {
            return std::nullopt;
        }
        while (rest.size() < size) {
            if (!stream.read_some(rest)) {
                return std::nullopt;
            }
        }
        request.body = rest.substr(0, size);
    }
    return request;
}

// Builds the whole response in one string. The reason phrase is whatever follows the first space
// of status_text, or "Status" when there is no space.
std::string serialise(const Reply& reply) {
    std::string reason = platform::http::status_text(reply.status);
    const auto space = reason.find(' ');
    reason = space == std::string::npos ? "Status" : reason.substr(space + 1);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
    bool chunked = false;
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        out += fmt::format("{}: {}\r\n", name, value);
        chunked = chunked || (iequals(name, "Transfer-Encoding") && iequals(value, "chunked"));
        has_length = has_length || iequals(name, "Content-Length");
    }
    // 1xx, 204 and 304 replies carry no body, so neither a length nor the body is written for
    // them. Otherwise Content-Length is added unless the reply set its own or chose chunked.
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!chunked && !has_length && !bodiless) {
        out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    // Every reply closes the connection, matching the single request read from each one.
    out += "Connection: close\r\n\r\n";
    if (bodiless) {
        return out;
    }
    if (chunked) {
        // A chunked body goes out in 16 KiB chunks with hex sizes: 20000 bytes become a 4000 chunk
        // of 16384 bytes, an e20 chunk of 3616 bytes, then the zero chunk.
        std::string_view body = reply.body;
        while (!body.empty()) {
            const std::size_t n = std::min<std::size_t>(body.size(), 16384);
            out += fmt::format("{:x}\r\n", n);
            out.append(body.substr(0, n));
            out += "\r\n";
            body.remove_prefix(n);
        }
        out += "0\r\n\r\n";
    } else {
        out += reply.body;
    }
    return out;
}

}  // namespace

// Parses the query again on each call; the first value for a key wins.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
    return first_value(parse_pairs(query), key);
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const { return parse_pairs(body); }

std::optional<std::string> RecordedRequest::form_value(std::string_view key) const {
    return first_value(form(), key);
}

Reply Reply::json(std::uint16_t status, const nlohmann::json& body) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = body.dump();
    return reply;
}

Reply Reply::text(std::uint16_t status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(std::uint16_t status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::empty(std::uint16_t status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::never() {
    // Longer than any test runs; the server's end cuts it short.
    return Reply::empty(504).with_delay(std::chrono::hours(24));
}

// The worker's thread sets done once serve returns, so the acceptor can drop finished workers;
// dropping one joins its jthread.
struct TestServer::Worker {
    std::atomic<bool> done{false};
    std::jthread thread;
};

TestServer::TestServer(Scheme scheme, std::uint16_t port) : scheme_(scheme) {
    // A client that hangs up must not kill the test process while we write to it.
    std::signal(SIGPIPE, SIG_IGN);
    // Unmatched requests get a 404 until set_fallback replaces this handler.
    fallback_ = [](const RecordedRequest&) { return Reply::text(404, "not found"); };

    // Every HTTPS server uses the shared authority's server certificate, so a client that trusts
    // TestPki::shared() trusts all of them.
    if (scheme_ == Scheme::Https) {
        const TestPki& pki = TestPki::shared();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate(ctx, pki.server_certificate()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, pki.server_key()) != 1) {
            throw std::runtime_error("test server: TLS set-up failed");
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        ssl_ctx_ = ctx;
    }

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error("test server: socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // SO_REUSEADDR only for a fixed port, so it can be bound again while an earlier test's
    // connections on it linger. With port 0 the system chooses, and getsockname reads back the
    // port it chose.
    if (port != 0) {
        const int on = 1;
        (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The socket is closed here because a constructor that throws runs no destructor.
        const std::string failure = fmt::format("test server: cannot listen on 127.0.0.1:{}", port);
        ::close(listen_fd_);
        throw std::runtime_error(failure);
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("test server: pipe failed");
    }
    // The acceptor starts last, once the socket, wake pipe and TLS context it uses are in place.
    acceptor_ = std::jthread([this](const std::stop_token& stop) { accept_loop(stop); });
}

TestServer::~TestServer() {
    {
        // Setting stopping_ and shutting connections under the lock makes blocked worker reads and
        // writes return and stops newly accepted connections from being served. notify_all ends
        // delayed replies, and the pipe byte wakes the acceptor's poll at once rather than after
        // up to a second.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int fd : open_connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    changed_.notify_all();
    acceptor_.request_stop();
    const char byte = 0;
    (void)!::write(wake_pipe_[1], &byte, 1);
    // The acceptor is joined before workers_ is cleared because the acceptor adds to and reaps
    // workers_ without the lock.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    workers_.clear();  // joins every worker
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void TestServer::accept_loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        // The one-second poll bounds how long a stop request waits even without the pipe; an
        // interrupted poll is retried, and any other poll error ends the loop.
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        // A readable wake pipe means the destructor has already requested a stop; the byte is left
        // unread, and the stop check ends the loop.
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        {
            // Checking stopping_ under the lock the destructor sets it with means a connection
            // accepted during shutdown is closed here, and any other is in open_connections_
            // before the destructor shuts them down.
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_connections_.insert(fd);
        }
        // Finished workers are dropped on each new connection, so the list does not grow with
        // every request.
        reap_finished_workers();
        auto worker = std::make_unique<Worker>();
        // Each Worker sits in the list behind a unique_ptr, so the pointer the thread sets done
        // through stays valid until the worker is reaped or joined.
        Worker* raw = worker.get();
        worker->thread = std::jthread([this, fd, raw] {
            serve(fd);
            raw->done = true;
        });
        workers_.push_back(std::move(worker));
    }
}

void TestServer::reap_finished_workers() {
    workers_.remove_if([](const std::unique_ptr<Worker>& worker) { return worker->done.load(); });
}

void TestServer::serve(int fd) {
    // Ten-second send and receive time-outs end a stalled read or write instead of leaving the
    // worker blocked on it.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    {
        SSL* ssl = ssl_ctx_ != nullptr ? SSL_new(static_cast<SSL_CTX*>(ssl_ctx_)) : nullptr;
        // The stream lives in an inner block, so the TLS session is shut down and freed before the
        // socket is closed below.
        Stream stream(fd, ssl);
        if (stream.handshake()) {
            std::optional<RecordedRequest> request;
            try {
                request = read_request(stream);
            } catch (const std::exception&) {
                request.reset();  // malformed sizes: drop the connection
            }
            if (request) {
                {
                    // The request is recorded and waiters are woken before the handler runs, so
                    // wait_for_requests sees it even when the reply is delayed.
                    const std::lock_guard lock(mutex_);
                    recorded_.push_back(*request);
                }
                changed_.notify_all();
                const Reply reply = answer(*request);
                wait_delay(reply.delay);
                bool stopping = false;
                {
                    // A server that began shutting down during the delay writes nothing back.
                    const std::lock_guard lock(mutex_);
                    stopping = stopping_;
                }
                if (!stopping) {
                    (void)stream.write_all(serialise(reply));
                }
            }
        }
    }
    {
        // The descriptor leaves open_connections_ before it is closed, so the destructor never
        // shuts down a number the system has since reused.
        const std::lock_guard lock(mutex_);
        open_connections_.erase(fd);
    }
    ::close(fd);
}

Reply TestServer::answer(const RecordedRequest& request) {
    Handler handler;
    {
        const std::lock_guard lock(mutex_);
        // Scanning newest first lets a later route for the same method and path override an
        // earlier one. The handler is copied under the lock and called outside it, so handlers run
        // at the same time and may add routes without deadlock.
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if (it->first.first == request.method && it->first.second == request.path) {
                handler = it->second;
                break;
            }
        }
        if (!handler) {
            handler = fallback_;
        }
    }
    try {
        return handler(request);
    } catch (const std::exception& e) {
        // A throwing handler becomes a 500 whose body carries the exception's message.
        return Reply::text(500, std::string("test route failed: ") + e.what());
    }
}

void TestServer::wait_delay(std::chrono::milliseconds delay) {
    if (delay <= std::chrono::milliseconds::zero()) {
        return;
    }
    std::unique_lock lock(mutex_);
    // Returns when the delay has passed or the server is stopping; wake-ups from newly recorded
    // requests recheck the predicate and keep waiting.
    changed_.wait_for(lock, delay, [this] { return stopping_; });
}

// A fixed reply becomes a handler that returns a copy of it for each request.
void TestServer::route(std::string method, std::string path, Reply reply) {
    route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestServer::route(std::string method, std::string path, Handler handler) {
    const std::lock_guard lock(mutex_);
    routes_.push_back({{std::move(method), std::move(path)}, std::move(handler)});
}

void TestServer::remove_route(const std::string& method, const std::string& path) {
    const std::lock_guard lock(mutex_);
    // Removes every route for that method and path, including earlier ones a later route overrode.
    std::erase_if(routes_, [&](const auto& entry) { return entry.first.first == method && entry.first.second == path; });
}

void TestServer::set_fallback(Handler handler) {
    const std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::string TestServer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", scheme_ == Scheme::Https ? "https" : "http", port_);
}

std::string TestServer::url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }

// For tests that reach the server by host name; the certificate names both localhost and
// 127.0.0.1.
std::string TestServer::localhost_url(std::string_view path_and_query) const {
    return fmt::format("{}://localhost:{}{}", scheme_ == Scheme::Https ? "https" : "http", port_, path_and_query);
}

std::vector<RecordedRequest> TestServer::requests() const {
    const std::lock_guard lock(mutex_);
    return recorded_;
}

std::vector<RecordedRequest> TestServer::requests_to(std::string_view path) const {
    const std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : recorded_) {
        if (request.path == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

std::size_t TestServer::request_count() const {
    const std::lock_guard lock(mutex_);
    return recorded_.size();
}

void TestServer::clear_requests() {
    const std::lock_guard lock(mutex_);
    recorded_.clear();
}

// Counts every request recorded since the last clear_requests, not only new ones: true once there
// are count of them, false if the time-out passes first.
bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return recorded_.size() >= count; });
}

platform::http::ClientOptions TestServer::client_options() const {
    platform::http::ClientOptions options;
    options.extra_ca_file = TestPki::shared().ca_file();
    return options;
}

const std::filesystem::path& TestServer::ca_file() const { return TestPki::shared().ca_file(); }

std::unique_ptr<platform::http::ScopedClientOptions> TestServer::trust() const {
    return std::make_unique<platform::http::ScopedClientOptions>(client_options());
}

Handler rotating_refresh_tokens(std::string first_refresh_token, std::function<void()> after_grant) {
    struct Rotation {
        std::mutex mutex;
        std::string first;
        std::string current;
        int issued = 0;
    };
    // The state is shared, so every copy of the returned handler sees the same current token.
    auto rotation = std::make_shared<Rotation>();
    rotation->first = first_refresh_token;
    rotation->current = std::move(first_refresh_token);
    return [rotation, after_grant = std::move(after_grant)](const RecordedRequest& request) {
        std::optional<Reply> reply;
        {
            const std::lock_guard lock(rotation->mutex);
            // Only grant_type=refresh_token with the current token is granted, and each grant
            // rotates it. With first token rt, rt gives access-1 and rt-1; after that, rt is
            // refused with invalid_grant, and rt-1 gives access-2 and rt-2.
            if (request.form_value("grant_type") != std::optional<std::string>("refresh_token") ||
                request.form_value("refresh_token") != std::optional<std::string>(rotation->current)) {
                reply = Reply::json(400, {{"error", "invalid_grant"}});
            } else {
                ++rotation->issued;
                rotation->current = rotation->first + "-" + std::to_string(rotation->issued);
                reply = Reply::json(200, {{"access_token", "access-" + std::to_string(rotation->issued)},
                                          {"token_type", "Bearer"},
                                          {"expires_in", 3600},
                                          {"refresh_token", rotation->current}});
            }
        }
        // after_grant runs once the lock is released, after refused requests as well as grants.
        if (after_grant) after_grant();
        return std::move(*reply);
    };
}

}  // namespace halvix::test
