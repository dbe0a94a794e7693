// A small program that starts the window process and drives it for the
// shell's tests, through the same proxy shell the application uses: requests
// come as JSON lines on standard input (one object each, {"op": ...}), and
// everything the shell does shows as JSON lines on standard output: the
// window process's id, results, the page's commands, window, tray and
// lifecycle events. The page's commands are answered from a table (a signed-in user
// with one tool), and tray_set_panel_height sizes the window as the panel
// does.
//
//   shell_harness --window PATH --data DIR [--probe] [--tray] [--fail-setup]
//                 [--exit-deadline MS] [--slow-exit MS] [--slow-wind-down MS]
//
// --probe serves a test page (probe.js) that reports what the content
// security policy let it do; --tray makes the tray icon "main" in the setup.
// --exit-deadline gives the shell the application's kind of deadline;
// --slow-exit makes the Exit event's work take that long (it says
// "exit_work_done" when it is through), --slow-wind-down the work that ends
// after the loop ("winding_down" at its start, "wound_down" at its end).
// As the application's main does, it blocks SIGTERM and SIGINT for its
// threads first, and reaps the children an earlier image left it (it says
// which it found: "inherited").
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application/handle/app_config/config.hpp"
#include "application/handle/app_handle.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/desktop_shell/window_process/proxy_shell.hpp"
#include "commands/updater.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "platform/inherited_children.hpp"
#include "platform/termination_signals.hpp"

namespace {

namespace app = halvix::application;
namespace json = halvix::common::json;
using json::Json;
using json::OrderedJson;

// Serializes every output line. Lines come from the main thread, the detached request reader,
// dialog threads, the delayed "later" reply and the shell's callbacks, so without it two lines
// could interleave on standard output.
std::mutex output_mutex;

void say(const Json& line) {
    // Builds the whole line, newline included, before taking the lock. The lock then covers only
    // the write and the flush, and each flush hands the line to a reader on the pipe at once.
    const std::string text = json::dump_compact(line) + "\n";
    const std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Icon bytes handed to the tray when --tray is given. The tray setup copies sizeof kTrayPng - 1
// bytes, which leaves out the literal's closing NUL and keeps the zero bytes inside it, since the
// length is given rather than found by scanning.
const char kTrayPng[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x16\x00\x00\x00\x16\x08\x06\x00\x00\x00\xc4\xb4\x6c\x3b\x00\x00\x00\x44\x49\x44\x41\x54\x78\xda\x63\x60\x18\xd6\x40\x2b\x7f\xfa\x7f\xaa\x19\x44\x08\xd3\xc4\x50\x92\x0d\x27\xc5\x50\xa2\x0d\x27\xc7\x50\x82\x86\x53\x62\x28\x5e\xc3\x47\x0d\xa6\x9a\xa1\x34\x35\x7c\x34\xf2\x68\x9b\x49\x06\xa6\xac\xa0\x69\xe9\x46\xd3\xf2\x98\xa6\x35\x08\x25\x00\x00\x84\xdb\x28\x92\x84\x01\x8d\x65\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// ---- The probe page ----

constexpr std::string_view kProbeHtml = R"(<!doctype html>
<html lang="ja"><head><meta charset="utf-8"><title>probe</title>
<script>window.inlineRan = true;</script>
<script type="module" src="/probe.js"></script>
</head><body><p>probe</p></body></html>
)";

// Runs as a module, which the probe page loads with type="module", so it can use top-level await.
// It gathers each check in order into one report, waits 300 ms so late policy violations still
// arrive, and sends the report back with duplicates removed and sorted through the "probe"
// command.
constexpr std::string_view kProbeJs = R"(import { bridge } from "/assets/bridge.js";
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
// Loads from other origins, once the page listens for what the policy refuses.
const foreignScript = document.createElement("script");
foreignScript.src = "http://127.0.0.1:9/foreign.js";
document.head.append(foreignScript);
const foreignImage = document.createElement("img");
foreignImage.src = "http://127.0.0.1:9/foreign.png";
document.body.append(foreignImage);
const raw = (message) => window.webkit.messageHandlers.halvix.postMessage(message).then((reply) => JSON.parse(reply));
const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));
bridge.listen("probe-navigate", (payload) => {
  if (payload.how === "window.open") window.open(payload.url, "_blank");
  else location.href = payload.url;
  setTimeout(() => bridge.invoke("still_here", { href: location.href }), 800);
});
bridge.listen("probe-echo", (payload) => bridge.invoke("event_seen", { payload }));
const stored = localStorage.getItem("probe-kept");
localStorage.setItem("probe-kept", "kept");
let evalRan = false;
try { eval("1"); evalRan = true; } catch { evalRan = false; }
let fetchRan = false;
try { await fetch("http://127.0.0.1:9/data"); fetchRan = true; } catch { fetchRan = false; }
const report = {
  origin: location.origin,
  inlineRan: window.inlineRan === true,
  evalRan,
  fetchRan,
  stored,
  version: await settle(bridge.appVersion()),
  processExit: await raw({ kind: "service", service: "process.exit", args: {} }),
  dialog: await raw({ kind: "service", service: "dialog.message", args: {} }),
  updaterCheck: await settle(bridge.checkForUpdate({})),
  unknown: await settle(bridge.invoke("no_such_command")),
  badMessage: await settle(window.webkit.messageHandlers.halvix.postMessage({ kind: "other" }).then((r) => JSON.parse(r))),
  echo: await settle(bridge.invoke("echo", { text: "こんにちは\u2028</script>" })),
  failing: await settle(bridge.invoke("failing")),
  later: await settle(bridge.invoke("later")),
};
await new Promise((resolve) => setTimeout(resolve, 300));
report.violations = [...new Set(violations)].sort();
await bridge.invoke("probe", report);
)";

// Serves only the probe's page, its script and the real bridge script, which comes from the
// application's own table. Any other path gets no asset.
std::optional<halvix::application::handle::app_config::Asset> probe_asset(std::string_view path) {
    if (path == "/" || path == "/index.html") return app::handle::app_config::Asset{"/index.html", "text/html; charset=utf-8", kProbeHtml};
    if (path == "/probe.js") return app::handle::app_config::Asset{"/probe.js", "text/javascript; charset=utf-8", kProbeJs};
    if (path == "/assets/bridge.js") return app::handle::app_config::find_asset(path);
    return std::nullopt;
}

// ---- The answers of the page's commands ----

OrderedJson answer_for(std::string_view command) {
    // Parsed once on first use; a function-local static is initialized only once even when several
    // threads call in.
    static const Json table = Json::parse(R"({
      "tray_get_launch_mode": {"mode": "tray"},
      "get_profile_state": {"activeProfile": "organization", "organizationProfile": {"organizationSlug": "acme"}},
      "auth_is_authenticated": true,
      "auth_get_profile": {"name": "山田 花子", "email": "hanako@example.com"},
      "desktop_session_get": {"user": {"id": "u1"}, "organization": {"name": "Acme 株式会社", "slug": "acme"}},
      "connection_target_status": {"canChangeTarget": false, "rememberedTarget": null},
      "get_metadata": {"version": "0.4.21", "autoUpdate": false},
      "tray_get_status": {"tools": [
          {"id": "claude-code", "label": "Claude Code", "report": {"state": "configured"}},
          {"id": "codex", "label": "Codex", "report": {"state": "userEdited", "detail": "otel.exporter"}}],
        "userCanQuit": true, "deviceLabel": "Mac",
        "sync": {"state": "ready", "detail": null, "organizationName": "Acme"}}
    })");
    const auto found = table.find(std::string(command));
    // Copies the entry into an ordered value by dumping and reparsing it. A command missing from
    // the table is answered with null rather than an error.
    return found != table.end() ? OrderedJson::parse(found->dump()) : OrderedJson(nullptr);
}

// A missing key or a non-string value gives an empty string. A request with no "op" therefore
// falls through to "unknown op ".
std::string arg_text(const Json& request, const char* key) {
    const auto found = request.find(key);
    return found != request.end() && found->is_string() ? found->get<std::string>() : std::string();
}
// A missing or non-numeric value gives 0.0. For example, {"op":"size"} with no width or height
// asks for a 0 by 0 size.
double arg_number(const Json& request, const char* key) {
    const auto found = request.find(key);
    return found != request.end() && found->is_number() ? found->get<double>() : 0.0;
}

// The final "?" covers a value outside the listed enumerators, which the switch does not return
// for.
const char* event_name(app::handle::WindowEvent event) {
    switch (event) {
        case app::handle::WindowEvent::CloseRequested: return "CloseRequested";
        case app::handle::WindowEvent::FocusLost: return "FocusLost";
        case app::handle::WindowEvent::Focused: return "Focused";
        case app::handle::WindowEvent::Other: return "Other";
    }
    return "?";
}

// As with event_name, "?" is the answer for a value that matches no enumerator.
const char* lifecycle_name(app::handle::LifecycleEvent event) {
    switch (event) {
        case app::handle::LifecycleEvent::Exit: return "Exit";
        case app::handle::LifecycleEvent::Resumed: return "Resumed";
        case app::handle::LifecycleEvent::Reopen: return "Reopen";
        case app::handle::LifecycleEvent::Other: return "Other";
    }
    return "?";
}

// No monitor becomes JSON null, which is not an error.
Json monitor_json(const std::optional<app::handle::Monitor>& monitor) {
    if (!monitor) return nullptr;
    return Json{{"x", monitor->x}, {"y", monitor->y}, {"width", monitor->width}, {"height", monitor->height},
                {"scale", monitor->scale_factor}};
}

// A failure yields only the error text and ignores value. Callers therefore build the value only
// when the result holds and pass null otherwise.
template <typename T>
Json outcome(const std::expected<T, std::string>& result, Json value) {
    if (!result) return Json{{"error", result.error()}};
    return Json{{"value", std::move(value)}};
}

// One request of standard input.
void handle(const Json& request, app::handle::WindowShell& shell, const app::handle::DesktopServices& services) {
    // Every branch below sets result, and the kind and op are added at the end, so each request
    // gets exactly one "result" line, failures included.
    const std::string op = arg_text(request, "op");
    const auto& window = services.main_window;
    Json result;
    if (op == "show") {
        auto r = window->show();
        result = outcome(r, nullptr);
    } else if (op == "hide") {
        result = outcome(window->hide(), nullptr);
    } else if (op == "focus") {
        result = outcome(window->set_focus(), nullptr);
    } else if (op == "center") {
        result = outcome(window->center(), nullptr);
    } else if (op == "visible") {
        auto r = window->is_visible();
        // The result is dereferenced only when it holds a value; on failure outcome reports the
        // error instead.
        result = outcome(r, r ? Json(*r) : Json());
    } else if (op == "outer_size") {
        auto r = window->outer_size();
        result = outcome(r, r ? Json{{"width", r->width}, {"height", r->height}} : Json());
    } else if (op == "scale") {
        auto r = window->scale_factor();
        result = outcome(r, r ? Json(*r) : Json());
    } else if (op == "size") {
        result = outcome(window->set_size(arg_number(request, "width"), arg_number(request, "height")), nullptr);
    } else if (op == "position") {
        // The numbers are cast to 32-bit integers, which truncates toward zero, so an x of 10.7
        // becomes 10.
        result = outcome(window->set_position(static_cast<std::int32_t>(arg_number(request, "x")),
                                              static_cast<std::int32_t>(arg_number(request, "y"))),
                         nullptr);
    } else if (op == "primary_monitor") {
        auto r = window->primary_monitor();
        result = outcome(r, r ? monitor_json(*r) : Json());
    } else if (op == "monitor_from_point") {
        auto r = window->monitor_from_point(arg_number(request, "x"), arg_number(request, "y"));
        result = outcome(r, r ? monitor_json(*r) : Json());
    } else if (op == "skip_taskbar") {
        // The default of true applies when "skip" is absent.
        result = outcome(window->set_skip_taskbar(request.value("skip", true)), nullptr);
    } else if (op == "emit") {
        // emit has no result to check, so it always reports a null value; a missing payload is
        // sent as null.
        shell.emit(arg_text(request, "name"), request.value("payload", Json()));
        result = Json{{"value", nullptr}};
    } else if (op == "tray_rect") {
        auto r = services.tray->rect(arg_text(request, "id"));
        Json value;
        // The call can succeed without a rect, and then the value stays null. Only a failed call
        // reports an error.
        if (r && *r) value = Json{{"x", (*r)->x}, {"y", (*r)->y}, {"width", (*r)->width}, {"height", (*r)->height}};
        result = outcome(r, value);
    } else if (op == "dialog") {
        // The dialog waits for its answer on a thread of its own, as a pool thread would.
        app::handle::MessageDialog dialog{arg_text(request, "title"), arg_text(request, "message"), app::handle::DialogKind::Warning,
                                  arg_text(request, "confirm"), arg_text(request, "cancel")};
        // dialog and services are copied into the thread because it outlives this call. The
        // "dialog" line with the answer comes later than this request's "result" line.
        std::thread([dialog, services] {
            const bool confirmed = services.dialogs->show_message(dialog);
            say(Json{{"kind", "dialog"}, {"confirmed", confirmed}});
        }).detach();
        result = Json{{"value", nullptr}};
    } else if (op == "exit") {
        // The result line is said after the exit request is made.
        services.process->exit(static_cast<int>(arg_number(request, "code")));
        result = Json{{"value", nullptr}};
    } else if (op == "restart") {
        services.process->restart();
        result = Json{{"value", nullptr}};
    } else {
        result = Json{{"error", "unknown op " + op}};
    }
    result["kind"] = "result";
    result["op"] = op;
    say(result);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread is started. POSIX threads inherit the creating thread's signal
    // mask, so the reader, dialog and reply threads all keep SIGTERM and SIGINT blocked.
    halvix::platform::termination_signals::block_for_process();
    // Kept for the whole of main; its found children are reported first, before any other line.
    const halvix::platform::inherited_children::Reaper inherited;
    say(Json{{"kind", "inherited"}, {"pids", inherited.found()}});

    std::string window_executable;
    std::string data;
    bool probe = false;
    bool tray = false;
    bool fail_setup = false;
    std::optional<std::chrono::milliseconds> exit_deadline;
    std::chrono::milliseconds slow_exit{0};
    std::chrono::milliseconds slow_wind_down{0};
    // A flag that lacks its value and any unknown argument are skipped without a word. A
    // non-numeric millisecond value makes std::stoll throw. The whole list is also passed on to
    // the window process's host arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--window" && i + 1 < args.size()) window_executable = args[++i];
        else if (args[i] == "--data" && i + 1 < args.size()) data = args[++i];
        else if (args[i] == "--probe") probe = true;
        else if (args[i] == "--tray") tray = true;
        else if (args[i] == "--fail-setup") fail_setup = true;
        else if (args[i] == "--exit-deadline" && i + 1 < args.size()) exit_deadline = std::chrono::milliseconds(std::stoll(args[++i]));
        else if (args[i] == "--slow-exit" && i + 1 < args.size()) slow_exit = std::chrono::milliseconds(std::stoll(args[++i]));
        else if (args[i] == "--slow-wind-down" && i + 1 < args.size()) slow_wind_down = std::chrono::milliseconds(std::stoll(args[++i]));
    }
    // Every failure before the loop is reported as an "error" line and exit code 3.
    auto config = app::handle::app_config::build();
    if (!config) {
        say(Json{{"kind", "error"}, {"text", config.error()}});
        return 3;
    }
    app::desktop_shell::window_process::ProxyOptions options;
    // --probe swaps the whole asset lookup, so the page served is the probe page and not the
    // application's.
    options.host.find_asset = probe ? &probe_asset : &app::handle::app_config::find_asset;
    options.host.web_data_dir = data;
    options.host.args = args;
    options.window_executable = window_executable;
    options.exit_deadline = exit_deadline;
    auto loaded = app::desktop_shell::window_process::start_window_process(options);
    if (!loaded) {
        say(Json{{"kind", "error"}, {"text", loaded.error()}});
        return 3;
    }
    // Reports 0 when the shell gives no pid.
    say(Json{{"kind", "window_process"}, {"pid", (*loaded)->window_pid().value_or(0)}});
    // A reference into loaded, which lives until main returns. The reader thread and the callbacks
    // rely on that, because run blocks below.
    app::handle::WindowShell& shell = **loaded;
    if (auto created = shell.create_main_window(*config); !created) {
        say(Json{{"kind", "error"}, {"text", created.error()}});
        return 3;
    }
    const app::handle::DesktopServices services = shell.services();
    // Every window event is reported; the handler returns true only for CloseRequested.
    services.main_window->on_event([](app::handle::WindowEvent event) {
        say(Json{{"kind", "window"}, {"event", event_name(event)}});
        return event == app::handle::WindowEvent::CloseRequested;
    });

    // Detached, capturing the shell by reference, which holds because main stays in run. At end of
    // input the loop ends and the thread exits, while the shell keeps running. A line that is not
    // a JSON object gets a result with no op.
    std::thread([&shell, services] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto request = json::parse(line);
            if (!request || !request->is_object()) {
                say(Json{{"kind", "result"}, {"error", "not a JSON object"}});
                continue;
            }
            handle(*request, shell, services);
        }
    }).detach();

    app::handle::ShellCallbacks callbacks;
    // Captures main's locals by reference, which run outlives. The info dialog is shown before the
    // --fail-setup check, so even a failing setup shows it. The "setup" line comes only after the
    // tray, if any, is made.
    callbacks.setup = [&]() -> std::expected<void, std::string> {
        const bool main_thread = services.dialogs->show_message(app::handle::MessageDialog{"t", "m", app::handle::DialogKind::Info, "OK", ""});
        if (fail_setup) return std::unexpected(std::string("the harness was told to fail"));
        if (tray) {
            app::handle::TrayIconSpec spec{"main", "Halvix", std::string(kTrayPng, sizeof kTrayPng - 1), true};
            auto made = services.tray->create(spec, [](const app::handle::TrayIconEvent& event) {
                say(Json{{"kind", "tray"},
                         {"event", static_cast<int>(event.kind)},
                         {"button", static_cast<int>(event.button)},
                         {"state", static_cast<int>(event.state)},
                         {"rect", {event.rect.x, event.rect.y, event.rect.width, event.rect.height}}});
            });
            HALVIX_TRY(made);
        }
        say(Json{{"kind", "setup"}, {"dialog_on_main_thread", main_thread}});
        return {};
    };
    // Only the Exit event with a nonzero --slow-exit sleeps, inside the callback itself. A test
    // can set that delay against --exit-deadline and see whether "exit_work_done" arrives.
    callbacks.on_lifecycle = [slow_exit](app::handle::LifecycleEvent event) {
        say(Json{{"kind", "lifecycle"}, {"event", lifecycle_name(event)}});
        if (event != app::handle::LifecycleEvent::Exit || slow_exit.count() == 0) return;
        std::this_thread::sleep_for(slow_exit);
        say(Json{{"kind", "exit_work_done"}});
    };
    // With a zero delay it says nothing at all, so the "winding_down" line appears only when
    // --slow-wind-down is given.
    callbacks.wind_down = [slow_wind_down] {
        if (slow_wind_down.count() == 0) return;
        say(Json{{"kind", "winding_down"}});
        std::this_thread::sleep_for(slow_wind_down);
        say(Json{{"kind", "wound_down"}});
    };
    // The page's updater calls go to the application's handler, as start-up
    // routes them; this harness is a build without a signing key.
    app::handle::AppHandle updater_app;
    // The handler gets the application handle with its task pool already set.
    updater_app.tasks = std::make_shared<app::handle::BackgroundTasks>();
    callbacks.on_service = halvix::commands::updater::service_handler(updater_app);
    // Every command is reported first, with its arguments, before it is answered.
    callbacks.on_invoke = [services](std::string_view command, const Json& invoke_args, app::handle::PageReply reply) {
        say(Json{{"kind", "invoke"}, {"command", command}, {"args", invoke_args}});
        if (command == "tray_set_panel_height") {
            // The height from the page is kept between 120 and 720 while the width stays 360. A
            // height of 50 becomes 120, 900 becomes 720, and a missing height reads as 0 and
            // becomes 120.
            const double height = std::clamp(invoke_args.value("height", 0.0), 120.0, 720.0);
            auto sized = services.main_window->set_size(360, height);
            // A failed resize goes back to the page as the command's error.
            reply(sized ? std::expected<OrderedJson, std::string>(OrderedJson(nullptr))
                        : std::unexpected(sized.error()));
            return true;
        }
        if (command == "tray_hide_panel") {
            (void)services.main_window->hide();
            reply(OrderedJson(nullptr));
            return true;
        }
        if (command == "echo") {
            // Sends the arguments back unchanged, as an ordered value.
            reply(OrderedJson::parse(invoke_args.dump()));
            return true;
        }
        if (command == "failing") {
            reply(std::unexpected(std::string("組織の設定で、Halvix を終了できません")));
            return true;
        }
        if (command == "later") {
            // Answered from another thread, as an asynchronous command is.
            std::thread([reply] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply(OrderedJson("from a task"));
            }).detach();
            return true;
        }
        // Returning false leaves the command unanswered here: both the explicit unknown name and
        // any dotted name, such as a service name.
        if (command == "no_such_command" || command.find('.') != std::string_view::npos) return false;
        reply(answer_for(command));
        return true;
    };
    // Blocks for the life of the shell; the callbacks are moved in, and its code is reported and
    // becomes the process's exit code.
    const int code = shell.run(std::move(callbacks));
    say(Json{{"kind", "exited"}, {"code", code}});
    return code;
}
