/*
 * Implements the recording fakes. Most calls go first through RecordingService::record, which logs
 * a short text and returns any injected failure; only on success do they update the injected state
 * that the next getter reads. Handlers the application registers are stored and run when the test
 * calls deliver, click, open or launch. install hands the shared fakes to the AppHandle together
 * with an emit lambda that records page events.
 */
#include "support/fake_shell.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/try.hpp"

namespace halvix::test_support {

using application::handle::Monitor;
using application::handle::PhysicalRect;

// ---- FakeWindow --------------------------------------------------------------

std::expected<void, std::string> FakeWindow::set_size(double width, double height) {
    // fmt prints doubles in their shortest form, so set_size(360, 480) records "set_size 360 480"
    // and 360.5 records "set_size 360.5 480".
    return record("set_size", fmt::format("{} {}", width, height));
}

std::expected<void, std::string> FakeWindow::set_position(std::int32_t x, std::int32_t y) {
    // The position is kept only when the request does not fail, so a failed move leaves the
    // earlier value for the test to see.
    auto r = record("set_position", fmt::format("{} {}", x, y));
    if (r) position = std::pair{x, y};
    return r;
}

std::expected<application::handle::PhysicalSize, std::string> FakeWindow::outer_size() {
    HALVIX_TRY(record("outer_size"));
    return size;
}

std::expected<double, std::string> FakeWindow::scale_factor() {
    HALVIX_TRY(record("scale_factor"));
    return scale;
}

std::expected<bool, std::string> FakeWindow::is_visible() {
    HALVIX_TRY(record("is_visible"));
    return visible;
}

std::expected<std::optional<Monitor>, std::string> FakeWindow::monitor_from_point(double x, double y) {
    // The point is recorded before the lookup, so a failure injected for monitor_from_point wins
    // over any matching monitor.
    if (auto r = record("monitor_from_point", fmt::format("{} {}", x, y)); !r) return std::unexpected(r.error());
    for (const Monitor& m : monitors) {
        // Each monitor covers a half-open rectangle: for a monitor at x 0 with width 1440, x
        // 1439.5 is inside but 1440 is not and falls to a later monitor or to none.
        if (x >= m.x && x < m.x + static_cast<double>(m.width) && y >= m.y && y < m.y + static_cast<double>(m.height)) {
            return m;
        }
    }
    return std::nullopt;
}

std::expected<std::optional<Monitor>, std::string> FakeWindow::primary_monitor() {
    HALVIX_TRY(record("primary_monitor"));
    // An empty monitor list answers no monitor rather than an error.
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

std::expected<void, std::string> FakeWindow::set_skip_taskbar(bool skip) {
    auto r = record("set_skip_taskbar", skip ? "true" : "false");
    if (r) skip_taskbar = skip;
    return r;
}

void FakeWindow::on_event(EventHandler handler) {
    (void)record("on_event");
    handler_ = std::move(handler);
}

bool FakeWindow::deliver(application::handle::WindowEvent event) {
    const bool answer = handler_ ? handler_(event) : false;
    // Only a close request that the handler did not prevent hides the window; every other event
    // leaves visible unchanged.
    if (event == application::handle::WindowEvent::CloseRequested && !answer) visible = false;
    return answer;
}

// ---- FakeTray ----------------------------------------------------------------

std::expected<void, std::string> FakeTray::create(const application::handle::TrayIconSpec& spec, EventHandler handler) {
    // A failed create keeps any earlier icon spec and handler.
    auto r = record("create", spec.id);
    if (!r) return r;
    const std::lock_guard lock(mutex_);
    spec_ = spec;
    handler_ = std::move(handler);
    return {};
}

bool FakeTray::exists(std::string_view id) {
    const std::lock_guard lock(mutex_);
    return spec_ && spec_->id == id;
}

std::expected<std::optional<PhysicalRect>, std::string> FakeTray::rect(std::string_view id) {
    HALVIX_TRY(record("rect", std::string(id)));
    // An unknown id is an error even when icon_rect is set; a known id answers icon_rect, which
    // may be empty.
    if (!exists(id)) return std::unexpected(std::string("no tray icon ") + std::string(id));
    return icon_rect;
}

void FakeTray::deliver(const application::handle::TrayIconEvent& event) {
    // The handler is copied under the lock and called after the lock is released, so a handler
    // that calls create, exists or rect does not deadlock on the non-recursive mutex_.
    EventHandler handler;
    {
        const std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler(event);
}

void FakeTray::click(application::handle::MouseButton button, application::handle::MouseButtonState state, PhysicalRect at) {
    deliver(application::handle::TrayIconEvent{.kind = application::handle::TrayIconEvent::Kind::Click,
                                       .button = button,
                                       .state = state,
                                       .rect = at});
}

// ---- FakeDialogs, FakePanel, FakeLoginItem, FakeDeepLinks --------------------

void FakeDialogs::answer(bool confirm) {
    const std::lock_guard lock(mutex_);
    answers_.push_back(confirm);
}

bool FakeDialogs::show_message(const application::handle::MessageDialog& dialog) {
    const std::lock_guard lock(mutex_);
    shown_.push_back(dialog);
    // Answers are used first in, first out, and once they run out every dialog counts as declined;
    // each dialog is kept in shown_ either way.
    if (answers_.empty()) return false;
    const bool answer = answers_.front();
    answers_.pop_front();
    return answer;
}

std::vector<application::handle::MessageDialog> FakeDialogs::shown() const {
    const std::lock_guard lock(mutex_);
    return shown_;
}

std::expected<void, std::string> FakePanel::set_panel_height(double height) {
    return record("set_panel_height", fmt::format("{}", height));
}

std::expected<void, std::string> FakeLoginItem::enable() {
    auto r = record("enable");
    if (r) enabled = true;
    return r;
}

std::expected<void, std::string> FakeLoginItem::disable() {
    auto r = record("disable");
    if (r) enabled = false;
    return r;
}

std::expected<bool, std::string> FakeLoginItem::is_enabled() {
    HALVIX_TRY(record("is_enabled"));
    return enabled;
}

bool FakeDeepLinks::open(const std::vector<std::string>& urls) {
    if (!handler_) return false;
    handler_(common::json::dump_compact(common::json::Json(urls)));
    return true;
}

// ---- FakeUpdater, FakeOpener -------------------------------------------------

std::expected<std::optional<application::handle::UpdateInfo>, std::string> FakeUpdater::check(const Headers& headers) {
    std::string detail;
    // Headers become space-separated name=value pairs in iteration order, so two headers A and B
    // record "check A=1 B=2".
    for (const auto& [name, value] : headers) detail += (detail.empty() ? "" : " ") + name + "=" + value;
    HALVIX_TRY(record("check", detail));
    return offered;
}

std::expected<void, std::string> FakeUpdater::download(const application::handle::UpdateInfo& update,
                                                       DownloadHandler on_event) {
    // A failed download reports no events; otherwise a fixed three-byte download is played back
    // synchronously: Started with length 3, one Progress of 3 bytes, then Finished.
    if (auto r = record("download", update.version); !r) return r;
    if (on_event) {
        on_event({.kind = application::handle::DownloadEvent::Kind::Started, .content_length = 3});
        on_event({.kind = application::handle::DownloadEvent::Kind::Progress, .chunk_length = 3});
        on_event({.kind = application::handle::DownloadEvent::Kind::Finished});
    }
    return {};
}

std::expected<void, std::string> FakeUpdater::install(const application::handle::UpdateInfo& update,
                                                      const std::function<void()>& in_place) {
    HALVIX_TRY(record("install", update.version));
    if (in_place) in_place();
    return {};
}

std::expected<void, std::string> FakeOpener::open_file(const std::filesystem::path& file) const {
    return record("open_file", file.string());
}

std::expected<void, std::string> FakeOpener::open_url(std::string_view url) const {
    return record("open_url", std::string(url));
}

// ---- FakeAdminPrompt ---------------------------------------------------------

void FakeAdminPrompt::script(std::vector<Answer> answers) {
    const std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
}

std::expected<platform::admin_prompt::Outcome, std::string> FakeAdminPrompt::run(std::string_view shell_command,
                                                                                  std::string_view prompt) const {
    const std::lock_guard lock(mutex_);
    runs_.push_back(Run{std::string(shell_command), std::string(prompt)});
    Answer answer;
    // next_ keeps growing past the end but the index is capped, so the last answer repeats; with
    // no answers the default Answer gives exit code 0 and no error.
    if (!answers_.empty()) answer = answers_[std::min(next_++, answers_.size() - 1)];
    if (answer.error) return std::unexpected(*answer.error);
    return answer.outcome;
}

std::vector<FakeAdminPrompt::Run> FakeAdminPrompt::runs() const {
    const std::lock_guard lock(mutex_);
    return runs_;
}

// ---- FakeShell ---------------------------------------------------------------

FakeShell::FakeShell()
    : window(std::make_shared<FakeWindow>()),
      tray(std::make_shared<FakeTray>()),
      dialogs(std::make_shared<FakeDialogs>()),
      panel(std::make_shared<FakePanel>()),
      login_item(std::make_shared<FakeLoginItem>()),
      single_instance(std::make_shared<FakeSingleInstance>()),
      deep_links(std::make_shared<FakeDeepLinks>()),
      process(std::make_shared<FakeProcess>()),
      updater(std::make_shared<FakeUpdater>()),
      opener(std::make_shared<FakeOpener>()),
      admin_prompt(std::make_shared<FakeAdminPrompt>()),
      events_(std::make_shared<Events>()) {}

void FakeShell::install(application::handle::AppHandle& app) {
    // Each service gets a shared pointer, so the fakes live as long as the AppHandle does and the
    // test keeps reading the same objects.
    app.desktop.main_window = window;
    app.desktop.tray = tray;
    app.desktop.dialogs = dialogs;
    app.desktop.panel = panel;
    app.desktop.login_item = login_item;
    app.desktop.single_instance = single_instance;
    app.desktop.deep_links = deep_links;
    app.desktop.process = process;
    app.desktop.updater = updater;
    app.desktop.opener = opener;
    app.desktop.admin_prompt = admin_prompt;
    // The lambda captures events_ by shared pointer rather than this, so emit keeps working even
    // if the FakeShell is destroyed before the AppHandle.
    app.emit = [events = events_](std::string_view name, const common::json::Json& payload) {
        const std::lock_guard lock(events->mutex);
        events->list.push_back(PageEvent{std::string(name), payload});
    };
}

std::vector<PageEvent> FakeShell::events() const {
    const std::lock_guard lock(events_->mutex);
    return events_->list;
}

}  // namespace halvix::test_support
