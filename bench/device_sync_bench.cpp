// One whole device sync (sync_now) against the fake manager over HTTPS on
// loopback, beside the bare HTTPS requests it cannot do without.
//
// Full sync: an unregistered device with the user's own settings for the three
// tools, so the run registers, gets its telemetry tokens, fetches the policy,
// writes all three settings files (backup, durable write, ownership records)
// and reports its status: four requests. Unchanged policy: the same sync again
// right after, so only the policy fetch and the status report go out and
// nothing is written. Each baseline sends the same requests (methods, paths,
// bodies) with the HTTP client alone: no DPoP proof, no database, no files.
// The cases alternate in one run; the ratios are the medians' quotients.
//
//   halvix_device_sync_bench [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/manager_sync/device_sync/sync_now.hpp"
#include "application/tool_config/apply.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"
#include "platform/http/client.hpp"
#include "platform/paths.hpp"
#include "support/fake_manager.hpp"
#include "bench_stats.hpp"
#include "support/policy_sample.hpp"

namespace {

namespace fs = std::filesystem;
namespace ds = halvix::application::manager_sync::device_sync;
namespace tc = halvix::application::tool_config;
namespace http = halvix::platform::http;
namespace store = halvix::infrastructure::sqlite::device_sync;
using halvix::common::json::Json;
using halvix::infrastructure::sqlite::Connection;
using halvix::infrastructure::sqlite::DesktopDatabase;
using halvix::test::Reply;

// Every route the fake manager answers sits under this prefix; route joins it to a path so the
// answers and the recorded targets match.
constexpr std::string_view kPrefix = "/api/desktop/v1";

// Prints the message and exits with status 1, so a failed setup or sync stops the benchmark
// instead of being timed.
[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

std::string route(std::string_view path) { return std::string(kPrefix) + std::string(path); }

// Creates the parent folders first and writes in binary mode, so the file holds exactly the given
// text.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using halvix::test_support::policy_json;

using halvix::bench::median;

using halvix::bench::millis_since;

}  // namespace

// Flags are read in pairs: an unknown flag is skipped, a trailing flag without a value is ignored,
// and --runs is raised to at least 4.
int main(int argc, char** argv) {
    int runs = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "--runs") runs = std::max(4, std::atoi(argv[i + 1]));
    }

    // The folder name carries the process id, so two runs at once do not share files; only a run
    // that gets to the end removes it.
    const fs::path root = fs::temp_directory_path() / ("halvix-device-sync-bench-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    // HOME and PATH then point inside this folder and two location variables are unset, so the
    // settings files are looked up under the home written below.
    fs::create_directories(root / "bin");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (root / "bin").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("GEMINI_CLI_SYSTEM_SETTINGS_PATH");
    // The system root is redirected for the rest of main, and the three system files get fixed
    // contents, so every run reads the same ones.
    halvix::platform::paths::ScopedSystemRoot system_root(root / "system");
    write_file(root / "system" / "etc" / "os-release", "VERSION_ID=\"12\"\n");
    write_file(root / "system" / "etc" / "machine-info", "PRETTY_HOSTNAME=\"Bench Machine\"\n");
    write_file(root / "system" / "etc" / "machine-id", "0123456789abcdef0123456789abcdef\n");
    // The user's own settings for the three tools; reset writes them back before each full sync,
    // so every full sync starts from the same files.
    const std::vector<std::pair<fs::path, std::string>> own_settings = {
        {home / ".claude" / "settings.json", "{\n  \"model\": \"opus\"\n}\n"},
        {home / ".codex" / "config.toml", "model = \"o3\"  # mine\n"},
        {home / ".gemini" / "settings.json", "{\n  \"theme\": \"dark\"\n}\n"},
    };
    for (const auto& [path, text] : own_settings) write_file(path, text);

    // An in-memory store is made the default credential store for the rest of main.
    halvix::infrastructure::credential_store::MemoryStore keychain;
    halvix::infrastructure::credential_store::ScopedDefaultStore keychain_scope(keychain);
    halvix::test::FakeManager manager;
    const auto trust = manager.trust();

    auto opened = DesktopDatabase::open_path(root / "db" / "desktop-v2.sqlite3");
    if (!opened) fail(opened.error());
    halvix::application::handle::AppHandle app;
    app.database = std::make_shared<DesktopDatabase>(std::move(*opened));
    app.auth = std::make_shared<halvix::application::sign_in::auth::AuthState>();
    halvix::application::sign_in::auth::StoredTokens session;
    session.access_token = "bench-access-token";
    session.refresh_token = "bench-refresh-token";
    // The access token stays valid for 24 hours from start-up, which covers the whole benchmark.
    session.expires_at = halvix::common::time::unix_seconds(halvix::common::time::now_utc()) + 24 * 3600;
    session.token_endpoint = manager.url("/token");
    session.client_id = "halvix-desktop";
    if (auto saved = halvix::application::sign_in::auth::save_tokens(*app.database, *app.auth, session, true); !saved) {
        fail(saved.error());
    }
    // Points the app at the fake manager and selects the organization profile.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{
             {"managerUrl", manager.url()},
             {"activeProfile", "organization"},
             {"organizationProfile",
              Json{{"managerUrl", manager.url()}, {"connectedAt", "2026-01-01T00:00:00Z"}}.dump()}}) {
        if (auto set = app.database->set_setting(key, value); !set) fail(set.error());
    }

    // The telemetry tokens in the canned answer expire 30 days ahead.
    const std::string expiry = halvix::common::time::format_rfc3339(halvix::common::time::now_utc() +
                                                                   std::chrono::hours(24 * 30));
    const auto token = [&](std::string_view source, std::string_view value) {
        return Json{{"source", source}, {"token", value}, {"expiresAt", expiry}};
    };
    // Canned answers for the four routes of a full sync; the device id returned by registration is
    // the one the token and status routes carry in their paths.
    manager.answer("POST", route("/devices"),
                   Reply::json(200, {{"deviceId", "dev-1"},
                                     {"organizationId", "org-1"},
                                     {"organizationName", "Acme"},
                                     {"ownerEmail", "owner@acme.example"}}));
    manager.answer("POST", route("/devices/dev-1/otlp-tokens"),
                   Reply::json(200, {{"endpoint", "https://otel.example.com"},
                                     {"tokens", Json::array({token("claude_code.otel", "ctok"),
                                                             token("codex.otel", "xtok"),
                                                             token("gemini_cli.otel", "gtok")})}}));
    manager.answer("GET", route("/policy"), Reply::json(200, policy_json()));
    manager.answer("PUT", route("/devices/dev-1/status"), Reply::json(200, Json::object()));

    // Detected after HOME was changed, so the paths lie under the temporary home.
    auto paths = tc::ToolPaths::detect();
    if (!paths) fail(paths.error());

    // Back to an unregistered device with the user's own settings (not timed).
    const auto reset = [&] {
        // The result of revert_all is ignored; clearing the registration, the tokens or the device
        // sync rows must succeed or the benchmark stops.
        app.database->with_connection([&](Connection& c) {
            (void)tc::revert_all(c, *paths);
            if (!store::forget_registration(c) || !store::delete_tokens(c) ||
                !c.execute("DELETE FROM desktop_device_sync")) {
                fail("reset");
            }
        });
        // Backups whose file name contains ".bak." are deleted, so they do not pile up over the
        // runs, and then the user's own text is written back.
        for (const auto& [path, text] : own_settings) {
            for (const auto& entry : fs::directory_iterator(path.parent_path())) {
                if (entry.path().filename().string().find(".bak.") != std::string::npos) fs::remove(entry.path());
            }
            write_file(path, text);
        }
    };
    // The recorded requests are cleared first, so request_count counts only this sync; the sync
    // must end Ready with exactly the expected number of requests.
    const auto sync = [&](std::size_t expected_requests) {
        manager.clear_requests();
        auto status = ds::sync_now(app);
        if (!status) fail(status.error());
        if (status->state != ds::SyncState::Ready) fail("the sync did not end ready: " + status->detail.value_or(""));
        if (manager.request_count() != expected_requests) fail("unexpected number of manager requests");
    };

    // The same requests with the HTTP client alone, bodies taken from a real sync.
    reset();
    // One untimed full sync, whose four recorded requests become the baseline's requests.
    sync(4);
    std::vector<http::Request> full_requests;
    for (const auto& recorded : manager.requests()) {
        http::Request r;
        // Any method other than GET or PUT is sent as POST.
        r.method = recorded.method == "GET" ? http::Method::Get
                   : recorded.method == "PUT" ? http::Method::Put
                                              : http::Method::Post;
        // Same target and bearer token as the sync; the body and its content type are set only
        // when the recorded request had a body.
        r.url = manager.url(recorded.target);
        r.header("Authorization", "Bearer bench-access-token");
        if (!recorded.body.empty()) {
            r.body = recorded.body;
            r.content_type = "application/json";
        }
        r.timeout = std::chrono::seconds(30);
        full_requests.push_back(std::move(r));
    }
    // Takes the third and fourth recorded requests, the policy fetch and the status report when
    // the requests were recorded in the order register, tokens, policy, report.
    const std::vector<http::Request> unchanged_requests = {full_requests[2], full_requests[3]};
    // Stops the benchmark on a transport error or on any status that is not a success.
    const auto send_all = [&](const std::vector<http::Request>& requests) {
        for (const auto& r : requests) {
            auto reply = http::send(r);
            if (!reply || !reply->is_success()) fail("baseline request failed");
        }
    };

    std::vector<double> full, full_base, unchanged, unchanged_base;
    // Each run resets untimed, then times a full sync and right after it a second sync that finds
    // the policy unchanged and sends only 2 requests, then the two baselines, so all four cases
    // share the same stretch of time.
    for (int run = 0; run < runs; ++run) {
        reset();
        auto start = std::chrono::steady_clock::now();
        sync(4);
        full.push_back(millis_since(start));

        start = std::chrono::steady_clock::now();
        sync(2);
        unchanged.push_back(millis_since(start));

        start = std::chrono::steady_clock::now();
        send_all(full_requests);
        full_base.push_back(millis_since(start));

        start = std::chrono::steady_clock::now();
        send_all(unchanged_requests);
        unchanged_base.push_back(millis_since(start));
    }
    // Removes the temporary folder; the fake manager and the scoped overrides end with main.
    fs::remove_all(root);

    std::printf("device sync (sync_now) against the fake manager over HTTPS on loopback, %d runs of each case\n", runs);
    std::printf("%-62s %10s\n", "case", "median ms");
    // Each case reports the median of its runs in milliseconds.
    std::printf("%-62s %10.3f\n", "full sync (register, tokens, policy, 3 files written, report)", median(full));
    std::printf("%-62s %10.3f\n", "  baseline: the same 4 HTTPS requests with the client alone", median(full_base));
    std::printf("%-62s %10.3f\n", "unchanged policy (policy, nothing written, report)", median(unchanged));
    std::printf("%-62s %10.3f\n", "  baseline: the same 2 HTTPS requests with the client alone", median(unchanged_base));
    // The quotients of the medians; for example a 12 ms full sync against a 4 ms baseline prints
    // 3.000.
    std::printf("ratio full sync / its requests: %.3f\n", median(full) / median(full_base));
    std::printf("ratio unchanged-policy sync / its requests: %.3f\n", median(unchanged) / median(unchanged_base));
    std::printf("ratio unchanged-policy sync / full sync: %.3f\n", median(unchanged) / median(full));
    return 0;
}
