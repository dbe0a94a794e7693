// Policy application for Claude Code, Codex and Gemini CLI, beside the durable
// file work it cannot do without.
//
// Writing run: the policy's endpoint alternates between two values, so every run
// rewrites all three settings files (backup, private temporary file, fsync,
// rename, folder fsync) and saves the ownership records. Its baseline does the
// same file work on the same bytes with plain system calls and nothing else: a
// backup copy, a temporary file written and synced, the rename and the folder
// sync, per tool. No-op run: the same policy again, so nothing is rewritten; its baseline
// reads the three files. Both pairs alternate in one run; the ratios are the
// medians' quotients.
//
//   halvix_policy_apply_bench [--runs N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "application/tool_config/apply.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/paths.hpp"
#include "bench_stats.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = halvix::application::tool_config;
using halvix::common::json::Json;
using halvix::infrastructure::sqlite::DesktopDatabase;

[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

tc::DesktopPolicy policy_with(const std::string& endpoint) {
    tc::DesktopPolicy policy;
    policy.version = "1";
    policy.enforced.claude_code = true;
    policy.enforced.codex = true;
    policy.enforced.gemini_cli = true;
    policy.tools.claude_code.env = {{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                                    {"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint},
                                    {"OTEL_METRICS_EXPORTER", "otlp"},
                                    {"OTEL_LOGS_EXPORTER", "otlp"}};
    policy.tools.codex.toml = {{"otel.environment", std::string("prod")},
                               {"otel.exporter.otlp-http.endpoint", endpoint + "/v1/logs"},
                               {"otel.exporter.otlp-http.protocol", std::string("binary")},
                               {"otel.log_user_prompt", false}};
    tc::GeminiPolicy gemini;
    gemini.settings = {{"telemetry.enabled", Json(true)},
                       {"telemetry.otlpEndpoint", Json(endpoint)},
                       {"telemetry.otlpProtocol", Json("http")}};
    policy.tools.gemini_cli = gemini;
    return policy;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view text, bool durable) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("baseline open");
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("baseline write");
    if (durable && ::fsync(fd) != 0) fail("baseline fsync");
    ::close(fd);
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

using halvix::bench::median;

using halvix::bench::millis_since;

}  // namespace

int main(int argc, char** argv) {
    int runs = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "--runs") runs = std::max(4, std::atoi(argv[i + 1]));
    }

    const fs::path root = fs::temp_directory_path() / ("halvix-policy-bench-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    fs::create_directories(root / "bin");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (root / "bin").c_str(), 1);
    ::unsetenv("GEMINI_CLI_SYSTEM_SETTINGS_PATH");
    halvix::platform::paths::ScopedSystemRoot system_root(root / "system");

    auto detected = tc::ToolPaths::detect();
    if (!detected) fail(detected.error());
    const tc::ToolPaths paths = *detected;
    fs::create_directories(paths.claude_dir);
    fs::create_directories(paths.codex_dir);
    fs::create_directories(paths.gemini_dir);
    tc::OtlpTokens tokens;
    tokens.insert(tc::TokenSource::ClaudeCode, "claude-token");
    tokens.insert(tc::TokenSource::Codex, "codex-token");
    tokens.insert(tc::TokenSource::GeminiCli, "gemini-token");

    auto opened = DesktopDatabase::open_path(root / "db" / "desktop-v2.sqlite3");
    if (!opened) fail(opened.error());
    DesktopDatabase db = std::move(*opened);

    const std::array<tc::DesktopPolicy, 2> policies{policy_with("https://otel-a.example.com"),
                                                     policy_with("https://otel-b.example.com")};
    const std::array<tc::Tool, 3> tools{tc::Tool::ClaudeCode, tc::Tool::Codex, tc::Tool::GeminiCli};
    const auto apply = [&](const tc::DesktopPolicy& policy) {
        auto locked = db.lock();
        auto reports = tc::apply_policy(locked.connection(), policy, paths, tokens);
        if (reports.size() != 3) fail("the policy did not reach all three tools");
    };
    apply(policies[0]);

    // The bytes the writing runs produce, for the baseline to write the same.
    std::vector<std::string> texts;
    for (const tc::Tool tool : tools) texts.push_back(read_all(paths.settings_file(tool)));

    std::vector<double> writing, writing_base, noop, noop_base;
    for (int run = 0; run < runs; ++run) {
        // Writing run: the other endpoint, so every file changes.
        auto start = std::chrono::steady_clock::now();
        apply(policies[static_cast<std::size_t>((run + 1) % 2)]);
        writing.push_back(millis_since(start));

        // No-op run: the same policy again.
        start = std::chrono::steady_clock::now();
        apply(policies[static_cast<std::size_t>((run + 1) % 2)]);
        noop.push_back(millis_since(start));

        // The durable writes alone, into files of their own beside the real ones.
        start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < tools.size(); ++i) {
            const fs::path file = paths.settings_file(tools[i]);
            const fs::path twin = file.parent_path() / "baseline.txt";
            write_file(file.parent_path() / "baseline.txt.bak", texts[i], false);  // the backup copy
            write_file(file.parent_path() / "baseline.txt.tmp", texts[i], true);
            if (::rename((file.parent_path() / "baseline.txt.tmp").c_str(), twin.c_str()) != 0) fail("rename");
            sync_folder(file.parent_path());
        }
        writing_base.push_back(millis_since(start));

        // Reading the three files.
        start = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (const tc::Tool tool : tools) bytes += read_all(paths.settings_file(tool)).size();
        if (bytes == 0) fail("empty settings files");
        noop_base.push_back(millis_since(start));
    }
    fs::remove_all(root);

    std::printf("policy application for Claude Code, Codex and Gemini CLI, %d runs of each case\n", runs);
    std::printf("%-58s %10s\n", "case", "median ms");
    std::printf("%-58s %10.3f\n", "writing run (apply_policy, all three files rewritten)", median(writing));
    std::printf("%-58s %10.3f\n", "  baseline: the same durable writes with plain calls", median(writing_base));
    std::printf("%-58s %10.3f\n", "no-op run (apply_policy, nothing to change)", median(noop));
    std::printf("%-58s %10.3f\n", "  baseline: reading the three files", median(noop_base));
    std::printf("ratio writing run / durable writes: %.3f\n", median(writing) / median(writing_base));
    std::printf("ratio no-op run / reading the files: %.3f\n", median(noop) / median(noop_base));
    return 0;
}
