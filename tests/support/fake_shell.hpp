#pragma once
// A recording fake of the window shell: every service of DesktopServices, with
// what the application asked of it recorded in order, and what the shell would
// answer injected (monitors, visibility, sizes, the tray icon's rectangle,
// dialog answers, failures). Events to the page are recorded too.
//
//     test_support::FakeShell shell;
//     shell.install(app);                       // fills app.desktop and app.emit
//     shell.window->visible = true;
//     shell.tray->click(MouseButton::Left, MouseButtonState::Up, rect);
//     EXPECT_EQ(shell.window->requests(), (std::vector<std::string>{"hide"}));
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/handle/desktop_services.hpp"
#include "common/json.hpp"
#include "platform/admin_prompt.hpp"
#include "platform/opener.hpp"

namespace halvix::test_support {

// Each fake records its requests as short texts ("show", "set_size 360 480",
// "set_position 712 52") and fails a request whose name is in `failing`.
class RecordingService {
public:
    [[nodiscard]] std::vector<std::string> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear_requests() {
        const std::lock_guard lock(mutex_);
        requests_.clear();
    }
    // Makes every later request of this name fail with the text.
    void fail(const std::string& request, std::string text = "the shell refused") {
        const std::lock_guard lock(mutex_);
        failing_[request] = std::move(text);
    }

protected:
    // Records the request; its injected failure, if any.
    std::expected<void, std::string> record(const std::string& name, const std::string& detail = {}) const {
        const std::lock_guard lock(mutex_);
        requests_.push_back(detail.empty() ? name : name + " " + detail);
        if (auto it = failing_.find(name); it != failing_.end()) return std::unexpected(it->second);
        return {};
    }

    mutable std::mutex mutex_;

private:
    mutable std::vector<std::string> requests_;
    std::map<std::string, std::string> failing_;
};

class FakeWindow final : public application::handle::WindowService, public RecordingService {
public:
    explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

    // Injected state (set before the calls that read it).
    bool visible = false;
    application::handle::PhysicalSize size{720, 960};
    double scale = 2.0;
    std::vector<application::handle::Monitor> monitors;  // the first one is the primary
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    bool skip_taskbar = false;

    [[nodiscard]] std::string label() const override { return label_; }
    std::expected<void, std::string> show() override {
        auto r = record("show");
        if (r) visible = true;
        return r;
    }
    std::expected<void, std::string> hide() override {
        auto r = record("hide");
        if (r) visible = false;
        return r;
    }
    std::expected<void, std::string> set_focus() override { return record("set_focus"); }
    std::expected<void, std::string> center() override { return record("center"); }
    std::expected<void, std::string> set_size(double width, double height) override;
    std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) override;
    std::expected<application::handle::PhysicalSize, std::string> outer_size() override;
    std::expected<double, std::string> scale_factor() override;
    std::expected<bool, std::string> is_visible() override;
    std::expected<std::optional<application::handle::Monitor>, std::string> monitor_from_point(double x, double y) override;
    std::expected<std::optional<application::handle::Monitor>, std::string> primary_monitor() override;
    std::expected<void, std::string> set_skip_taskbar(bool skip) override;
    void on_event(EventHandler handler) override;

    // Delivers a window event as the shell would; the handler's answer (false
    // without a handler). A close that is not prevented hides the window here.
    bool deliver(application::handle::WindowEvent event);

private:
    std::string label_;
    EventHandler handler_;
};

class FakeTray final : public application::handle::TrayService, public RecordingService {
public:
    std::optional<application::handle::PhysicalRect> icon_rect;  // what rect() answers

    std::expected<void, std::string> create(const application::handle::TrayIconSpec& spec, EventHandler handler) override;
    [[nodiscard]] bool exists(std::string_view id) override;
    std::expected<std::optional<application::handle::PhysicalRect>, std::string> rect(std::string_view id) override;

    // Delivers an icon event as the shell would.
    void deliver(const application::handle::TrayIconEvent& event);
    void click(application::handle::MouseButton button, application::handle::MouseButtonState state, application::handle::PhysicalRect at);

    [[nodiscard]] std::optional<application::handle::TrayIconSpec> spec() const {
        const std::lock_guard lock(mutex_);
        return spec_;
    }

private:
    std::optional<application::handle::TrayIconSpec> spec_;
    EventHandler handler_;
};

class FakeDialogs final : public application::handle::DialogService {
public:
    // Answers in order; false when none is left.
    void answer(bool confirm);
    bool show_message(const application::handle::MessageDialog& dialog) override;
    [[nodiscard]] std::vector<application::handle::MessageDialog> shown() const;

private:
    mutable std::mutex mutex_;
    std::deque<bool> answers_;
    std::vector<application::handle::MessageDialog> shown_;
};

class FakePanel final : public application::handle::PanelService, public RecordingService {
public:
    void show_panel() override { (void)record("show_panel"); }
    void hide_panel() override { (void)record("hide_panel"); }
    std::expected<void, std::string> set_panel_height(double height) override;
};

class FakeLoginItem final : public application::handle::LoginItemService, public RecordingService {
public:
    bool enabled = false;
    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;
    std::expected<bool, std::string> is_enabled() override;
};

class FakeSingleInstance final : public application::handle::SingleInstanceService {
public:
    void on_second_launch(Handler handler) override { handler_ = std::move(handler); }
    // A second launch as the shell would deliver it; false without a handler.
    bool launch(const application::handle::SecondLaunch& launch) {
        if (!handler_) return false;
        handler_(launch);
        return true;
    }

private:
    Handler handler_;
};

class FakeDeepLinks final : public application::handle::DeepLinkService {
public:
    std::expected<std::optional<std::vector<std::string>>, std::string> started_with = std::nullopt;

    void on_open_url(OpenUrlHandler handler) override { handler_ = std::move(handler); }
    std::expected<std::optional<std::vector<std::string>>, std::string> current() override { return started_with; }
    // An open-URL event with these URLs; false without a handler.
    bool open(const std::vector<std::string>& urls);

private:
    OpenUrlHandler handler_;
};

class FakeProcess final : public application::handle::ProcessControl, public RecordingService {
public:
    void exit(int code) override { (void)record("exit", std::to_string(code)); }
    void restart() override { (void)record("restart"); }
};

class FakeUpdater final : public application::handle::UpdaterService, public RecordingService {
public:
    std::optional<application::handle::UpdateInfo> offered;

    std::expected<std::optional<application::handle::UpdateInfo>, std::string> check(const Headers& headers) override;
    std::expected<void, std::string> download(const application::handle::UpdateInfo& update, DownloadHandler on_event) override;
    std::expected<void, std::string> install(const application::handle::UpdateInfo& update,
                                             const std::function<void()>& in_place) override;
};

class FakeOpener final : public platform::opener::Opener, public RecordingService {
public:
    [[nodiscard]] std::expected<void, std::string> open_file(const std::filesystem::path& file) const override;
    [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) const override;
};

// The administrator password prompt, scripted: each run records the command and
// the prompt text and takes the next answer (the last one repeats; none: the
// user confirmed and the command succeeded). Nothing is run.
class FakeAdminPrompt final : public platform::admin_prompt::Runner {
public:
    struct Answer {
        platform::admin_prompt::Outcome outcome{0, "", ""};
        std::optional<std::string> error{};  // the prompt could not be shown
    };
    // What osascript reports for each way the prompt can end.
    static Answer confirmed() { return {}; }
    static Answer dismissed() { return {{1, "", "0:85: execution error: User canceled. (-128)\n"}}; }
    static Answer denied() { return {{1, "", "0:85: execution error: The administrator user name or password was incorrect. (-60005)\n"}}; }
    static Answer failed(std::string stderr_text) { return {{1, "", std::move(stderr_text)}}; }
    static Answer unavailable(std::string error) { return {{}, std::move(error)}; }

    void script(std::vector<Answer> answers);
    [[nodiscard]] std::expected<platform::admin_prompt::Outcome, std::string> run(
        std::string_view shell_command, std::string_view prompt) const override;

    struct Run {
        std::string command;
        std::string prompt;
    };
    [[nodiscard]] std::vector<Run> runs() const;

private:
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    mutable std::size_t next_ = 0;
    mutable std::vector<Run> runs_;
};

// A named event sent to the page.
struct PageEvent {
    std::string name;
    common::json::Json payload;
};

class FakeShell {
public:
    FakeShell();

    std::shared_ptr<FakeWindow> window;
    std::shared_ptr<FakeTray> tray;
    std::shared_ptr<FakeDialogs> dialogs;
    std::shared_ptr<FakePanel> panel;
    std::shared_ptr<FakeLoginItem> login_item;
    std::shared_ptr<FakeSingleInstance> single_instance;
    std::shared_ptr<FakeDeepLinks> deep_links;
    std::shared_ptr<FakeProcess> process;
    std::shared_ptr<FakeUpdater> updater;
    std::shared_ptr<FakeOpener> opener;
    std::shared_ptr<FakeAdminPrompt> admin_prompt;

    // Fills app.desktop with the fakes and app.emit with the event recorder.
    void install(application::handle::AppHandle& app);

    [[nodiscard]] std::vector<PageEvent> events() const;

private:
    struct Events {
        std::mutex mutex;
        std::vector<PageEvent> list;
    };
    std::shared_ptr<Events> events_;
};

}  // namespace halvix::test_support
