// --mcp-proxy, run as the real executable copied into an application tree whose
// MCP runtime is a fake child (a shell script) that records what it received.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = halvix::platform::process;
using halvix::test_support::ScopedTempDir;

// The fake MCP runtime. It stores the first stdin line (the launcher's frame), its first argument,
// its environment and the remaining stdin in separate files under $FAKE_OUT. The second reply has
// no trailing newline, so a byte-exact relay of stdout can be checked. On stderr it writes a
// runtime marker, a plain line, an audit marker whose payload is not valid base64, and a readiness
// line. It then exits with $FAKE_CODE (3 when unset), or kills itself with SIGKILL when
// FAKE_SIGNAL is 1.
constexpr const char* kFakeChild = R"(#!/bin/sh
# The launcher's frame, then the client's bytes; the script path is $1.
IFS= read -r frame
printf '%s\n' "$frame" > "$FAKE_OUT/frame"
printf '%s' "$1" > "$FAKE_OUT/script"
env > "$FAKE_OUT/env"
cat > "$FAKE_OUT/input"
printf 'reply one\n'
printf 'reply two'
printf '@@HALVIX_RUNTIME@@applied:0\n' >&2
printf 'plain diagnostic\n' >&2
printf '@@HALVIX_AUDIT@@not base64!\n' >&2
printf '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:1\n' >&2
if [ "$FAKE_SIGNAL" = 1 ]; then kill -9 $$; fi
exit ${FAKE_CODE:-3}
)";

// A missing file leaves the stream unopened and yields an empty string. Callers rely on this after
// removing files.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    // The temporary ofstream is destroyed at the semicolon, so the text is flushed and the file
    // closed before its permissions change.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// Builds a bundle-shaped tree with the real executable in Contents/MacOS. The fake runtime
// halvix-node sits beside it, and the sidecar script sits under Resources.
class McpProxyMode : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    fs::path app = tmp / "Halvix";
    fs::path macos = app / "Contents" / "MacOS";
    // The ".." is kept unnormalised because the launcher passes this exact spelling as the script
    // argument, and the tests compare against it.
    fs::path script = macos / ".." / "Resources" / "sidecar" / "index.mjs";
    fs::path out = tmp / "out";
    fs::path state = tmp / "state";
    // The log lands in the temporary tree because XDG_STATE_HOME points at `state` in run().
    fs::path log = state / "cloud.halvix.desktop.v2" / "mcp-stdio-launcher.log";

    void SetUp() override {
        fs::create_directories(macos);
        fs::create_directories(out);
        // HALVIX_EXECUTABLE supplies the path of the built program.
        fs::copy_file(HALVIX_EXECUTABLE, macos / "halvix");
        write_file(macos / "halvix-node", kFakeChild, fs::perms(0755));
        write_file(app / "Contents" / "Resources" / "sidecar" / "index.mjs", "// not read by the fake\n",
                   fs::perms(0644));
    }

    // Points HOME, the XDG directories, TMPDIR and the database into the temporary tree. It also
    // sets the HTTP variables so the first test can check they never reach the child. Entries in
    // `env` override these defaults.
    process::RunResult run(const std::vector<std::string>& args, const std::string& input,
                           std::map<std::string, std::string> env = {}) {
        process::SpawnOptions options;
        options.executable = macos / "halvix";
        options.args = args;
        options.env_set = {{"HOME", (tmp / "home").string()},
                           {"XDG_STATE_HOME", state.string()},
                           {"XDG_DATA_HOME", (tmp / "data").string()},
                           {"XDG_CONFIG_HOME", (tmp / "config").string()},
                           {"TMPDIR", tmp.path().string()},
                           {"HALVIX_DESKTOP_NEXT_DB", (tmp / "db" / "desktop.sqlite3").string()},
                           {"FAKE_OUT", out.string()},
                           {"HALVIX_MCP_HTTP_SERVER", "1"},
                           {"HALVIX_MCP_HTTP_PORT", "33420"}};
        for (auto& [name, value] : env) options.env_set[name] = value;
        options.pipe_stdin = true;
        auto result = process::run(options, std::chrono::seconds(60), input);
        EXPECT_TRUE(result.has_value());
        // A spawn failure is already recorded by EXPECT_TRUE; an empty RunResult lets the test go
        // on reporting.
        return result.value_or(process::RunResult{});
    }
};

TEST_F(McpProxyMode, RelaysFrameThenBytesAndPassesTheExitCodeThrough) {
    // The explicit length 31 is needed because of the embedded NUL. The JSON is 24 bytes, then the
    // newline, \xff, \x00 and "tail" make 31. The const char* constructor would stop at the NUL.
    const std::string input = std::string("{\"jsonrpc\":\"2.0\",\"id\":1}\n\xff\x00tail", 31);
    const auto result = run({"--mcp-proxy"}, input);

    // 3 is the fake's default exit code, passed through unchanged.
    EXPECT_EQ(result.exit_code, 3) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "reply one\nreply two");
    const std::string frame = read_file(out / "frame");
    // rfind from position 0 is a starts-with test: the frame must open with generation 0.
    EXPECT_EQ(frame.rfind("{\"generation\":0,\"runtime\":{", 0), 0u) << frame;
    EXPECT_EQ(frame.find("toolSearch"), std::string::npos);
    EXPECT_EQ(read_file(out / "input"), input);
    EXPECT_EQ(read_file(out / "script"), script.string());

    // The leading newline lets every variable, including the first, be matched as a whole line.
    const std::string env = "\n" + read_file(out / "env");
    EXPECT_NE(env.find("\nHALVIX_MCP_RUNTIME_CONTROL_STDIN=1\n"), std::string::npos);
    // No HALVIX_MCP_HTTP_ variable set by run() survives into the child.
    EXPECT_EQ(env.find("HALVIX_MCP_HTTP_"), std::string::npos);

    // Runtime markers and readiness lines are echoed like any diagnostic; audit markers never.
    EXPECT_EQ(result.stderr_text,
              "@@HALVIX_RUNTIME@@applied:0\nplain diagnostic\n"
              "[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:1\n");
    const std::string log_text = read_file(log);
    EXPECT_NE(log_text.find("[INFO] Desktop v2 MCP proxy starting pid="), std::string::npos);
    EXPECT_NE(log_text.find("@@HALVIX_RUNTIME@@applied:0\nplain diagnostic\n"), std::string::npos);
    // The undecodable audit marker becomes a warning in the log instead of appearing verbatim.
    EXPECT_NE(log_text.find("[WARN] MCP監査イベントを保存できませんでした: "), std::string::npos);
    EXPECT_EQ(log_text.find("@@HALVIX_AUDIT@@"), std::string::npos);
    EXPECT_NE(log_text.find("[INFO] Desktop v2 MCP proxy exited code=3\n"), std::string::npos);
}

TEST_F(McpProxyMode, ExitCodesOfTheChild) {
    struct Case {
        std::map<std::string, std::string> env;
        int expected;
    };
    const std::vector<Case> cases{
        {{{"FAKE_CODE", "0"}}, 0},
        {{{"FAKE_CODE", "130"}}, 130},  // a plain code, not a signal
        {{{"FAKE_SIGNAL", "1"}}, 1},    // ended by a signal
    };
    for (const auto& c : cases) {
        const auto result = run({"--mcp-proxy"}, "", c.env);
        EXPECT_EQ(result.exit_code, c.expected) << result.stderr_text;
    }
}

// The seeded database holds the "context7" server; a slug selects only that server's connections.
TEST_F(McpProxyMode, ServerSlugSelectsTheProjection) {
    struct Case {
        std::vector<std::string> args;
        bool has_seeded_server;
    };
    const std::vector<Case> cases{
        {{"--mcp-proxy"}, true},
        {{"--mcp-proxy", "--server", "context7"}, true},
        {{"--mcp-proxy", "--server", "nope"}, false},
        {{"--mcp-proxy", "--server"}, true},  // no slug after it
        {{"--mcp-proxy", "--server", "nope", "--server", "context7"}, false},
        {{"--server", "nope", "--mcp-proxy"}, false},
        {{"--mcp-proxy", "--server", "--server", "context7"}, false},  // the slug "--server", unchanged
    };
    for (const auto& c : cases) {
        // Removing the previous case's frame keeps a stale file from satisfying the check. If no
        // child ran, read_file would give an empty string.
        fs::remove(out / "frame");
        const auto result = run(c.args, "", {{"FAKE_CODE", "0"}});
        ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
        const std::string frame = read_file(out / "frame");
        EXPECT_EQ(frame.find("\"context7\"") != std::string::npos, c.has_seeded_server)
            << testing::PrintToString(c.args) << frame;
    }
}

TEST_F(McpProxyMode, MissingRuntimeFailsBeforeAnythingIsSpawned) {
    fs::remove(macos / "halvix-node");
    // The launcher checks for the runtime before anything touches the slug or spawns a child.
    const auto result = run({"--mcp-proxy", "--server", "alpha"}, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Desktop v2 MCP launcher failed: MCPランタイムが見つかりません: " +
                                      (macos / "halvix-node").string() + "\n");
    EXPECT_FALSE(fs::exists(out / "frame"));
    const std::string log_text = read_file(log);
    EXPECT_NE(log_text.find("MCP proxy starting pid="), std::string::npos);
    // The start is logged, but no exit line is written, because no child ever ran.
    EXPECT_EQ(log_text.find("MCP proxy exited"), std::string::npos);
}

TEST_F(McpProxyMode, MissingScriptIsNamed) {
    fs::remove(app / "Contents" / "Resources" / "sidecar" / "index.mjs");
    // A missing script gets the same message as a missing runtime, naming the unnormalised script
    // path.
    const auto result = run({"--mcp-proxy"}, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stderr_text,
              "Desktop v2 MCP launcher failed: MCPランタイムが見つかりません: " + script.string() + "\n");
}

}  // namespace
