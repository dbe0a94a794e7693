// The Copilot token file: format, expiry, private writes and removal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "application/tool_config/copilot.hpp"
#include "application/tool_config/test_support.hpp"
#include "common/time.hpp"

namespace {

namespace copilot = halvix::application::tool_config::copilot;
namespace fs = std::filesystem;
namespace ctime = halvix::common::time;
using halvix::tool_config_test::mode_of;
using halvix::tool_config_test::read_file;
using halvix::tool_config_test::run_unprivileged;
using halvix::tool_config_test::ScopedEnv;
using halvix::tool_config_test::TempDir;
using halvix::tool_config_test::write_file;

// Parses an RFC 3339 literal; it is used only with valid literals in these tests.
ctime::SystemTime at(const char* rfc3339) { return *ctime::parse_rfc3339(rfc3339); }

// The data folders do not exist at the start, so each successful sync must create them.
class CopilotTokenFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file = dir / "data" / "Halvix" / "copilot-otlp-token.json";
    fs::path temporary = dir / "data" / "Halvix" / "copilot-otlp-token.json.tmp";
};

// The token is valid only while now is strictly before the expiry. The written file is compact
// JSON, token first, with the expiry at offset +00:00, mode 0600, and no temporary file left
// behind.
TEST_F(CopilotTokenFile, RoundTripAndExpiry) {
    const auto expiry = at("2030-01-02T03:04:05Z");
    ASSERT_TRUE(copilot::sync_token_file(file, std::pair{std::string("tok-1"), expiry}).has_value());
    EXPECT_EQ(read_file(file), R"({"token":"tok-1","expiresAt":"2030-01-02T03:04:05+00:00"})");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(temporary));

    EXPECT_EQ(copilot::read_valid_token(file, expiry - std::chrono::nanoseconds(1)), "tok-1");
    EXPECT_EQ(copilot::read_valid_token(file, expiry), std::nullopt);  // equal to now is expired
    EXPECT_EQ(copilot::read_valid_token(file, expiry + std::chrono::seconds(1)), std::nullopt);

    // Fractional seconds only as far as needed.
    ASSERT_TRUE(copilot::sync_token_file(file, std::pair{std::string("tok-2"), expiry + std::chrono::milliseconds(120)})
                    .has_value());
    // 120 ms is written as ".120"; a whole second gets no fraction.
    EXPECT_EQ(read_file(file), R"({"token":"tok-2","expiresAt":"2030-01-02T03:04:05.120+00:00"})");
    EXPECT_EQ(copilot::read_valid_token(file, expiry + std::chrono::milliseconds(119)), "tok-2");
}

// The expiry is compared as an instant, so 09:00:00+09:00 equals now and is already expired.
// Accepted are an object in any key order with extra keys, or a two-element array of token and
// expiry. An empty or repeated token, wrong types, a non-RFC 3339 expiry, other array lengths,
// text that is not UTF-8, no file or a folder each give nullopt.
TEST_F(CopilotTokenFile, ReadingRules) {
    const auto now = at("2030-01-01T00:00:00Z");
    struct Case {
        std::string text;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases{
        {R"({"token":"a","expiresAt":"2030-01-01T00:00:01Z"})", "a"},
        {R"({"expiresAt":"2030-01-01T00:00:01Z","token":"a","extra":[1]})", "a"},  // order, extra key
        {R"(["a","2030-01-01T00:00:01Z"])", "a"},                                   // the array form
        {R"({"token":"a","expiresAt":"2030-01-01T08:59:59+09:00"})", std::nullopt},  // an instant before now
        {R"({"token":"a","expiresAt":"2030-01-01T09:00:01+09:00"})", "a"},
        {R"({"token":"a","expiresAt":"2030-01-01T09:00:00+09:00"})", std::nullopt},  // equal to now
        {R"({"token":"","expiresAt":"2031-01-01T00:00:00Z"})", std::nullopt},
        {R"({"token":"a","token":"b","expiresAt":"2031-01-01T00:00:00Z"})", std::nullopt},  // repeated key
        {R"({"token":"a"})", std::nullopt},
        {R"({"token":1,"expiresAt":"2031-01-01T00:00:00Z"})", std::nullopt},
        {R"({"token":"a","expiresAt":1924992000})", std::nullopt},
        {R"({"token":"a","expiresAt":"tomorrow"})", std::nullopt},
        {R"(["a","2031-01-01T00:00:00Z","x"])", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"([1,"2031-01-01T00:00:00Z"])", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"{\"token\":\"a\xff\",\"expiresAt\":\"2031-01-01T00:00:00Z\"}", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(copilot::read_valid_token(file, now), c.token) << c.text;
    }
    fs::remove(file);
    EXPECT_EQ(copilot::read_valid_token(file, now), std::nullopt);
    fs::create_directories(file);
    EXPECT_EQ(copilot::read_valid_token(file, now), std::nullopt);
}

TEST_F(CopilotTokenFile, TemporaryFileNameAndLeftovers) {
    // The examples show "copilot-otlp-token.json" becoming "copilot-otlp-token.json.tmp" and
    // "token" becoming "token.json.tmp".
    EXPECT_EQ(copilot::temporary_path(file), temporary);
    EXPECT_EQ(copilot::temporary_path("/x/token"), fs::path("/x/token.json.tmp"));

    // A temporary file with a wide mode left by an earlier failed write.
    write_file(temporary, "stale", 0644);
    ASSERT_TRUE(copilot::sync_token_file(file, std::pair{std::string("t"), at("2030-01-01T00:00:00Z")}).has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(file), R"({"token":"t","expiresAt":"2030-01-01T00:00:00+00:00"})");
    EXPECT_FALSE(fs::exists(temporary));
}

// A link at the temporary path must neither change its target nor turn the token file into a link.
TEST_F(CopilotTokenFile, PlantedLinkAtTheTemporaryPathIsNotFollowed) {
    const fs::path victim = dir / "victim.txt";
    write_file(victim, "keep me", 0644);
    fs::create_directories(file.parent_path());
    fs::create_symlink(victim, temporary);
    ASSERT_TRUE(copilot::sync_token_file(file, std::pair{std::string("secret"), at("2030-01-01T00:00:00Z")})
                    .has_value());
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(copilot::read_valid_token(file, at("2029-01-01T00:00:00Z")), "secret");

    // A dangling link is not followed either: nothing appears at its target.
    fs::create_symlink(dir / "created-through-link", temporary);
    ASSERT_TRUE(copilot::sync_token_file(file, std::pair{std::string("s2"), at("2030-01-01T00:00:00Z")}).has_value());
    EXPECT_FALSE(fs::exists(dir / "created-through-link"));
}

// A non-empty folder in the token file's place makes the rename fail. The error must not contain
// the token text, and the written temporary file stays behind.
TEST_F(CopilotTokenFile, FailedRenameLeavesTheTemporaryFileForTheNextRemoval) {
    fs::create_directories(file);  // a folder in the token file's place
    fs::create_directories(file / "child");
    auto result = copilot::sync_token_file(file, std::pair{std::string("t"), at("2030-01-01T00:00:00Z")});
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(result.error().find("\"t\""), std::string::npos);
    EXPECT_TRUE(fs::exists(temporary));
    copilot::remove_token_file(file);  // the folder stays; the temporary file goes
    EXPECT_FALSE(fs::exists(temporary));
}

// With no token, sync removes both files and succeeds; when neither file exists it does nothing
// and still succeeds.
TEST_F(CopilotTokenFile, RemovalAndSyncWithoutToken) {
    copilot::remove_token_file(file);  // neither exists: nothing happens
    ASSERT_TRUE(copilot::sync_token_file(file, std::nullopt).has_value());

    write_file(file, "x");
    write_file(temporary, "y");
    ASSERT_TRUE(copilot::sync_token_file(file, std::nullopt).has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(temporary));
}

// The folder is read-only and the write runs as another user. The error is the system's permission
// message alone.
TEST_F(CopilotTokenFile, UnwritableFolderIsAnError) {
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms(0555));
    const std::string result = run_unprivileged([this] {
        auto written = copilot::sync_token_file(file, std::pair{std::string("t"), at("2030-01-01T00:00:00Z")});
        return written ? std::string("written") : written.error();
    });
    if (::geteuid() != 0 && result == "written") GTEST_SKIP() << "the folder is writable by this user";
    EXPECT_EQ(result, std::make_error_code(std::errc::permission_denied).message());
}

// Gives "{}" with no path, a missing file or an expired token; otherwise an Authorization header
// with the token JSON-escaped.
TEST_F(CopilotTokenFile, HeadersOutput) {
    const auto now = at("2030-01-01T00:00:00Z");
    EXPECT_EQ(copilot::headers_output(std::nullopt, now), "{}");
    EXPECT_EQ(copilot::headers_output(file, now), "{}");
    write_file(file, R"({"token":"a\"b\\c","expiresAt":"2030-01-01T00:00:01Z"})");
    EXPECT_EQ(copilot::headers_output(file, now), R"({"Authorization":"Bearer a\"b\\c"})");
    EXPECT_EQ(copilot::headers_output(file, at("2030-01-01T00:00:01Z")), "{}");
}

// The token file lives in a Halvix folder under XDG_DATA_HOME.
TEST(CopilotTokenPath, BelowTheDataFolder) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "xdg").string());
    EXPECT_EQ(copilot::token_file_path(), dir / "xdg" / "Halvix" / "copilot-otlp-token.json");
}

}  // namespace
