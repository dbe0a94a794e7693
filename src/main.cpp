// Entry point of the Halvix desktop companion.
//
// The command line is looked at first: the options below are tested in this
// order, each against every argument (the program name included), and the first
// one present runs its mode and ends the process. Without one, the desktop
// application starts.
#include <array>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <exception>
#include <memory>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "application/desktop_runtime/ai_client_config_smoke.hpp"
#include "application/desktop_runtime/credential_vault_smoke.hpp"
#include "application/desktop_runtime/database_migration_smoke.hpp"
#include "application/desktop_runtime/mcp_proxy.hpp"
#include "application/tool_config/copilot.hpp"
#include "application/desktop_shell/window_process/proxy_shell.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "infrastructure/logging.hpp"
#include "lib/startup.hpp"
#include "lib/startup_hooks.hpp"
#include "platform/libraries.hpp"
#include "platform/memory.hpp"
#include "platform/inherited_children.hpp"
#include "platform/process.hpp"
#include "platform/termination_signals.hpp"

namespace {

enum class Mode {
    CopilotOtlpHeaders,
    E2eFixture,
    AiClientConfigSmoke,
    DatabaseMigrationSmoke,
    CredentialVaultSmoke,
    McpProxy,
    DesktopApplication,
};

struct Option {
    std::string_view flag;
    Mode mode;
};

constexpr std::array<Option, 6> kOptions{{
    {"--copilot-otlp-headers", Mode::CopilotOtlpHeaders},
    {"--e2e-fixture", Mode::E2eFixture},
    {"--ai-client-config-smoke", Mode::AiClientConfigSmoke},
    {"--database-migration-smoke", Mode::DatabaseMigrationSmoke},
    {"--credential-vault-smoke", Mode::CredentialVaultSmoke},
    {"--mcp-proxy", Mode::McpProxy},
}};

// Whole, case-sensitive matches only: "--mcp-proxy=x" or "--MCP-PROXY" match nothing.
Mode select_mode(const std::vector<std::string_view>& args) {
    for (const Option& option : kOptions) {
        for (std::string_view arg : args) {
            if (arg == option.flag) return option.mode;
        }
    }
    return Mode::DesktopApplication;
}

using SelfTestResult = std::expected<halvix::common::json::Json, std::string>;

// Prints a self-test's report as one compact JSON line (exit 0) or its failure line (exit 1).
template <typename F>
int run_self_test(F&& self_test, std::string_view failure_prefix) {
    SelfTestResult result;
    try {
        result = self_test();
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
        fmt::print(stderr, "{}: {}\n", failure_prefix, result.error());
        std::fflush(stderr);
        return 1;
    }
    const std::string line = halvix::common::json::dump_compact(*result) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// The slug of the stdio launcher: the argument right after the first "--server"
// that has one after it, taken unchanged (even when it begins with "--").
std::optional<std::string_view> server_slug(const std::vector<std::string_view>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--server") return args[i + 1];
    }
    return std::nullopt;
}

int run_mcp_proxy(const std::vector<std::string_view>& args) {
    std::expected<std::int32_t, std::string> result;
    try {
        result = halvix::application::desktop_runtime::run_mcp_proxy_mode(server_slug(args));
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
        fmt::print(stderr, "Desktop v2 MCP launcher failed: {}\n", result.error());
        std::fflush(stderr);
        return 1;
    }
    return *result;
}

// The window shell of the desktop application: the GTK shell runs in a window
// process of its own, started from beside the executable; this process never
// maps GTK.
halvix::lib::startup::ShellFactory window_shell_factory(std::vector<std::string> restart_args) {
    return [restart_args = std::move(restart_args)](const halvix::application::handle::app_config::AppConfig&)
               -> std::expected<std::shared_ptr<halvix::application::handle::WindowShell>, std::string> {
        namespace window_process = halvix::application::desktop_shell::window_process;
        window_process::ProxyOptions options;
        options.host.args = restart_args;
        // SIGTERM ends the application within this, whatever its work is waiting for.
        options.exit_deadline = window_process::kExitDeadline;
        options.log = [](std::string_view message, const halvix::common::json::Json& fields) {
            fmt::print(stderr, "{}: {}\n", message, halvix::common::json::dump_compact(fields));
            std::fflush(stderr);
            auto folder = halvix::infrastructure::logging::default_log_directory();
            if (!folder) return;
            auto log = halvix::infrastructure::logging::LogState::create(*folder);
            if (log) halvix::infrastructure::logging::push(*log, halvix::infrastructure::logging::Level::Error, message, fields);
        };
        auto shell = window_process::start_window_process(std::move(options));
        HALVIX_TRY(shell);
        return std::shared_ptr<halvix::application::handle::WindowShell>(std::move(*shell));
    };
}

}  // namespace

// GitHub Copilot runs the executable with --copilot-otlp-headers for the headers
// of its telemetry export; nothing else happens in that mode.
void print_copilot_otlp_headers() { halvix::application::tool_config::copilot::print_headers_output(); }

int main(int argc, char** argv) {
    halvix::platform::process::ignore_sigpipe();
    std::vector<std::string_view> args(argv, argv + argc);

    switch (select_mode(args)) {
        case Mode::CopilotOtlpHeaders:
            print_copilot_otlp_headers();
            return 0;
        case Mode::E2eFixture:
            fmt::print(stderr, "Desktop v2 E2E fixture requires the e2e-webdriver feature\n");
            return 2;
        case Mode::AiClientConfigSmoke:
            return run_self_test(halvix::application::desktop_runtime::run_ai_client_config_smoke,
                                 "Desktop v2 AI client config smoke failed");
        case Mode::DatabaseMigrationSmoke:
            return run_self_test(halvix::application::desktop_runtime::run_database_migration_smoke,
                                 "Desktop v2 database migration smoke failed");
        case Mode::CredentialVaultSmoke:
            return run_self_test(halvix::application::desktop_runtime::run_credential_vault_smoke,
                                 "Desktop v2 credential vault smoke failed");
        case Mode::McpProxy:
            return run_mcp_proxy(args);
        case Mode::DesktopApplication:
            break;
    }

    // SIGTERM and SIGINT wait for the application's own handling in every
    // thread it will start (one the image before this one received in a
    // restart's last step included): before any other thread.
    halvix::platform::termination_signals::block_for_process();
    // The shared libraries whose global set-up (GLib's types, libcurl's init)
    // its threads share, set up before any other thread starts; one that does
    // not load is reported by the feature that needs it.
    (void)halvix::platform::libraries::set_up();
    // What that image left running is reaped as it ends, by its id alone.
    const halvix::platform::inherited_children::Reaper inherited;

    // The application runs a few dozen threads, mostly waiting: two arenas
    // keep the memory each would hold on to apart from the rest.
    halvix::platform::memory::limit_arenas(2);
    // --hidden-startup and --autostart-smoke are read by start-up.
    auto env = halvix::lib::startup::linux_environment(
        std::vector<std::string>(argv, argv + argc),
        window_shell_factory(std::vector<std::string>(argv + 1, argv + argc)));
    halvix::lib::startup::use_application_background(env);
    return halvix::lib::startup::run(std::move(env));
}
