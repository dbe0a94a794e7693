/*
 * Implements the JSON-lines request channel. A shared State holds the socket, the table of waiting
 * requests by id and the open flag; it is shared by the Connection and by every reply closure
 * handed to the handler, so a late reply still finds it. call registers a callback under a fresh
 * id before writing, and read_loop parses each incoming line and either hands a call to the
 * handler or pays the matching waiting callback. Whichever path first fails (a bad line, a read or
 * write error, close) runs end, which marks the state closed and returns the waiting callbacks to
 * be failed outside the lock.
 */
#include "application/desktop_shell/window_process/connection.hpp"

#include <condition_variable>
#include <future>

#include <fmt/core.h>

#include "platform/socket_pair.hpp"

namespace halvix::application::desktop_shell::window_process {

namespace json = common::json;

struct Connection::State {
    explicit State(platform::pipe_io::OwnedFd fd_in) : fd(std::move(fd_in)) {}

    platform::pipe_io::OwnedFd fd;
    // Whole lines on the socket. Apart from the state's mutex: a writer that
    // waits for the peer to read never holds up this side's reading. Every
    // writer waits for its turn and its write at most until its deadline.
    std::timed_mutex write_mutex;
    mutable std::mutex mutex;  // the fields below
    mutable std::condition_variable ended;
    std::map<std::uint64_t, Reply> waiting;
    std::uint64_t next_id = 1;
    bool open = true;
    std::string reason;

    // Writes one line before `deadline`; false when the channel has ended or
    // the line could not be written in time (the caller then ends it).
    bool send_line(const OrderedJson& message, std::chrono::steady_clock::time_point deadline) {
        const std::string line = json::dump_compact(message) + "\n";
        // Waits for the write turn only until the deadline; not getting it returns false just as a
        // failed write does.
        const std::unique_lock writing(write_mutex, deadline);
        if (!writing.owns_lock()) return false;
        {
            const std::lock_guard lock(mutex);
            // Checked after taking the write turn, so no line goes out once end has run.
            if (!open) return false;
        }
        return platform::pipe_io::write_all(fd.get(), line, deadline).has_value();
    }

    // Marks the channel ended and takes the requests still waiting.
    std::map<std::uint64_t, Reply> end(const std::string& why) {
        std::map<std::uint64_t, Reply> orphans;
        {
            const std::lock_guard lock(mutex);
            // Only the first end records its reason and shuts the socket; later calls keep the
            // first reason.
            if (open) {
                open = false;
                reason = why;
                platform::socket_pair::shut_down(fd.get());
            }
            // Swapped out under the lock and returned, so the callbacks run without the mutex held
            // and may call back into the connection.
            orphans.swap(waiting);
        }
        ended.notify_all();
        return orphans;
    }
};

namespace {

// Each orphan gets the fixed kChannelEnded failure, not the reason that end recorded.
void fail_all(std::map<std::uint64_t, Connection::Reply> orphans) {
    for (auto& [id, reply] : orphans) reply(std::unexpected(std::string(kChannelEnded)));
}

}  // namespace

Connection::Connection(platform::pipe_io::OwnedFd fd, Handler handler, ClosedHandler on_closed,
                       std::chrono::milliseconds write_timeout)
    : state_(std::make_shared<State>(std::move(fd))),
      handler_(std::move(handler)),
      on_closed_(std::move(on_closed)),
      write_timeout_(write_timeout) {}

Connection::~Connection() {
    // The channel is ended before the reader is joined; the reader thread uses this object, so it
    // must be finished before the members go.
    close();
    if (reader_.joinable()) reader_.join();
}

void Connection::start() {
    // A second start does nothing while the reader thread is still joinable.
    if (!reader_.joinable()) reader_ = std::thread([this] { read_loop(); });
}

void Connection::call(std::string_view name, OrderedJson args, Reply done) {
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(state_->mutex);
        // Ids start at 1, so 0 is left to mean the channel had ended and nothing was registered.
        if (state_->open) {
            id = state_->next_id++;
            // Registered before the line is written, so an answer read back at once already finds
            // its callback.
            state_->waiting.emplace(id, std::move(done));
        }
    }
    if (id == 0) {
        done(std::unexpected(std::string(kChannelEnded)));
        return;
    }
    OrderedJson message = {{"id", id}, {"call", std::string(name)}, {"args", std::move(args)}};
    if (!state_->send_line(message, std::chrono::steady_clock::now() + write_timeout_)) {
        // The new entry is among the orphans, so `done` fails here too.
        fail_all(state_->end("the window process cannot be written to"));
    }
}

Result Connection::request(std::string_view name, OrderedJson args, std::optional<std::chrono::milliseconds> timeout) {
    // The callback holds the promise through a shared pointer, so it stays alive after a time-out
    // return. Called from the handler, this blocks the reading thread, the only one that delivers
    // the answer.
    auto answer = std::make_shared<std::promise<Result>>();
    auto future = answer->get_future();
    call(name, std::move(args), [answer](Result result) { answer->set_value(std::move(result)); });
    if (timeout && future.wait_for(*timeout) != std::future_status::ready) {
        // The answer, should it come, goes to the promise nobody reads any more.
        return std::unexpected(fmt::format("the window process did not answer {} in time", name));
    }
    return future.get();
}

void Connection::notify(std::string_view name, OrderedJson args, std::optional<std::chrono::milliseconds> timeout) {
    OrderedJson message = {{"call", std::string(name)}, {"args", std::move(args)}};
    // A failed write on a channel that has already ended needs nothing more; otherwise the channel
    // is ended here.
    if (state_->send_line(message, std::chrono::steady_clock::now() + timeout.value_or(write_timeout_)) || closed()) {
        return;
    }
    fail_all(state_->end("the window process cannot be written to"));
}

void Connection::close() { fail_all(state_->end("closed")); }

bool Connection::closed() const {
    const std::lock_guard lock(state_->mutex);
    return !state_->open;
}

bool Connection::wait_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [&] { return !state_->open; });
}

std::string Connection::reason() const {
    const std::lock_guard lock(state_->mutex);
    return state_->reason;
}

void Connection::read_loop() {
    std::string pending;
    std::string why = "the peer closed the channel";
    // How many bytes of `pending` were already searched without finding a newline, so each read
    // searches only what it added.
    std::size_t scanned = 0;
    char buffer[16384];
    for (bool reading = true; reading;) {
        auto got = platform::pipe_io::read_some(state_->fd.get(), buffer, sizeof buffer);
        if (!got) {
            why = std::move(got.error().message);
            break;
        }
        // A read of zero bytes is the peer closing, reported with the default reason.
        if (*got == 0) break;
        pending.append(buffer, *got);
        std::size_t start = 0;
        for (;;) {
            // A read of `{...}\n{"id` handles the first line; the 5 bytes left stay in pending
            // with scanned 5, and the next search starts past them.
            const std::size_t end = pending.find('\n', std::max(start, scanned));
            if (end == std::string::npos) break;
            const std::string_view line(pending.data() + start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            auto message = json::parse_ordered(line, json::ParseOptions{.max_depth = 128});
            if (!message || !message->is_object()) {
                why = "the peer sent an unreadable message";
                reading = false;
                break;
            }
            const auto call = message->find("call");
            const auto id = message->find("id");
            // An id that is present but not an unsigned number makes a call line unreadable; an
            // answer needs a usable id as well.
            const bool has_id = id != message->end() && id->is_number_unsigned();
            if (call != message->end()) {
                if (!call->is_string() || (id != message->end() && !has_id)) {
                    why = "the peer sent an unreadable message";
                    reading = false;
                    break;
                }
                const auto args_found = message->find("args");
                const OrderedJson args = args_found != message->end() ? *args_found : OrderedJson::object();
                Reply reply;
                if (has_id) {
                    // The closure holds the shared state, not this, so it may run on any thread
                    // even after the Connection is gone; the once_flag lets only the first answer
                    // be sent.
                    reply = [state = state_, id_value = id->get<std::uint64_t>(), timeout = write_timeout_,
                             answered = std::make_shared<std::once_flag>()](Result result) {
                        std::call_once(*answered, [&] {
                            OrderedJson answer = {{"id", id_value}};
                            if (result) {
                                answer["value"] = std::move(*result);
                            } else {
                                answer["error"] = result.error();
                            }
                            if (!state->send_line(answer, std::chrono::steady_clock::now() + timeout)) {
                                fail_all(state->end("the window process cannot be written to"));
                            }
                        });
                    };
                }
                // With no handler the call is dropped and never answered.
                if (handler_) handler_(call->get_ref<const std::string&>(), args, std::move(reply));
                continue;
            }
            const auto value = message->find("value");
            const auto error = message->find("error");
            // An answer needs an unsigned id and exactly one of value and error, with error a
            // string.
            const bool answer_ok = has_id && ((value != message->end()) != (error != message->end())) &&
                                   (error == message->end() || error->is_string());
            if (!answer_ok) {
                why = "the peer sent an unreadable message";
                reading = false;
                break;
            }
            Reply waiting;
            {
                // Taken out of the table under the lock and called after it, so the callback may
                // send or call without deadlocking on the mutex.
                const std::lock_guard lock(state_->mutex);
                auto found = state_->waiting.find(id->get<std::uint64_t>());
                if (found != state_->waiting.end()) {
                    waiting = std::move(found->second);
                    state_->waiting.erase(found);
                }
            }
            // An answer to nothing (a request that timed out) is dropped.
            if (!waiting) continue;
            if (value != message->end()) {
                waiting(std::move(*value));
            } else {
                waiting(std::unexpected(error->get<std::string>()));
            }
        }
        pending.erase(0, start);
        scanned = pending.size();
        // Only the unfinished remainder is measured, so many short lines in one read never trip
        // the limit.
        if (reading && pending.size() > kMaxLine) {
            why = "the peer sent a message that is too long";
            reading = false;
        }
    }
    // Ends the channel before on_closed_ runs, so every waiting request has failed and closed() is
    // true by the time it is told.
    fail_all(state_->end(why));
    if (on_closed_) on_closed_(why);
}

}  // namespace halvix::application::desktop_shell::window_process
