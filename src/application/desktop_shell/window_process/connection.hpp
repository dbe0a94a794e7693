#pragma once
// The channel between the application and its window process: JSON lines over
// a private socket, in both directions.
//
//   {"id":N,"call":NAME,"args":{...}}   a request, answered once by
//   {"id":N,"value":V} or {"id":N,"error":TEXT}
//   {"call":NAME,"args":{...}}          a notification (never answered)
//
// A line that is not one of these ends the channel, as the peer closing it
// does: every request still waiting then fails, so nothing waits for a peer
// that is gone.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::application::desktop_shell::window_process {

using common::json::OrderedJson;
using Result = std::expected<OrderedJson, std::string>;

// The longest line either side accepts (the page's files travel as Base64).
inline constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
// The failure of requests once the channel has ended.
inline constexpr std::string_view kChannelEnded = "the window process has ended";
// How long one line may wait for the peer to make room for it.
inline constexpr std::chrono::milliseconds kWriteTimeout{30'000};

class Connection {
public:
    // Answers one request (once, from any thread); empty for a notification.
    using Reply = std::function<void(Result result)>;
    // Receives each request and notification on the reading thread: it must
    // not wait for the peer (hand such work to another thread).
    using Handler = std::function<void(std::string_view call, const OrderedJson& args, Reply reply)>;
    // Called once on the reading thread when the channel ends, with why.
    using ClosedHandler = std::function<void(const std::string& reason)>;

    // Reads from the socket on a thread of its own from start() on. A line
    // that cannot be written within `write_timeout` (a peer that stopped
    // reading) ends the channel.
    Connection(platform::pipe_io::OwnedFd fd, Handler handler, ClosedHandler on_closed,
               std::chrono::milliseconds write_timeout = kWriteTimeout);
    // Ends the channel and waits for the reading thread.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();

    // Sends a request; `done` receives the answer, or the channel's end, on the
    // reading thread (at once, on this thread, when it has ended already).
    void call(std::string_view name, OrderedJson args, Reply done);
    // Sends a request and waits for the answer, at most `timeout` when given.
    Result request(std::string_view name, OrderedJson args,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Sends a notification, waiting for the peer to take it at most `timeout`
    // (the write time-out when none).
    void notify(std::string_view name, OrderedJson args = OrderedJson::object(),
                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Ends the channel (any thread): the peer sees its end, waiting requests fail.
    void close();
    [[nodiscard]] bool closed() const;
    // Blocks until the channel has ended, at most `timeout`; whether it has.
    bool wait_closed(std::chrono::milliseconds timeout) const;
    // Why the channel ended (empty while it is open).
    [[nodiscard]] std::string reason() const;

    struct State;

private:
    void read_loop();

    std::shared_ptr<State> state_;
    Handler handler_;
    ClosedHandler on_closed_;
    std::chrono::milliseconds write_timeout_;
    std::thread reader_;
};

}  // namespace halvix::application::desktop_shell::window_process
