// The application's side of the window process, against a peer played by the
// test on the other end of a real socket pair: requests and their answers,
// the page's commands and files, events, the end of the channel in every
// form (a malformed line, the peer gone mid-request, no answer in time).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "application/handle/app_config/assets.hpp"
#include "application/handle/app_config/config.hpp"
#include "application/desktop_shell/window_process/connection.hpp"
#include "application/desktop_shell/window_process/protocol.hpp"
#include "application/desktop_shell/window_process/proxy_shell.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "platform/pipe_io.hpp"
#include "platform/socket_pair.hpp"
#include "support/eventually.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::desktop_shell::window_process {
namespace {

using common::json::Json;
using namespace std::chrono_literals;

// The window process's end of the socket, spoken to line by line.
class FakePeer {
public:
    explicit FakePeer(platform::pipe_io::OwnedFd fd) : fd_(std::move(fd)) {}

    // The next line the application sent; null at the end of the stream.
    Json next() {
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return Json::parse(line);
            }
            char buffer[4096];
            auto got = platform::pipe_io::read_some(fd_.get(), buffer, sizeof buffer);
            if (!got || *got == 0) return nullptr;
            pending_.append(buffer, *got);
        }
    }
    // The next request or notification with that call (others are skipped).
    Json next_call(std::string_view call) {
        for (Json line = next(); !line.is_null(); line = next()) {
            if (line.value("call", "") == call) return line;
        }
        return nullptr;
    }
    void send_text(std::string_view text) {
        ASSERT_TRUE(platform::pipe_io::write_all_waiting(fd_.get(), std::string(text) + "\n").has_value());
    }
    void send(const Json& message) { send_text(common::json::dump_compact(message)); }
    void close() { fd_.reset(); }

private:
    platform::pipe_io::OwnedFd fd_;
    std::string pending_;
};

struct Pair {
    std::shared_ptr<ProxyShell> shell;
    std::unique_ptr<FakePeer> peer;
    std::vector<std::string> logged;
    std::shared_ptr<std::mutex> log_mutex = std::make_shared<std::mutex>();
};

// With `embedded_page`, the page's files are the executable's own (the default).
std::unique_ptr<Pair> connect(std::chrono::milliseconds timeout = 10s, bool embedded_page = false,
                              bool watch_signals = false) {
    auto sockets = platform::socket_pair::make();
    EXPECT_TRUE(sockets.has_value());
    auto pair = std::make_unique<Pair>();
    ProxyOptions options;
    options.request_timeout = timeout;
    options.exit_grace = 2s;
    options.watch_signals = watch_signals;
    if (!embedded_page) {
        options.host.find_asset = [](std::string_view path) -> std::optional<handle::app_config::Asset> {
            // Bytes that are not text travel unchanged (a NUL among them).
            if (path == "/index.html") {
                return handle::app_config::Asset{"/index.html", "text/html; charset=utf-8", std::string_view("<p>\xe3\x81\x82\x00</p>", 11)};
            }
            return std::nullopt;
        };
    }
    Pair* raw = pair.get();
    options.log = [raw](std::string_view message, const Json& fields) {
        const std::lock_guard lock(*raw->log_mutex);
        raw->logged.push_back(std::string(message) + " " + common::json::dump_compact(fields));
    };
    pair->shell = connect_window_shell(std::move(sockets->first), options);
    pair->peer = std::make_unique<FakePeer>(std::move(sockets->second));
    return pair;
}

// Creates the window "main": the peer accepts.
void create_window(Pair& pair) {
    auto config = handle::app_config::build();
    ASSERT_TRUE(config.has_value());
    auto created = std::async(std::launch::async, [&] { return pair.shell->create_main_window(*config); });
    const Json request = pair.peer->next_call(call::kWindowCreate);
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request["args"]["window"]["label"], "main");
    EXPECT_EQ(request["args"]["version"], std::string(config->version));
    EXPECT_FALSE(request["args"]["permissions"]["allowed"].empty());
    pair.peer->send(Json{{"id", request["id"]}, {"value", nullptr}});
    ASSERT_TRUE(created.get().has_value());
}

TEST(ProxyShell, WindowRequestsAndTheirAnswers) {
    auto pair = connect();
    create_window(*pair);
    auto window = pair->shell->services().main_window;
    ASSERT_TRUE(window);

    struct Case {
        const char* name;
        std::function<Json()> call;  // what the application asks, as text
        std::string_view expected_call;
        Json answer;    // the peer's answer ({"value":..} or {"error":..})
        Json expected;  // what the application reads
    };
    auto text = [](auto result) -> Json {
        if (!result) return Json("error: " + result.error());
        return Json("ok");
    };
    const std::vector<Case> cases = {
        {"show", [&] { return text(window->show()); }, call::kWindowShow, {{"value", nullptr}}, "ok"},
        {"an error keeps its text", [&] { return text(window->set_size(0, 1)); }, call::kWindowSetSize,
         {{"error", "the window's size must be positive"}}, "error: the window's size must be positive"},
        {"visible", [&] { auto r = window->is_visible(); return r ? Json(*r) : Json(r.error()); }, call::kWindowIsVisible,
         {{"value", true}}, true},
        {"a visibility that is no boolean", [&] { auto r = window->is_visible(); return r ? Json(*r) : Json(r.error()); },
         call::kWindowIsVisible, {{"value", "yes"}}, "the window process sent a malformed window.is_visible"},
        {"outer size", [&] { auto r = window->outer_size(); return r ? Json{r->width, r->height} : Json(r.error()); },
         call::kWindowOuterSize, {{"value", {{"width", 360}, {"height", 401}}}}, Json{360, 401}},
        {"no monitor at the point",
         [&] { auto r = window->monitor_from_point(5, 5); return r ? (*r ? Json((*r)->width) : Json()) : Json(r.error()); },
         call::kWindowMonitorFromPoint, {{"value", nullptr}}, Json()},
        {"a monitor",
         [&] { auto r = window->primary_monitor(); return r ? (*r ? Json((*r)->width) : Json()) : Json(r.error()); },
         call::kWindowPrimaryMonitor, {{"value", {{"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900}, {"scale", 1.0}}}},
         1440},
        {"a malformed monitor",
         [&] { auto r = window->primary_monitor(); return r ? Json("ok") : Json(r.error()); },
         call::kWindowPrimaryMonitor, {{"value", {{"x", 0}}}}, "the window process sent a malformed monitor"},
        {"tray rectangle unknown",
         [&] { auto r = pair->shell->services().tray->rect("main"); return r ? (*r ? Json("rect") : Json()) : Json(r.error()); },
         call::kTrayRect, {{"value", nullptr}}, Json()},
    };
    for (const Case& c : cases) {
        auto result = std::async(std::launch::async, c.call);
        const Json request = pair->peer->next();
        ASSERT_TRUE(request.is_object()) << c.name;
        EXPECT_EQ(request["call"], std::string(c.expected_call)) << c.name;
        Json answer = c.answer;
        answer["id"] = request["id"];
        pair->peer->send(answer);
        EXPECT_EQ(result.get(), c.expected) << c.name;
    }
}

// Nothing waits for a peer that is gone, that speaks nonsense, or that does not answer.
TEST(ProxyShell, RequestsEndWithTheChannel) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        std::function<void(FakePeer&)> peer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the peer ends mid-request", 10s, [](FakePeer& p) { p.close(); }, std::string(kChannelEnded)},
        {"a line that is no JSON", 10s, [](FakePeer& p) { p.send_text("{\"id\":1,"); }, std::string(kChannelEnded)},
        {"an answer with both value and error", 10s,
         [](FakePeer& p) { p.send(Json{{"id", 1}, {"value", 1}, {"error", "x"}}); }, std::string(kChannelEnded)},
        {"an answer without an id", 10s, [](FakePeer& p) { p.send(Json{{"value", true}}); }, std::string(kChannelEnded)},
        {"a JSON array", 10s, [](FakePeer& p) { p.send_text("[1,2]"); }, std::string(kChannelEnded)},
        {"the peer said why it ends", 10s,
         [](FakePeer& p) {
             p.send(Json{{"call", call::kFailed}, {"args", {{"error", "the window shell cannot open the display"}}}});
             p.close();
         },
         "the window shell cannot open the display"},
        {"no answer in time", 50ms, [](FakePeer&) {}, "the window process did not answer window.create in time"},
    };
    for (const Case& c : cases) {
        auto pair = connect(c.timeout);
        auto config = handle::app_config::build();
        ASSERT_TRUE(config.has_value());
        auto created = std::async(std::launch::async, [&] { return pair->shell->create_main_window(*config); });
        ASSERT_TRUE(pair->peer->next_call(call::kWindowCreate).is_object()) << c.name;
        c.peer(*pair->peer);
        auto result = created.get();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        // A request after the end fails at once.
        if (c.timeout > 50ms) {
            EXPECT_FALSE(pair->shell->create_main_window(*config).has_value()) << c.name;
        }
    }
}

// The page's commands and files, answered while run() owns the main thread;
// the window process's own end ends run().
TEST(ProxyShell, PageCommandsFilesAndTheEnd) {
    auto pair = connect();
    std::atomic<int> exits{0};
    std::thread::id main_thread;
    std::thread::id invoke_thread;
    handle::ShellCallbacks callbacks;
    callbacks.setup = [&]() -> std::expected<void, std::string> {
        main_thread = std::this_thread::get_id();
        return {};
    };
    callbacks.on_lifecycle = [&](handle::LifecycleEvent event) {
        if (event == handle::LifecycleEvent::Exit) ++exits;
    };
    callbacks.on_invoke = [&](std::string_view name, const Json& args, handle::PageReply reply) {
        invoke_thread = std::this_thread::get_id();
        if (name == "echo") {
            reply(common::json::OrderedJson(args));
            return true;
        }
        if (name == "failing") {
            reply(std::unexpected(std::string("組織の設定で、Halvix を終了できません")));
            return true;
        }
        return false;
    };
    auto ran = std::async(std::launch::async, [&] { return pair->shell->run(std::move(callbacks)); });

    struct Case {
        const char* name;
        Json call;
        Json expected;
    };
    auto invoke = [](const char* name, const char* kind, Json args) {
        return Json{{"call", call::kInvoke}, {"args", {{"name", name}, {"kind", kind}, {"args", std::move(args)}}}};
    };
    const Json text = {{"text", "「あ」\u2028"}};
    const std::vector<Case> cases = {
        {"a command", invoke("echo", "command", text), Json{{"value", text}}},
        {"a failing command", invoke("failing", "command", Json::object()),
         Json{{"error", "組織の設定で、Halvix を終了できません"}}},
        {"no such command", invoke("nope", "command", Json::object()), Json{{"error", "command nope not found"}}},
        {"no such service", invoke("updater.check", "service", Json::object()),
         Json{{"error", "service updater.check not found"}}},
        {"a page file, byte for byte", Json{{"call", call::kAsset}, {"args", {{"path", "/index.html"}}}},
         Json{{"value", {{"type", "text/html; charset=utf-8"}, {"bytes", "PHA+44GCADwvcD4="}}}}},
        {"no such file", Json{{"call", call::kAsset}, {"args", {{"path", "/../etc/passwd"}}}}, Json{{"value", nullptr}}},
        {"an unknown call", Json{{"call", "format_disk"}}, Json{{"error", "unknown call format_disk"}}},
    };
    int id = 100;
    for (const Case& c : cases) {
        Json call = c.call;
        call["id"] = ++id;
        pair->peer->send(call);
        Json answer = pair->peer->next();
        ASSERT_TRUE(answer.is_object()) << c.name;
        EXPECT_EQ(answer["id"], id) << c.name;
        answer.erase("id");
        EXPECT_EQ(answer, c.expected) << c.name;
    }
    EXPECT_EQ(invoke_thread, main_thread) << "the page's commands run on the main thread";

    // The window process ends (its SIGTERM): run() returns, the Exit event came once, the window was told to quit.
    pair->peer->send(Json{{"call", call::kEnded}, {"args", {{"restart", false}}}});
    EXPECT_TRUE(pair->peer->next_call(call::kQuit).is_object());
    pair->peer->close();
    EXPECT_EQ(ran.get(), 0);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_TRUE(pair->logged.empty());
}

// SIGTERM begins the exit at once, not behind the page command the main
// thread runs (one waiting for the database, say): the Exit event comes while
// the command is still held, and the loop ends once the command returns.
TEST(ProxyShell, ASignalBeginsTheExitWhileAPageCommandHoldsTheMainThread) {
    auto pair = connect(10s, false, true);
    std::mutex mutex;
    std::condition_variable changed;
    bool command_running = false;
    bool released = false;
    std::optional<std::thread::id> exit_thread;
    std::thread::id main_thread;
    handle::ShellCallbacks callbacks;
    callbacks.setup = [&]() -> std::expected<void, std::string> {
        main_thread = std::this_thread::get_id();
        return {};
    };
    callbacks.on_lifecycle = [&](handle::LifecycleEvent event) {
        if (event != handle::LifecycleEvent::Exit) return;
        const std::lock_guard lock(mutex);
        exit_thread = std::this_thread::get_id();
        changed.notify_all();
    };
    callbacks.on_invoke = [&](std::string_view name, const Json&, handle::PageReply reply) {
        if (name != "wait_for_database") return false;
        std::unique_lock lock(mutex);
        command_running = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return released; });
        reply(common::json::OrderedJson(true));
        return true;
    };
    auto ran = std::async(std::launch::async, [&] { return pair->shell->run(std::move(callbacks)); });
    pair->peer->send(Json{{"id", 7},
                          {"call", call::kInvoke},
                          {"args", {{"name", "wait_for_database"}, {"kind", "command"}, {"args", Json::object()}}}});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return command_running; }));
    }
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    {
        std::unique_lock lock(mutex);
        const bool began = changed.wait_for(lock, 20s, [&] { return exit_thread.has_value(); });
        EXPECT_TRUE(began) << "the exit waited behind the page command";
        EXPECT_FALSE(released);
        if (began) {
            EXPECT_NE(*exit_thread, main_thread) << "the main thread is still held";
        }
        released = true;
        changed.notify_all();
    }
    // The window was told to quit; the command's answer still goes out.
    EXPECT_TRUE(pair->peer->next_call(call::kQuit).is_object());
    pair->peer->close();
    EXPECT_EQ(ran.get(), 0);
}

// The window process asks for each of the page's files: the executable's own
// embedded files reach it decoded, byte for byte as in ui/, with their types.
TEST(ProxyShell, ServesTheEmbeddedPageByteForByte) {
    auto pair = connect(10s, true);
    const std::filesystem::path ui = HALVIX_UI_DIR;
    int id = 0;
    for (const handle::app_config::EmbeddedAsset& asset : handle::app_config::embedded_assets()) {
        std::filesystem::path source = ui / asset.path.substr(1);
        if (!std::filesystem::exists(source)) source = HALVIX_UI_PLACEHOLDER;
        std::ifstream in(source, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        pair->peer->send(Json{{"id", ++id}, {"call", call::kAsset}, {"args", {{"path", std::string(asset.path)}}}});
        const Json answer = pair->peer->next();
        ASSERT_TRUE(answer.is_object()) << asset.path;
        EXPECT_EQ(answer, (Json{{"id", id},
                                {"value", {{"type", std::string(asset.content_type)},
                                           {"bytes", common::encoding::base64_encode(bytes)}}}}))
            << asset.path;
    }
    pair->peer->send(Json{{"id", ++id}, {"call", call::kAsset}, {"args", {{"path", "/missing.js"}}}});
    EXPECT_EQ(pair->peer->next(), (Json{{"id", id}, {"value", nullptr}}));
}

// A window process that ends unasked ends the application with a log line;
// events that came before run in order on the main thread.
TEST(ProxyShell, WindowProcessLostEndsTheApplication) {
    auto pair = connect();
    create_window(*pair);
    std::vector<std::string> seen;
    auto window = pair->shell->services().main_window;
    window->on_event([&](handle::WindowEvent event) {
        seen.push_back(std::string(window_event_name(event)));
        return event == handle::WindowEvent::CloseRequested;
    });
    handle::ShellCallbacks callbacks;
    bool dialog_answer = true;
    callbacks.setup = [&]() -> std::expected<void, std::string> {
        // A dialog asked for on the main thread answers at once.
        dialog_answer = pair->shell->services().dialogs->show_message(handle::MessageDialog{"t", "m", handle::DialogKind::Info, "OK", ""});
        return {};
    };
    callbacks.on_lifecycle = [&](handle::LifecycleEvent event) { seen.push_back(std::string(lifecycle_name(event))); };
    pair->peer->send(Json{{"call", call::kWindowEvent}, {"args", {{"event", "Focused"}}}});
    pair->peer->send(Json{{"call", call::kLifecycle}, {"args", {{"event", "Resumed"}}}});
    pair->peer->send(Json{{"call", call::kWindowEvent}, {"args", {{"event", "CloseRequested"}}}});
    pair->peer->close();
    EXPECT_EQ(pair->shell->run(std::move(callbacks)), kWindowLostExitCode);
    EXPECT_FALSE(dialog_answer);
    EXPECT_EQ(seen, (std::vector<std::string>{"Focused", "Resumed", "CloseRequested", "Exit"}));
    ASSERT_EQ(pair->logged.size(), 1u);
    EXPECT_EQ(pair->logged[0].rfind(std::string(kWindowLostMessage), 0), 0u) << pair->logged[0];
}

// An exit whose work never ends is cut short at the deadline, a restart too:
// the restart then starts the executable in place of the process all the
// same. Each case runs in a fork of the test (the process ends or is
// replaced); its work waits for good in the exit's lifecycle event.
TEST(ProxyShell, AnExitThatStallsEndsAtTheDeadlineARestartStartsAgain) {
    test_support::ScopedTempDir temp;
    const std::filesystem::path script = temp / "halvix";
    const std::filesystem::path marker = temp / "restarted";
    std::ofstream(script) << "#!/bin/sh\necho \"$$ $1\" > '" << marker.string() << "'\nexit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const struct {
        const char* name;
        bool restart;
        int code;  // how the fork ends
    } cases[] = {
        {"exit", false, 3},
        {"restart", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(marker);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto sockets = platform::socket_pair::make();
            if (!sockets) ::_exit(90);
            ProxyOptions options;
            options.exit_grace = 100ms;
            options.watch_signals = false;
            options.exit_deadline = 300ms;
            options.host.executable = script;
            options.host.args = {"--after-update"};
            auto shell = connect_window_shell(std::move(sockets->first), options);
            handle::ShellCallbacks callbacks;
            callbacks.setup = [&]() -> std::expected<void, std::string> {
                auto process = shell->services().process;
                if (c.restart) {
                    process->restart();
                } else {
                    process->exit(c.code);
                }
                return {};
            };
            callbacks.on_lifecycle = [](handle::LifecycleEvent event) {
                if (event == handle::LifecycleEvent::Exit) std::this_thread::sleep_for(10min);
            };
            (void)shell->run(std::move(callbacks));
            ::_exit(91);
        }
        std::optional<int> status;
        const bool ended = test_support::eventually(
            [&] {
                int s = 0;
                if (::waitpid(child, &s, WNOHANG) == child) status = s;
                return status.has_value();
            },
            60s);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ASSERT_TRUE(ended) << "the exit was not cut short";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.code);
        if (c.restart) {
            // The same process, its image replaced by the executable.
            std::ifstream in(marker);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(child) + " --after-update\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(marker));
        }
    }
}

// A window process that stops reading holds up neither the page's events
// (each line waits for it at most the request time-out, then the channel
// ends) nor the exit.
TEST(ProxyShell, APeerThatStopsReadingHoldsUpNothing) {
    auto pair = connect(1s);
    create_window(*pair);
    // The peer reads nothing more: the events fill the socket and then wait.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string payload(64 * 1024, 'x');
        while (flooding) pair->shell->emit("flood", Json{{"x", payload}});
    });
    handle::ShellCallbacks callbacks;
    callbacks.setup = [&]() -> std::expected<void, std::string> {
        std::this_thread::sleep_for(200ms);
        pair->shell->services().process->exit(0);
        return {};
    };
    const auto begun = std::chrono::steady_clock::now();
    (void)pair->shell->run(std::move(callbacks));
    const auto took = std::chrono::steady_clock::now() - begun;
    flooding = false;
    flood.join();
    // Bounded by the request time-out and the exit's grace (a loaded machine adds some).
    EXPECT_LT(took, 15s);
}

// A dialog waits for the user (no time-out), and fails as cancelled when the window process goes.
TEST(ProxyShell, DialogsWaitForTheUserOrTheEnd) {
    auto pair = connect(50ms);
    auto dialogs = pair->shell->services().dialogs;
    const handle::MessageDialog dialog{"確認", "入れますか", handle::DialogKind::Warning, "入れる", "やめる"};
    auto confirmed = std::async(std::launch::async, [&] { return dialogs->show_message(dialog); });
    Json request = pair->peer->next_call(call::kDialogMessage);
    EXPECT_EQ(request["args"]["title"], "確認");
    std::this_thread::sleep_for(100ms);  // longer than the request time-out
    pair->peer->send(Json{{"id", request["id"]}, {"value", true}});
    EXPECT_TRUE(confirmed.get());

    auto cancelled = std::async(std::launch::async, [&] { return dialogs->show_message(dialog); });
    ASSERT_TRUE(pair->peer->next_call(call::kDialogMessage).is_object());
    pair->peer->close();
    EXPECT_FALSE(cancelled.get());
}

}  // namespace
}  // namespace halvix::application::desktop_shell::window_process
