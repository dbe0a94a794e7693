// The administrator prompt: the AppleScript and the argument vector given to
// osascript, checked through a stand-in program that records what it received.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/admin_prompt.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace admin_prompt = halvix::platform::admin_prompt;
namespace fs = std::filesystem;
using halvix::test_support::ScopedEnv;
using halvix::test_support::ScopedTempDir;

// Writes each argument followed by a NUL byte to $FAKE_ARGS_FILE, the text of
// $FAKE_STDERR to standard error, and exits with $FAKE_STATUS.
fs::path fake_osascript(const ScopedTempDir& tmp) {
    const fs::path program = tmp / "osascript";
    // Each argument is followed by a NUL, so arguments holding spaces, quotes or newlines can be
    // split back exactly. "out" has no newline, to test byte-exact capture.
    std::ofstream(program) << "#!/bin/sh\n"
                              "printf '%s\\0' \"$@\" > \"$FAKE_ARGS_FILE\"\n"
                              "printf 'out' \n"
                              "printf '%s' \"$FAKE_STDERR\" >&2\n"
                              "exit \"$FAKE_STATUS\"\n";
    // Without the execute bit the runner could not start the script.
    fs::permissions(program, fs::perms(0755));
    return program;
}

// Splits on NUL. Since every argument ends in one, nothing is left over in `current`. A missing
// file gives an empty vector.
std::vector<std::string> recorded_arguments(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::vector<std::string> args;
    std::string current;
    for (char c : buffer.str()) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return args;
}

TEST(AdminPrompt, AppleScriptText) {
    // Backslashes and double quotes are escaped, and the result is wrapped in double quotes.
    EXPECT_EQ(admin_prompt::applescript_string(R"(back\slash "quoted")"), R"("back\\slash \"quoted\"")");
    // Single quotes pass through unchanged; only the AppleScript string syntax is escaped.
    EXPECT_EQ(admin_prompt::applescript_for(R"(echo "a" 'b')", "プロンプト"),
              R"(do shell script "echo \"a\" 'b'" with prompt "プロンプト" with administrator privileges)");
    EXPECT_EQ(admin_prompt::osascript_arguments("true", "p"),
              (std::vector<std::string>{"-e", R"(do shell script "true" with prompt "p" with administrator privileges)"}));
}

TEST(AdminPrompt, OsascriptGetsTwoArgumentsAndItsResultComesBack) {
    ScopedTempDir tmp;
    const fs::path args_file = tmp / "args";
    ScopedEnv args_env("FAKE_ARGS_FILE", args_file.string());
    ScopedEnv stderr_env("FAKE_STDERR", std::string("execution error: User canceled. (-128)"));
    ScopedEnv status_env("FAKE_STATUS", std::string("1"));

    // Quotes, an escaped single quote, $(...) and $T must all reach osascript verbatim inside the
    // one -e script, with nothing expanded by a shell on the way.
    const std::string command = R"(/bin/echo 'it'\''s $(not run)' "$T"; exit 1)";
    admin_prompt::OsascriptRunner runner(fake_osascript(tmp));
    auto outcome = runner.run(command, "確認");
    // A nonzero exit status is still a value. Only failing to run the program is an error, as the
    // next test shows.
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->exit_status, 1);
    EXPECT_EQ(outcome->stdout_text, "out");
    EXPECT_EQ(outcome->stderr_text, "execution error: User canceled. (-128)");
    EXPECT_EQ(recorded_arguments(args_file), admin_prompt::osascript_arguments(command, "確認"));
}

TEST(AdminPrompt, MissingProgramAndUnavailableSystem) {
    ScopedTempDir tmp;
    admin_prompt::OsascriptRunner missing(tmp / "no-such-osascript");
    // A program that does not exist yields an error instead of an outcome.
    EXPECT_FALSE(missing.run("true", "p").has_value());

    auto unavailable = admin_prompt::UnavailableRunner().run("true", "p");
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error(), admin_prompt::kUnavailable);
}

}  // namespace
