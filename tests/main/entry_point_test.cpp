// The entry point's option table, the --server rules and the desktop
// application's start-up, run as the real executable copied into an
// application tree whose MCP runtime is a fake child recording its frame.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "support/idle_peers.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = halvix::platform::process;
using halvix::test_support::IdlePeers;
using halvix::test_support::ScopedTempDir;

// Stands in for the MCP runtime. It reads one line from standard input and writes it to
// FAKE_OUT/frame, so a test can see whether the proxy started a child and what frame it sent.
constexpr const char* kFakeChild = R"(#!/bin/sh
IFS= read -r frame
printf '%s\n' "$frame" > "$FAKE_OUT/frame"
exit 0
)";

// The copied executable has no window process executable beside it.
constexpr std::string_view kNoShell = "failed to build Halvix: the window process could not be started: ";

// Gives an empty string when the file is missing, as for a proxy case that started no child.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the executable into a tree with the fake runtime beside it and a sidecar script under
// Resources. No window process executable sits there, so the desktop path fails at once.
class EntryPoint : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    fs::path app = tmp / "Halvix";
    fs::path macos = app / "Contents" / "MacOS";
    fs::path out = tmp / "out";
    fs::path db_file = tmp / "db" / "desktop-v2.sqlite3";

    void SetUp() override {
        fs::create_directories(macos);
        fs::create_directories(out);
        fs::copy_file(HALVIX_EXECUTABLE, macos / "halvix");
        std::ofstream(macos / "halvix-node") << kFakeChild;
        // The fake runtime must be executable to be started as a child.
        fs::permissions(macos / "halvix-node", fs::perms(0755));
        fs::create_directories(app / "Contents" / "Resources" / "sidecar");
        std::ofstream(app / "Contents" / "Resources" / "sidecar" / "index.mjs") << "//\n";
    }

    // Every folder the executable writes to points into tmp, and FAKE_OUT tells the fake child
    // where to write.
    std::map<std::string, std::string> environment() {
        return {{"HOME", (tmp / "home").string()},
                {"XDG_STATE_HOME", (tmp / "state").string()},
                {"XDG_DATA_HOME", (tmp / "data").string()},
                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                {"TMPDIR", tmp.path().string()},
                {"HALVIX_DESKTOP_NEXT_DB", db_file.string()},
                {"FAKE_OUT", out.string()}};
    }

    // A failed spawn records a test failure and returns an empty RunResult, so the case loop still
    // runs the remaining cases.
    process::RunResult run(const std::vector<std::string>& args) {
        process::SpawnOptions options;
        options.executable = macos / "halvix";
        options.args = args;
        options.env_set = environment();
        auto result = process::run(options, std::chrono::seconds(120));
        EXPECT_TRUE(result.has_value());
        return result.value_or(process::RunResult{});
    }
};

// One row per rule of the table: the options in their order, whole matches
// only, the slug after the first "--server" that has one, and the desktop
// application when nothing matches.
TEST_F(EntryPoint, OptionTableAndServerSlug) {
    enum class Mode { Headers, Fixture, AiClientSmoke, MigrationSmoke, VaultSmoke, Proxy, Desktop };
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        // Only Proxy cases set this, and only the Proxy branch dereferences it.
        std::optional<bool> slug_selects_context7{};  // Proxy: whether the seeded server is in the frame
    };
    // Earlier options in the table win regardless of argument order. Only the first --server
    // counts: with nope then the seeded slug, nope is used, and with --server twice, the second
    // --server is taken as the slug. With no slug the seeded server stays in the frame, and
    // --server alone does not select the proxy.
    const std::vector<Case> cases{
        {{"--mcp-proxy", "--copilot-otlp-headers"}, Mode::Headers},
        {{"--copilot-otlp-headers", "--mcp-proxy"}, Mode::Headers},
        {{"--ai-client-config-smoke", "--e2e-fixture"}, Mode::Fixture},
        {{"--database-migration-smoke", "--ai-client-config-smoke"}, Mode::AiClientSmoke},
        {{"--credential-vault-smoke", "--database-migration-smoke"}, Mode::MigrationSmoke},
        {{"--mcp-proxy", "--credential-vault-smoke"}, Mode::VaultSmoke},
        {{"--mcp-proxy"}, Mode::Proxy, true},
        {{"--mcp-proxy", "--server", "context7"}, Mode::Proxy, true},
        {{"--mcp-proxy", "--server", "nope"}, Mode::Proxy, false},
        {{"--mcp-proxy", "--server"}, Mode::Proxy, true},
        {{"--mcp-proxy", "--server", "nope", "--server", "context7"}, Mode::Proxy, false},
        {{"--server", "nope", "--mcp-proxy"}, Mode::Proxy, false},
        {{"--mcp-proxy", "--server", "--server", "context7"}, Mode::Proxy, false},
        {{"--server", "context7"}, Mode::Desktop},
        {{"--mcp-proxy=1"}, Mode::Desktop},
        {{"--MCP-PROXY"}, Mode::Desktop},
        {{"--copilot-otlp"}, Mode::Desktop},
        {{}, Mode::Desktop},
    };
    for (const auto& c : cases) {
        const std::string what = testing::PrintToString(c.args);
        // Removes the previous case's frame, so the absence check below applies to this case only.
        fs::remove(out / "frame");
        const auto result = run(c.args);
        switch (c.mode) {
            case Mode::Headers:
                EXPECT_EQ(result.exit_code, 0) << what;
                EXPECT_EQ(result.stderr_text, "") << what;
                EXPECT_EQ(result.stdout_text.rfind("{", 0), 0u) << what;
                break;
            case Mode::Fixture:
                EXPECT_EQ(result.exit_code, 2) << what;
                EXPECT_EQ(result.stderr_text, "Desktop v2 E2E fixture requires the e2e-webdriver feature\n");
                break;
            case Mode::AiClientSmoke:
                EXPECT_NE(result.stdout_text.find("\"verifiedClients\":"), std::string::npos)
                    << what << result.stderr_text;
                break;
            case Mode::MigrationSmoke:
                EXPECT_EQ(result.stdout_text.rfind("{\"backupCreated\":true,", 0), 0u) << what << result.stderr_text;
                break;
            case Mode::VaultSmoke:
                EXPECT_TRUE(result.stdout_text.rfind("{\"backend\":", 0) == 0 ||
                            result.stderr_text.rfind("Desktop v2 credential vault smoke failed: ", 0) == 0)
                    << what << result.stdout_text << result.stderr_text;
                break;
            case Mode::Proxy: {
                EXPECT_EQ(result.exit_code, 0) << what << result.stderr_text;
                const std::string frame = read_file(out / "frame");
                EXPECT_EQ(frame.find("\"context7\"") != std::string::npos, *c.slug_selects_context7)
                    << what << frame;
                break;
            }
            case Mode::Desktop:
                // The desktop path fails because the window process cannot be started. It writes a
                // single error line starting with kNoShell, with status 101.
                EXPECT_EQ(result.exit_code, 101) << what;
                EXPECT_EQ(result.stderr_text.rfind(kNoShell, 0), 0u) << what << result.stderr_text;
                EXPECT_EQ(result.stderr_text.find('\n'), result.stderr_text.size() - 1) << what;
                EXPECT_EQ(result.stdout_text, "") << what;
                break;
        }
        // Only the proxy may start the fake child.
        if (c.mode != Mode::Proxy) {
            EXPECT_FALSE(fs::exists(out / "frame")) << what;
        }
        if (c.mode != Mode::Headers) {
            // find and rfind agree only when stdout holds at most one newline, including none.
            EXPECT_EQ(result.stdout_text.find('\n'), result.stdout_text.rfind('\n')) << what;
        }
    }
}

// Builds a version-1 database with the personal profile through the sqlite3 tool. The run still
// fails at the window process, but must leave the file unchanged and create no backup, log or
// application entry.
TEST_F(EntryPoint, PersonalDatabaseIsNotMigratedNorBackedUp) {
    fs::create_directories(db_file.parent_path());
    // A version-1 database: a normal start would back it up and migrate it.
    process::SpawnOptions sqlite;
    sqlite.executable = "/usr/bin/sqlite3";
    sqlite.args = {db_file.string(),
                   "CREATE TABLE app_setting (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
                   "INSERT INTO app_setting VALUES ('activeProfile','personal','t'); PRAGMA user_version=1;"};
    ASSERT_EQ(process::run(sqlite, std::chrono::seconds(30)).value().exit_code, 0);
    const std::string before = read_file(db_file);

    const auto result = run({});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.stderr_text.rfind(kNoShell, 0), 0u) << result.stderr_text;
    EXPECT_EQ(read_file(db_file), before);
    EXPECT_FALSE(fs::exists(db_file.parent_path() / "backups"));
    // The personal mode has no log and no application entry.
    EXPECT_FALSE(fs::exists(tmp / "state" / "cloud.halvix.desktop.v2" / "app.log"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "applications"));
}

// A folder at the database path cannot be opened, which ends start-up with 101 before any output.
TEST_F(EntryPoint, UnopenableDatabase) {
    fs::create_directories(db_file);
    const auto result = run({});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.stderr_text.rfind("failed to open Desktop v2 database: ", 0), 0u) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "");
}

// While another process holds the instance, a launch hands over its arguments
// and ends with 0 without building anything: also while 64 peers of the same
// user sit connected and silent (with all the time in the world) and after
// malformed frames were refused.
TEST_F(EntryPoint, SecondLaunchHandsOverAndEnds) {
    namespace si = halvix::platform::single_instance;
    const fs::path folder = tmp / "run" / "halvix";
    // The test itself holds the instance. The one-hour read timeout keeps the silent peers
    // connected for the whole test.
    auto claimed = si::claim(folder, {{"first"}, "/"}, {.read_timeout = std::chrono::hours(1)});
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    auto& listener = std::get<std::unique_ptr<si::Listener>>(*claimed);
    std::mutex mutex;
    std::vector<si::Launch> launches;
    // The handler runs off the test thread, so launches is guarded by the mutex.
    listener->set_handler([&](const si::Launch& launch) {
        const std::lock_guard lock(mutex);
        launches.push_back(launch);
    });

    // 64 connections that never send, to show that a waiting peer does not block the real launch.
    auto silent = IdlePeers::to_unix_socket(folder / si::kSocketFileName, 64);
    ASSERT_TRUE(silent.has_value()) << silent.error();
    // Three malformed frames follow: text that is no frame, an encoded frame with one byte
    // altered, and a frame missing its last byte.
    std::string oversized = si::encode({{"x"}, "/"});
    oversized[7] = '\x7f';
    std::string truncated = si::encode({{"halvix", "abc"}, "/"});
    truncated.pop_back();
    for (const std::string& frame : {std::string("nonsense"), oversized, truncated}) {
        auto peer = IdlePeers::to_unix_socket(folder / si::kSocketFileName, 1);
        ASSERT_TRUE(peer.has_value()) << peer.error();
        ASSERT_EQ(peer->send_to_each(frame, /*then_end=*/true), "");
        // Each bad frame's connection is closed by the listener without a receipt.
        ASSERT_TRUE(peer->wait_none_idle());
        EXPECT_EQ(peer->count(IdlePeers::Seen::Closed), 1u);  // refused without a receipt
    }

    const auto result = run({"halvix-v2://connect?organization=acme", "--hidden-startup"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "");
    // The receipt comes before the delivery.
    for (int i = 0; i < 1000; ++i) {
        {
            const std::lock_guard lock(mutex);
            if (!launches.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::lock_guard lock(mutex);
    ASSERT_EQ(launches.size(), 1u);
    // The handed-over arguments start with the path of the copied executable, followed by the
    // launch arguments in order.
    EXPECT_EQ(launches[0].args,
              (std::vector<std::string>{(macos / "halvix").string(), "halvix-v2://connect?organization=acme",
                                        "--hidden-startup"}));
    // The child inherits the test's working folder, which is passed along as cwd.
    EXPECT_EQ(launches[0].cwd, fs::current_path().string());
    // Served while every silent peer was still connected and waiting.
    EXPECT_EQ(silent->count(IdlePeers::Seen::Idle), 64u);
}

}  // namespace
