// Opening files and URLs through a launcher program, checked with a stand-in
// launcher that records its arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/opener.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace opener = halvix::platform::opener;
namespace fs = std::filesystem;
using halvix::test_support::ScopedEnv;
using halvix::test_support::ScopedTempDir;

// The script's stream is a temporary, so it is flushed and closed at the end of the statement,
// before the mode becomes 0755.
fs::path fake_launcher(const ScopedTempDir& tmp, const std::string& body) {
    const fs::path program = tmp / "launcher";
    std::ofstream(program) << "#!/bin/sh\n" << body;
    fs::permissions(program, fs::perms(0755));
    return program;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TEST(Opener, PassesTheFileOrUrlAsItsOnlyArgument) {
    ScopedTempDir tmp;
    ScopedEnv out("FAKE_OUT", (tmp / "out").string());
    // The script prints the argument count and then each argument, each followed by '|'. One
    // argument "x" gives "1|x|", so a path with spaces and ';' arriving whole shows it reached the
    // launcher as a single argument.
    opener::LauncherOpener launcher(fake_launcher(tmp, "printf '%s|' \"$#\" \"$@\" > \"$FAKE_OUT\"\n"));

    ASSERT_TRUE(launcher.open_file(tmp / "a file; rm -rf x.mobileconfig").has_value());
    EXPECT_EQ(slurp(tmp / "out"), "1|" + (tmp / "a file; rm -rf x.mobileconfig").string() + "|");

    ASSERT_TRUE(launcher.open_url("x-apple.systempreferences:com.apple.Profiles-Settings.extension").has_value());
    EXPECT_EQ(slurp(tmp / "out"), "1|x-apple.systempreferences:com.apple.Profiles-Settings.extension|");

    // An argument that starts with a dash is refused instead of being handed to the launcher.
    EXPECT_FALSE(launcher.open_url("--help").has_value());
}

TEST(Opener, RelativeFilesAreMadeAbsolute) {
    ScopedTempDir tmp;
    ScopedEnv out("FAKE_OUT", (tmp / "out").string());
    opener::LauncherOpener launcher(fake_launcher(tmp, "printf '%s' \"$1\" > \"$FAKE_OUT\"\n"));
    // "-rf" becomes current_path()/"-rf". The absolute path starts with '/', so it cannot be read
    // as an option.
    ASSERT_TRUE(launcher.open_file("-rf").has_value());
    EXPECT_EQ(fs::path(slurp(tmp / "out")), fs::current_path() / "-rf");
}

TEST(Opener, FailuresAreErrors) {
    ScopedTempDir tmp;
    opener::LauncherOpener failing(fake_launcher(tmp, "exit 4\n"));
    auto result = failing.open_file(tmp / "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "launcher exited with status 4");

    opener::LauncherOpener missing(tmp / "no-such-launcher");
    EXPECT_FALSE(missing.open_url("https://example.com").has_value());
}

TEST(Opener, ALauncherThatStaysIsLeftRunning) {
    ScopedTempDir tmp;
    // The wait limit is 50 ms against an 8 s sleep. Success within 6 s shows that a launcher still
    // running at its limit counts as opened.
    opener::LauncherOpener slow(fake_launcher(tmp, "sleep 8\n"), std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.open_url("https://example.com").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

// The application's end stops the wait for a launcher that stays (a browser
// started in the foreground): it is left running as after its wait limit.
// The end is process-wide and for good, so it runs in a child process.
[[noreturn]] void end_a_launchers_wait() {
    using namespace std::chrono_literals;
    int failed = 0;
    {
        ScopedTempDir tmp;
        // Its output goes elsewhere, so that the child ends without waiting for it.
        opener::LauncherOpener staying(fake_launcher(tmp, "exec sleep 8 >/dev/null 2>&1\n"), 60s);
        bool opened = false;
        std::chrono::steady_clock::time_point returned;
        // open_url blocks for up to 60 s, so it runs on its own thread while this thread calls
        // end_waits().
        std::jthread waiter([&] {
            opened = staying.open_url("https://example.com").has_value();
            returned = std::chrono::steady_clock::now();
        });
        // Waiting 300 ms lets the launcher start, so that end_waits() cuts a wait already in
        // progress.
        std::this_thread::sleep_for(300ms);
        const auto asked = std::chrono::steady_clock::now();
        opener::end_waits();
        waiter.join();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned - asked);
        std::fprintf(stderr, "the wait ended %lld ms after the end\n", static_cast<long long>(took.count()));
        if (!opened) failed = 1;
        // The exit code carries the result: 1 means open_url failed, and 2 means it returned more
        // than 500 ms after end_waits().
        if (took > 500ms) failed = 2;
    }
    if (failed == 0) std::fprintf(stderr, "the wait was cut\n");
    // The block has ended, so the temporary directory has already been removed. _Exit then skips
    // atexit handlers and static destructors.
    std::_Exit(failed);
}

TEST(Opener, TheApplicationsEndCutsTheWaitForALauncher) {
    // The threadsafe style re-executes the test binary for the child instead of only forking,
    // which suits a child that starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_a_launchers_wait(), ::testing::ExitedWithCode(0), "the wait was cut");
}

}  // namespace
