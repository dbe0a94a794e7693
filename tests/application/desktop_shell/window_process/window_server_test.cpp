// Both sides of the window process's channel in one test: the application's
// proxy shell and the window process's server, over a real socket pair, with a
// recording shell in place of GTK behind the server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include "application/handle/app_config/config.hpp"
#include "application/desktop_shell/window_process/protocol.hpp"
#include "application/desktop_shell/window_process/proxy_shell.hpp"
#include "application/desktop_shell/window_process/window_server.hpp"
#include "platform/socket_pair.hpp"

namespace halvix::application::desktop_shell::window_process {
namespace {

using common::json::Json;
using common::json::OrderedJson;
using namespace std::chrono_literals;

// The window process's shell: records what it is asked, runs until asked to exit.
class RecordingShell final : public handle::WindowShell {
public:
    // Stands for the main window. Each action appends a note and succeeds, so the test can check
    // which requests reached the window process and in what order. Each query returns a fixed
    // value, and the test compares it after it has crossed the socket.
    struct Window final : handle::WindowService {
        explicit Window(RecordingShell& shell_in) : shell(shell_in) {}
        RecordingShell& shell;
        // Set by on_event so the test can fire window events on the window process's side, as the
        // GTK loop would.
        EventHandler handler;
        [[nodiscard]] std::string label() const override { return "main"; }
        std::expected<void, std::string> show() override { return shell.note("show"); }
        std::expected<void, std::string> hide() override { return shell.note("hide"); }
        std::expected<void, std::string> set_focus() override { return shell.note("focus"); }
        std::expected<void, std::string> center() override { return shell.note("center"); }
        std::expected<void, std::string> set_size(double w, double h) override {
            // The negated comparisons also reject NaN. The test expects this exact text back at
            // the proxy for set_size(0, 10), and no note is recorded for it.
            if (!(w > 0) || !(h > 0)) return std::unexpected(std::string("the window's size must be positive"));
            // Sizes are cut to whole numbers for the note: set_size(360, 530) records "size
            // 360x530".
            return shell.note("size " + std::to_string(static_cast<int>(w)) + "x" + std::to_string(static_cast<int>(h)));
        }
        std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) override {
            return shell.note("position " + std::to_string(x) + "," + std::to_string(y));
        }
        // The height 401 differs from any size the test sets, so a matching answer can only have
        // come from this shell.
        std::expected<handle::PhysicalSize, std::string> outer_size() override { return handle::PhysicalSize{360, 401}; }
        std::expected<double, std::string> scale_factor() override { return 2.0; }
        std::expected<bool, std::string> is_visible() override { return true; }
        // Always answers with no monitor, so the test can check that an empty optional crosses the
        // channel as empty.
        std::expected<std::optional<handle::Monitor>, std::string> monitor_from_point(double, double) override {
            return std::optional<handle::Monitor>();
        }
        std::expected<std::optional<handle::Monitor>, std::string> primary_monitor() override {
            return std::optional<handle::Monitor>(handle::Monitor{0, 0, 2880, 1800, 2.0});
        }
        std::expected<void, std::string> set_skip_taskbar(bool) override { return shell.note("skip"); }
        // Replaces any earlier handler; the window process's handler is the one the test later
        // calls.
        void on_event(EventHandler h) override { handler = std::move(h); }
    };
    // Both calls end run() through finish(). restart() also sets the restart flag, which run()
    // acts on after the loop ends.
    struct Process final : handle::ProcessControl {
        explicit Process(RecordingShell& shell_in) : shell(shell_in) {}
        RecordingShell& shell;
        void exit(int code) override { shell.finish(code, false); }
        void restart() override { shell.finish(0, true); }
    };
    struct Tray final : handle::TrayService {
        // Click handlers kept by icon id. A second create with the same id replaces the handler.
        // The test calls a handler directly, as a click from the desktop would.
        std::map<std::string, EventHandler> icons;
        std::expected<void, std::string> create(const handle::TrayIconSpec& spec, EventHandler h) override {
            icons[spec.id] = std::move(h);
            return {};
        }
        [[nodiscard]] bool exists(std::string_view id) override { return icons.contains(std::string(id)); }
        // Every id gets the same rectangle, and its x of 10 is what the application's click
        // handler records.
        std::expected<std::optional<handle::PhysicalRect>, std::string> rect(std::string_view) override {
            return std::optional<handle::PhysicalRect>(handle::PhysicalRect{10, 0, 22, 22});
        }
    };

    // Filled in by WindowServer::prepare. run() reads its restart hook, and the test calls its
    // find_asset to fetch the page's files from the application.
    handle::WindowShellHost host;
    // Stays null until create_main_window, so services() gives no main window before then.
    std::shared_ptr<Window> window;
    std::shared_ptr<Tray> tray = std::make_shared<Tray>();
    std::shared_ptr<Process> process = std::make_shared<Process>(*this);
    // Stored by run(). The test later calls its on_invoke the way the page would.
    handle::ShellCallbacks callbacks;
    std::optional<std::string> config_csp;

    // Guards notes, code, restart and running. The server thread writes them while the test thread
    // reads them. changed wakes waiters for both running and code.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> notes;
    std::optional<int> code;
    bool restart = false;
    bool running = false;

    // Returns success so the window's actions can return its result directly.
    std::expected<void, std::string> note(std::string text) {
        const std::lock_guard lock(mutex);
        notes.push_back(std::move(text));
        return {};
    }
    // The first call wins. Later calls change neither the code nor the restart flag; for example,
    // Both's destructor calling finish(0, false) after a restart is a no-op.
    void finish(int exit_code, bool again) {
        const std::lock_guard lock(mutex);
        if (code) return;
        code = exit_code;
        restart = again;
        changed.notify_all();
    }
    // Returns only after run() has stored its callbacks and set running under the same lock.
    void wait_running() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running; });
    }

    // Built afresh on each call from the current members, so a caller sees the window only after
    // it has been created.
    handle::DesktopServices services() override {
        handle::DesktopServices services;
        services.main_window = window;
        services.tray = tray;
        services.process = process;
        return services;
    }
    // Keeps the policy text so the test can check that the configuration crossed the channel
    // intact.
    std::expected<void, std::string> create_main_window(const handle::app_config::AppConfig& config) override {
        config_csp = std::string(config.content_security_policy);
        window = std::make_shared<Window>(*this);
        return {};
    }
    // Emits go into the same note list as the window's actions, so the test can check their order
    // against the requests around them.
    void emit(std::string_view name, const Json& payload) override {
        (void)note("emit " + std::string(name) + " " + common::json::dump_compact(payload));
    }
    // Stores the callbacks and announces that it is running. It then blocks until finish() sets a
    // code. After that it reports Exit and, if a restart was asked for, calls the host's restart
    // hook.
    int run(handle::ShellCallbacks given) override {
        callbacks = std::move(given);
        std::unique_lock lock(mutex);
        running = true;
        changed.notify_all();
        changed.wait(lock, [&] { return code.has_value(); });
        // The lock is released before the callbacks, because they can reach note() or finish(),
        // which take the same mutex.
        lock.unlock();
        if (callbacks.on_lifecycle) callbacks.on_lifecycle(handle::LifecycleEvent::Exit);
        if (restart && host.restart) host.restart();
        return *code;
    }
};

// Builds both sides. The server serves on its own thread, and the proxy is used from the test's
// thread.
struct Both {
    std::shared_ptr<ProxyShell> proxy;
    std::unique_ptr<WindowServer> server;
    RecordingShell shell;
    std::thread window_process;
    // Holds the value serve() returns once the window process's loop ends; -1 until then.
    int window_code = -1;

    Both() {
        auto sockets = platform::socket_pair::make();
        EXPECT_TRUE(sockets.has_value());
        ProxyOptions options;
        options.watch_signals = false;
        // The application's only page file is "/a.css"; every other path is missing.
        options.host.find_asset = [](std::string_view path) -> std::optional<handle::app_config::Asset> {
            if (path == "/a.css") return handle::app_config::Asset{"/a.css", "text/css", "p{}"};
            return std::nullopt;
        };
        server = std::make_unique<WindowServer>(std::move(sockets->second));
        // prepare must come before serve so that shell.host holds the hooks before run() can use
        // them.
        server->prepare(shell.host);
        window_process = std::thread([this] { window_code = server->serve(shell); });
        // Waits until the window process's run() is blocking with its callbacks stored, and only
        // then builds the proxy side.
        shell.wait_running();
        proxy = connect_window_shell(std::move(sockets->first), options);
    }
    // If a test has not joined the thread itself, finish() ends run() so that join() cannot block
    // forever.
    ~Both() {
        if (window_process.joinable()) {
            shell.finish(0, false);
            window_process.join();
        }
    }
};

// A real socket pair joins the two sides; only the GTK shell is replaced. A second
// create_main_window must fail: there is only one main window.
TEST(WindowServer, RequestsReachTheShellAndEventsTheApplication) {
    Both both;
    auto config = handle::app_config::build();
    ASSERT_TRUE(config.has_value());
    ASSERT_TRUE(both.proxy->create_main_window(*config).has_value());
    EXPECT_EQ(both.shell.config_csp, std::string(config->content_security_policy));
    EXPECT_FALSE(both.proxy->create_main_window(*config).has_value()) << "one window main";

    auto services = both.proxy->services();
    auto window = services.main_window;
    ASSERT_TRUE(window);
    // In the order asked, events included.
    EXPECT_TRUE(window->set_position(712, 52).has_value());
    // Sent between two window requests, it must be recorded between their notes. Its non-ASCII
    // text and the U+2028 line separator must survive the compact dump unchanged.
    both.proxy->emit("tray-state-changed", Json{{"text", "「終了」\u2028"}});
    EXPECT_TRUE(window->set_size(360, 530).has_value());
    EXPECT_TRUE(window->show().has_value());
    EXPECT_EQ(window->set_size(0, 10).error(), "the window's size must be positive");
    // Queries leave no note, so the list below holds only the four actions.
    EXPECT_EQ(window->outer_size().value(), (handle::PhysicalSize{360, 401}));
    EXPECT_EQ(window->scale_factor().value(), 2.0);
    EXPECT_EQ(window->is_visible().value(), true);
    EXPECT_EQ(window->primary_monitor().value(), std::optional<handle::Monitor>(handle::Monitor{0, 0, 2880, 1800, 2.0}));
    EXPECT_EQ(window->monitor_from_point(-1, -1).value(), std::optional<handle::Monitor>());
    {
        // The server thread writes the notes, so they are read under the shell's lock.
        const std::lock_guard lock(both.shell.mutex);
        EXPECT_EQ(both.shell.notes, (std::vector<std::string>{"position 712,52",
                                                              "emit tray-state-changed {\"text\":\"「終了」\u2028\"}",
                                                              "size 360x530", "show"}));
        // Cleared so that the final check sees only what follows.
        both.shell.notes.clear();
    }

    // The page's files come from the application, byte for byte, each fetched once.
    auto css = both.shell.host.find_asset("/a.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->bytes, "p{}");
    EXPECT_EQ(css->content_type, "text/css");
    // The second lookup gives back the same storage as the first, not a new copy of the bytes.
    EXPECT_EQ(both.shell.host.find_asset("/a.css")->bytes.data(), css->bytes.data());
    // A path the application lacks comes back empty on the window process's side.
    EXPECT_FALSE(both.shell.host.find_asset("/missing.js"));

    // The tray icon, its clicks, the window's close request and the page's
    // commands, while the application's loop runs.
    std::vector<std::string> seen;
    // Set by the click handler, so the test waits until the event has crossed to the application
    // before it goes on.
    std::promise<void> clicked;
    ASSERT_TRUE(services.tray
                    ->create(handle::TrayIconSpec{"main", "Halvix", std::string("\x89PNG\0", 5), true},
                             [&](const handle::TrayIconEvent& event) {
                                 seen.push_back("click " + std::to_string(static_cast<int>(event.rect.x)));
                                 clicked.set_value();
                             })
                    .has_value());
    EXPECT_TRUE(services.tray->exists("main"));
    EXPECT_FALSE(services.tray->exists("other"));
    // Set through the proxy. The test fires CloseRequested on the window process's side and
    // expects it to arrive here.
    window->on_event([&](handle::WindowEvent event) {
        seen.push_back(std::string(window_event_name(event)));
        return false;  // a close nothing prevents hides the window
    });
    handle::ShellCallbacks callbacks;
    // Unknown names return false. "echo" replies with its own arguments.
    callbacks.on_invoke = [&](std::string_view name, const Json& args, handle::PageReply reply) {
        if (name != "echo") return false;
        reply(OrderedJson(args));
        return true;
    };
    callbacks.on_lifecycle = [&](handle::LifecycleEvent event) { seen.push_back(std::string(lifecycle_name(event))); };
    // The proxy's run blocks until the loop ends, so it runs on another thread while the test
    // drives the window side.
    auto ran = std::async(std::launch::async, [&] { return both.proxy->run(std::move(callbacks)); });

    both.shell.tray->icons.at("main")(handle::TrayIconEvent{handle::TrayIconEvent::Kind::Click, handle::MouseButton::Left,
                                                    handle::MouseButtonState::Up, handle::PhysicalRect{10, 0, 22, 22}});
    // The wait is bounded, so a lost event fails the test instead of hanging it.
    ASSERT_EQ(clicked.get_future().wait_for(60s), std::future_status::ready);
    // The window process reports the close as handled, which keeps the window; the application did
    // not prevent it, so the window is hidden. That is the "hide" note checked at the end.
    EXPECT_TRUE(both.shell.window->handler(handle::WindowEvent::CloseRequested)) << "the window itself always stays";
    auto answer = [&](std::string_view name) {
        std::promise<std::expected<OrderedJson, std::string>> promise;
        auto future = promise.get_future();
        // The window side accepts every command, even "nope". Whether the application knows the
        // command shows up only in the reply.
        const bool taken = both.shell.callbacks.on_invoke(name, Json{{"text", "あ"}}, [&](auto result) { promise.set_value(result); });
        EXPECT_TRUE(taken) << "the application says whether it knows the command";
        return future.get();
    };
    EXPECT_EQ(answer("echo").value(), (OrderedJson{{"text", "あ"}}));
    // The application's on_invoke returned false for "nope", and the caller receives this error
    // text.
    EXPECT_EQ(answer("nope").error(), "command nope not found");

    // The page's restart (in the window process) ends the application's loop.
    both.shell.process->restart();
    EXPECT_EQ(ran.get(), 0);
    both.window_process.join();
    EXPECT_EQ(both.window_code, 0);
    // Click, close and exit arrive in the order they happened.
    EXPECT_EQ(seen, (std::vector<std::string>{"click 10", "CloseRequested", "Exit"}));
    const std::lock_guard lock(both.shell.mutex);
    // The only action left after the clear is the hide caused by the unprevented close.
    EXPECT_EQ(both.shell.notes, (std::vector<std::string>{"hide"}));
}

// The application ending its loop ends the window process's.
TEST(WindowServer, TheApplicationsExitEndsTheWindowProcess) {
    Both both;
    auto process = both.proxy->services().process;
    handle::ShellCallbacks callbacks;
    callbacks.setup = [&]() -> std::expected<void, std::string> {
        // Exits through the proxy's process control. The application's run returns 3, while the
        // window process's serve ends with 0.
        process->exit(3);
        return {};
    };
    EXPECT_EQ(both.proxy->run(std::move(callbacks)), 3);
    both.window_process.join();
    EXPECT_EQ(both.window_code, 0);
}

}  // namespace
}  // namespace halvix::application::desktop_shell::window_process
