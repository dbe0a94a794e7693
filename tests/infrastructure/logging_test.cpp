/*
 * Tests the logging module against a temporary folder: the JSON line format and timing of push,
 * raw stdio lines, size-based rotation with numbered copies, file modes, recreation of a missing
 * folder, swallowed and reported write errors, LogState creation and the default log folder. Each
 * test builds its own TempDir. Helpers read files back as bytes, make sparse files of a chosen
 * size and read modes with stat, so tests compare contents and permission bits directly. Tests
 * that need another user run a lambda in a child through run_as_user and check its return code,
 * and skip when privileges cannot be dropped.
 */
#include "infrastructure/logging.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/time.hpp"
#include "support/drop_privileges.hpp"
#include "support/scoped_temp_dir.hpp"

namespace logging = halvix::infrastructure::logging;
namespace json = halvix::common::json;
namespace fs = std::filesystem;
using halvix::common::time::FakeClock;
using Json = json::Json;
using halvix::test_support::ScopedEnv;
using TempDir = halvix::test_support::ScopedTempDir;

namespace {

// Sets the process umask for its lifetime and puts the previous one back on destruction. Copying
// is deleted so the old mask is restored exactly once.
class ScopedUmask {
public:
    // umask returns the mask it replaced, so keeping its result here is what lets the destructor
    // undo the change.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

std::string read_file(const fs::path& path) {
    // Binary mode keeps every byte as written, so the line-format checks compare exact text
    // including escapes and newlines.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A sparse file of exactly `size` bytes: the threshold is tested without writing 10 MiB.
void make_file_of_size(const fs::path& path, std::uintmax_t size) {
    // Truncating to empty and then resizing extends the file with a hole. For example, size
    // 10,485,760 gives a file that reports that size while storing almost no data.
    write_file(path, "");
    fs::resize_file(path, size);
}

// Masks with 07777 so results compare directly with octal literals such as 0600. A failed stat is
// reported through EXPECT and returns the bits of the zeroed struct, which are 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Appends ".n" to the full file name, so app.log and 2 give app.log.2.
fs::path rotated(const fs::path& path, int n) {
    fs::path result = path;
    result += "." + std::to_string(n);
    return result;
}

// Splits on '\n'. getline yields no piece after a final newline, so "a\nb\n" gives two lines and a
// trailing newline does not count as an extra line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Throws on failure, so a test that cannot create its log folder stops with the error text instead
// of working on an empty state.
logging::LogState make_state(const fs::path& folder) {
    auto state = logging::LogState::create(folder);
    if (!state) throw std::runtime_error(state.error());
    return *state;
}

const FakeClock kClock(halvix::common::time::from_unix_millis(1767323045120));  // 2026-01-02T03:04:05.120Z

}  // namespace

// Each case writes one line through push with the fake clock and compares it byte for byte. Keys
// come out sorted (context, level, message, pid, timestamp), and both a missing context and a JSON
// null print null. Quotes, backslashes and control characters are escaped so the record stays on
// one line.
TEST(Logging, AppLogLineFormat) {
    TempDir dir;
    const auto state = make_state(dir.path());
    const std::string pid = std::to_string(::getpid());
    const std::string stamp = "\"timestamp\":\"2026-01-02T03:04:05.120+00:00\"}";
    struct Case {
        const char* name;
        logging::Level level;
        std::string message;
        std::optional<Json> context;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no context", logging::Level::Info, "Halvix started", std::nullopt,
         R"({"context":null,"level":"info","message":"Halvix started","pid":)" + pid + "," + stamp},
        {"null context", logging::Level::Warn, "x", Json(nullptr),
         R"({"context":null,"level":"warn","message":"x","pid":)" + pid + "," + stamp},
        {"object context, keys sorted", logging::Level::Info, "Halvix started",
         Json{{"version", "2.0.0"}, {"b", 1}, {"a", true}},
         R"({"context":{"a":true,"b":1,"version":"2.0.0"},"level":"info","message":"Halvix started","pid":)" + pid +
             "," + stamp},
        {"non-object context", logging::Level::Info, "n", Json::array({1, 2.5, "x"}),
         R"({"context":[1,2.5,"x"],"level":"info","message":"n","pid":)" + pid + "," + stamp},
        {"error level", logging::Level::Error, "failed", std::nullopt,
         R"({"context":null,"level":"error","message":"failed","pid":)" + pid + "," + stamp},
        {"escaping keeps one line", logging::Level::Warn, "say \"hi\"\\ now\nnext\r\tend", std::nullopt,
         R"({"context":null,"level":"warn","message":"say \"hi\"\\ now\nnext\r\tend","pid":)" + pid + "," + stamp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // push appends, so removing app.log first leaves only this case's line in the file.
        fs::remove(dir.path() / "app.log");
        logging::push(state, kClock, c.level, c.message, c.context);
        const std::string text = read_file(dir.path() / "app.log");
        EXPECT_EQ(text, c.expected + "\n");
        ASSERT_EQ(lines_of(text).size(), 1u);
        // Parsing the line back and comparing the message proves the escaping round-trips to the
        // original text.
        auto parsed = json::parse(lines_of(text).front());
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ((*parsed)["message"], c.message);
    }
}

// Uses the real clock. Each timestamp must lie between readings taken before and after the pushes
// and be in UTC (+00:00), and each line must carry this process's pid.
TEST(Logging, PushUsesTheCurrentTimeInUtcAndAppends) {
    TempDir dir;
    const auto state = make_state(dir.path() / "nested" / "logs");  // ancestors created
    const auto before = halvix::common::time::now_utc();
    logging::push(state, logging::Level::Info, "first");
    logging::push(state, logging::Level::Warn, "second", Json{{"k", "v"}});
    const auto after = halvix::common::time::now_utc();

    const auto lines = lines_of(read_file(state.folder() / "app.log"));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        auto parsed = json::parse(line);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        const std::string stamp = (*parsed)["timestamp"].get<std::string>();
        EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
        auto when = halvix::common::time::parse_rfc3339(stamp);
        ASSERT_TRUE(when.has_value()) << when.error();
        EXPECT_GE(*when, before);
        EXPECT_LE(*when, after);
        EXPECT_EQ((*parsed)["pid"], static_cast<std::int64_t>(::getpid()));
    }
    EXPECT_EQ(json::parse(lines[1])->at("context"), (Json{{"k", "v"}}));
}

// append_stdio_line writes each text unchanged plus a newline, with no JSON wrapping or escaping.
// An empty text still produces an empty line.
TEST(Logging, StdioLineIsWrittenUnchanged) {
    TempDir dir;
    logging::append_stdio_line(dir.path(), "[INFO] child started");
    logging::append_stdio_line(dir.path(), "raw \"text\" \\ from a child");
    logging::append_stdio_line(dir.path(), "");
    EXPECT_EQ(read_file(dir.path() / "mcp-stdio-launcher.log"),
              "[INFO] child started\nraw \"text\" \\ from a child\n\n");
}

// The boundary is 10,485,760 bytes. A file at or above it is moved to .1 before the write, and the
// new text starts a fresh file. A smaller file, for example 10,485,759 bytes, just grows by the
// five bytes of "line\n".
TEST(Logging, RotationThreshold) {
    struct Case {
        std::uintmax_t size;
        bool rotates;
    };
    for (const auto& c : {Case{10'485'760, true}, Case{10'485'759, false}, Case{10'485'761, true}, Case{0, false}}) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const fs::path log = dir.path() / "app.log";
        make_file_of_size(log, c.size);
        ASSERT_TRUE(logging::append_rotating(log, "line\n").has_value());
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(rotated(log, 1)), c.size);
            EXPECT_EQ(read_file(log), "line\n");
        } else {
            EXPECT_FALSE(fs::exists(rotated(log, 1)));
            EXPECT_EQ(fs::file_size(log), c.size + 5);
        }
    }
}

// Copies shift up by one as the full log becomes .1. What was in .5 is dropped, so no .6 ever
// appears. With gaps only the present copies move, so {1,3} becomes {2,4} plus the new .1.
TEST(Logging, RotationShiftsCopiesAndDropsTheOldest) {
    struct Case {
        const char* name;
        std::vector<int> present;  // rotated copies before the write
        std::vector<int> expected_after;
    };
    const std::vector<Case> cases = {
        {"full set", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {"with gaps", {1, 3}, {1, 2, 4}},
        {"none yet", {}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path log = dir.path() / "mcp-stdio-launcher.log";
        make_file_of_size(log, logging::kRotateAtBytes);
        for (int n : c.present) write_file(rotated(log, n), "copy " + std::to_string(n));

        logging::append_stdio_line(dir.path(), "new");

        EXPECT_EQ(read_file(log), "new\n");
        // The fresh log created after rotation must also get mode 0600.
        EXPECT_EQ(mode_of(log), 0600u);
        EXPECT_EQ(fs::file_size(rotated(log, 1)), logging::kRotateAtBytes);
        // Checks .2 through .6. Each expected copy must hold the text of the copy one number
        // lower, and .6 is never in any expected list.
        for (int n = 2; n <= 6; ++n) {
            const bool expected = std::find(c.expected_after.begin(), c.expected_after.end(), n) != c.expected_after.end();
            EXPECT_EQ(fs::exists(rotated(log, n)), expected) << n;
            if (expected) {
                EXPECT_EQ(read_file(rotated(log, n)), "copy " + std::to_string(n - 1)) << n;
            }
        }
    }
}

// With umask 0, a new file's mode comes only from what the code requests. Both logs must still be
// 0600, and a file widened to 0644 must be set back to 0600 by the next write.
TEST(Logging, FilesArePrivate) {
    ScopedUmask open_umask(0);  // the mode must not depend on the process's umask
    TempDir dir;
    const auto state = make_state(dir.path());
    logging::push(state, logging::Level::Info, "new file");
    logging::append_stdio_line(dir.path(), "new file");
    EXPECT_EQ(mode_of(dir.path() / "app.log"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "mcp-stdio-launcher.log"), 0600u);

    for (const char* name : {"app.log", "mcp-stdio-launcher.log"}) {
        fs::permissions(dir.path() / name, fs::perms(0644));
        ASSERT_EQ(mode_of(dir.path() / name), 0644u);
    }
    logging::push(state, logging::Level::Info, "again");
    logging::append_stdio_line(dir.path(), "again");
    EXPECT_EQ(mode_of(dir.path() / "app.log"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "mcp-stdio-launcher.log"), 0600u);
}

// push does not recreate a removed folder, and its line is lost. append_stdio_line does create the
// folder again, and after that push writes into it normally.
TEST(Logging, MissingFolderIsRecreatedOnlyForStdioLines) {
    TempDir dir;
    const fs::path folder = dir.path() / "logs";
    const auto state = make_state(folder);
    fs::remove_all(folder);

    logging::push(state, logging::Level::Info, "lost");
    EXPECT_FALSE(fs::exists(folder));

    logging::append_stdio_line(folder, "kept");
    EXPECT_EQ(read_file(folder / "mcp-stdio-launcher.log"), "kept\n");

    logging::push(state, logging::Level::Info, "back");
    const auto lines = lines_of(read_file(folder / "app.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"message\":\"back\""), std::string::npos);
}

// Replacing the folder with a regular file makes every write fail. push and append_stdio_line must
// not throw and must leave the file untouched. append_rotating instead returns the errno text,
// here ENOTDIR.
TEST(Logging, WriteFailuresAreSwallowed) {
    TempDir dir;
    const fs::path folder = dir.path() / "logs";
    const auto state = make_state(folder);
    fs::remove_all(folder);
    write_file(folder, "not a folder");

    EXPECT_NO_THROW(logging::push(state, logging::Level::Info, "lost"));
    EXPECT_NO_THROW(logging::append_stdio_line(folder, "lost"));
    EXPECT_EQ(read_file(folder), "not a folder");

    auto direct = logging::append_rotating(folder / "app.log", "x\n");
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), std::generic_category().message(ENOTDIR));

    // A file that cannot be examined is not rotated, and the error is the open's.
    auto missing_parent = logging::append_rotating(dir.path() / "absent" / "app.log", "x\n");
    ASSERT_FALSE(missing_parent.has_value());
    EXPECT_EQ(missing_parent.error(), std::generic_category().message(ENOENT));
}

// Prepares a root-owned, world-writable app.log and a root-only folder, then a child running as
// nobody checks each refusal. Return codes 1 to 3 name the step that did not fail as expected, and
// 0 means every step did.
TEST(Logging, PermissionFailuresWriteNothing) {
    if (!halvix::test::can_drop_privileges()) GTEST_SKIP() << "needs root to switch users";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    // Writable by everyone but owned by root: an unprivileged writer could append,
    // yet may not set the mode, so nothing is written.
    const fs::path shared = dir.path() / "app.log";
    write_file(shared, "before\n");
    fs::permissions(shared, fs::perms(0666));
    const fs::path unwritable_folder = dir.path() / "root-only";
    fs::create_directory(unwritable_folder);
    fs::permissions(unwritable_folder, fs::perms(0755));

    const int rc = halvix::test::run_as_user(halvix::test::kNobodyUid, halvix::test::kNobodyGid, [&] {
        auto chmod_refused = logging::append_rotating(shared, "after\n");
        // Opening for append would succeed here, so EPERM must come from setting the mode, which
        // the child as non-owner may not do. The parent then checks that the file kept both its
        // text and its 0666 mode.
        if (chmod_refused || chmod_refused.error() != std::generic_category().message(EPERM)) return 1;
        auto open_refused = logging::append_rotating(unwritable_folder / "app.log", "x\n");
        if (open_refused || open_refused.error() != std::generic_category().message(EACCES)) return 2;
        auto state = logging::LogState::create(unwritable_folder / "sub");
        if (state || state.error() != std::generic_category().message(EACCES)) return 3;
        // This call has no result to check. The parent instead confirms that nothing was created
        // under the folder.
        logging::append_stdio_line(unwritable_folder / "sub", "lost");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(shared), "before\n");
    EXPECT_EQ(mode_of(shared), 0666u);
    EXPECT_FALSE(fs::exists(unwritable_folder / "sub"));
}

// create makes missing ancestors and accepts an existing folder. A path that is a file, or that
// lies below a file, is refused with a non-empty message.
TEST(Logging, LogStateCreation) {
    TempDir dir;
    auto made = logging::LogState::create(dir.path() / "a" / "b" / "c");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
    EXPECT_EQ(made->folder(), dir.path() / "a" / "b" / "c");
    auto existing = logging::LogState::create(dir.path() / "a");
    EXPECT_TRUE(existing.has_value());

    write_file(dir.path() / "file", "x");
    for (const fs::path& bad : {dir.path() / "file", dir.path() / "file" / "below"}) {
        auto refused = logging::LogState::create(bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_FALSE(refused.error().empty());
    }
}

// With HOME fixed, an absolute XDG_STATE_HOME is used as the base, while a relative or unset one
// falls back to HOME/.local/state. The application folder name is appended in every case.
TEST(Logging, DefaultLogDirectory) {
    struct Case {
        const char* name;
        std::optional<std::string> state_home;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"state folder set", "/var/halvix-state", "/var/halvix-state/cloud.halvix.desktop.v2"},
        {"state folder relative", "state", "/home/halvix-user/.local/state/cloud.halvix.desktop.v2"},
        {"state folder unset", std::nullopt, "/home/halvix-user/.local/state/cloud.halvix.desktop.v2"},
    };
    ScopedEnv home("HOME", "/home/halvix-user");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv state_home("XDG_STATE_HOME", c.state_home);
        auto folder = logging::default_log_directory();
        ASSERT_TRUE(folder.has_value()) << folder.error();
        EXPECT_EQ(*folder, c.expected);
    }
}

// The child runs as the uid from unknown_uid with HOME and XDG_STATE_HOME removed, and
// default_log_directory must then fail with exactly the message compared below. A result of 1
// means the call unexpectedly succeeded, and 2 means it failed with a different message.
TEST(Logging, DefaultLogDirectoryWithoutHome) {
    if (!halvix::test::can_drop_privileges()) GTEST_SKIP() << "needs root to switch users";
    const uid_t uid = halvix::test::unknown_uid();
    ASSERT_NE(uid, 0u);
    const int rc = halvix::test::run_as_user(uid, uid, [] {
        ::unsetenv("HOME");
        ::unsetenv("XDG_STATE_HOME");
        auto folder = logging::default_log_directory();
        if (folder) return 1;
        return folder.error() == "log directoryを取得できません" ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}
