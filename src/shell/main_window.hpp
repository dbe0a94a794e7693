#pragma once
// The window "main": a GTK window holding the web view that shows the page
// from the embedded assets, under the content security policy, with the
// page's command channel and events. Main thread only.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "application/handle/app_config/config.hpp"
#include "application/handle/desktop_services.hpp"
#include "application/handle/window_shell.hpp"
#include "common/json.hpp"

namespace halvix::shell {

class Core;

// The monitor that contains the point (physical pixels), and the primary one.
std::optional<application::handle::Monitor> monitor_at(double x, double y);
std::optional<application::handle::Monitor> primary_monitor();
// The display's scale factor (GTK 3 scales every monitor alike on X11).
double display_scale();

class PanelWindow {
public:
    static std::expected<std::unique_ptr<PanelWindow>, std::string> create(Core& core,
                                                                         const application::handle::app_config::AppConfig& config);
    ~PanelWindow();
    PanelWindow(const PanelWindow&) = delete;
    PanelWindow& operator=(const PanelWindow&) = delete;

    [[nodiscard]] std::string label() const { return label_; }
    void show();
    void hide();
    void set_focus();
    void center();
    void set_size(double width, double height);
    void apply_size();
    void set_position(std::int32_t x, std::int32_t y);
    [[nodiscard]] application::handle::PhysicalSize outer_size() const;
    [[nodiscard]] double scale_factor() const;
    [[nodiscard]] bool is_visible() const;
    void set_skip_taskbar(bool skip);
    void set_handler(application::handle::WindowService::EventHandler handler) { handler_ = std::move(handler); }

    // Dispatches the event into the page; dropped when the page is not the application's.
    void emit(std::string_view name, const common::json::Json& payload);

    // Signal handlers (GTK and WebKit call them through C trampolines).
    bool on_window_event(application::handle::WindowEvent event);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void on_scheme_request(WebKitURISchemeRequest* request);
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_web_process_terminated();

private:
    PanelWindow(Core& core, const application::handle::app_config::AppConfig& config);
    // Sends the reply text to the page (any thread; queued to the main loop).
    static void answer(const std::shared_ptr<Core>& core, WebKitScriptMessageReply* reply, JSCContext* context,
                       std::string text);
    void handle_service(const std::string& name, const common::json::Json& args, application::handle::PageReply reply);

    Core& core_;
    std::string label_;
    std::string csp_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    double width_ = 0;         // logical points
    double height_ = 0;
    bool report_first_screen_ = false;  // kReportFirstScreenVariable is set
    bool fixed_size_ = true;
    guint resize_source_ = 0;  // the idle source that applies the size asked for  // not resizable by the user: the size hints hold it
    application::handle::WindowService::EventHandler handler_;
};

}  // namespace halvix::shell
