#pragma once
// FakeManager: the organisation's management server for tests of everything
// that talks to the manager (manager client, device sync, audit upload,
// catalog and policy sync).
//
// An HTTPS server on 127.0.0.1 at a free port (a TestServer, certified by the
// tests' throw-away authority) that records every request (method, path with
// query, headers, raw body) and answers from a script:
//
//   halvix::test::FakeManager manager;
//   auto trust = manager.trust();                        // client calls trust the test authority
//   manager.answer("GET", "/api/desktop/v1/session", Reply::json(200, session));   // every time
//   manager.script("POST", "/api/internal/audit-logs",   // one reply per request, in order;
//                  {Reply::json(500, {}), Reply::json(200, {{"rejectedIds", json::array()}})});
//                                                        // the last one repeats
//   manager.script("GET", "/api/desktop/v1/policy", {FakeManager::held(Reply::json(200, policy))});
//   ... start the code under test on another thread ...
//   manager.wait_for_held(1);                            // the request arrived and waits
//   manager.release_held();                              // now it is answered
//   manager.requests_to("/api/desktop/v1/policy")[0].header("DPoP");
//   manager.never_answer("POST", "/api/desktop/v1/devices");   // a manager that does not answer
//
// Replies can carry a delay (Reply::with_delay), any status, headers and raw
// body bytes (Reply::text for bodies that are not JSON). Routes match method and
// path exactly (the query is ignored); an unscripted request is answered 404
// with an empty body, the way a manager without the endpoint answers.
//
// url() is the manager URL (also its API base); url_for_tenant("acme") is the
// same with "/t/acme". server() gives the TestServer itself, so an
// IdentityProvider or ManagerStub (identity_provider.hpp) can serve on the same
// port. Held requests are released when the FakeManager is destroyed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_server.hpp"

namespace halvix::test {

class FakeManager {
public:
    // One scripted answer: the reply and whether it first waits for release_held().
    struct Step {
        Reply reply;
        bool hold = false;
    };

    FakeManager();
    ~FakeManager();
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    static Step held(Reply reply) { return Step{std::move(reply), true}; }

    // Answers every request to (method, path) with `reply`, replacing its script.
    void answer(const std::string& method, const std::string& path, Reply reply);
    // Answers requests to (method, path) with the steps in order; the last step
    // answers every request after it. Replaces the route's earlier script.
    void script(const std::string& method, const std::string& path, std::vector<Step> steps);
    void script(const std::string& method, const std::string& path, std::vector<Reply> replies);
    // Requests to (method, path) are read and recorded but never answered (a
    // manager that stopped answering); they wait until the manager goes.
    void never_answer(const std::string& method, const std::string& path);
    // Forgets the route (its requests get the 404 again).
    void clear(const std::string& method, const std::string& path);

    // Held requests: how many wait now, waiting until `count` do, and answering them all.
    [[nodiscard]] std::size_t held_count() const;
    bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    void release_held();

    // The manager URL ("https://127.0.0.1:PORT") and the same with "/t/{code}".
    [[nodiscard]] std::string url() const { return server_.base_url(); }
    [[nodiscard]] std::string url_for_tenant(std::string_view code) const;
    // url() followed by `path_and_query`.
    [[nodiscard]] std::string url(std::string_view path_and_query) const { return server_.url(path_and_query); }

    // What arrived, in order (see RecordedRequest: method, target with query, path,
    // query, headers, raw body).
    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
    [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const {
        return server_.requests_to(path);
    }
    [[nodiscard]] std::size_t request_count() const { return server_.request_count(); }
    void clear_requests() { server_.clear_requests(); }
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return server_.wait_for_requests(count, timeout);
    }

    // Client trust in the test authority: explicit options, or for every call
    // without explicit options while the returned object lives.
    [[nodiscard]] platform::http::ClientOptions client_options() const { return server_.client_options(); }
    [[nodiscard]] std::unique_ptr<platform::http::ScopedClientOptions> trust() const { return server_.trust(); }

    [[nodiscard]] TestServer& server() { return server_; }

private:
    struct Script {
        std::vector<Step> steps;
        std::size_t next = 0;
    };
    Reply answer_request(const std::string& method, const std::string& path);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, Script> scripts_;
    std::size_t held_ = 0;
    std::size_t release_generation_ = 0;
    bool closing_ = false;

    TestServer server_;  // last: its workers stop before the script goes away
};

}  // namespace halvix::test
