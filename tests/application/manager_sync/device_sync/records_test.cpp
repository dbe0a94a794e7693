/*
 * Tests the SQLite-backed device-sync store and the status layer over a ManagerSession database.
 * It covers the single device row with its installation ID, token storage with expiry
 * normalisation, the rotation decision, and the sign-out counter. It also covers the saved sync
 * record, its JSON form, and the sign-in and sign-out hooks. Most steps run inside
 * with_connection. Raw SQL creates states the store functions cannot produce, such as corrupt JSON
 * columns or a token with an unparseable expiry.
 */
#include <gtest/gtest.h>

#include "application/manager_sync/device_sync/status.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

namespace store = infrastructure::sqlite::device_sync;
using infrastructure::sqlite::Connection;
using namespace std::chrono_literals;
namespace time = common::time;

TEST(DeviceSyncRecords, DeviceRowInstallationsAndTokens) {
    test::ManagerSession s;
    // A FakeClock fixed at 1'765'000'000 Unix seconds makes stored timestamps predictable.
    time::FakeClock clock(time::from_unix_seconds(1'765'000'000));
    s.db().with_connection([&](Connection& c) {
        auto first = store::load_or_create_device(c, clock);
        ASSERT_TRUE(first.has_value()) << first.error();
        // A second load returns the same installation ID, so the row is created once and then
        // reused. The ID is 36 characters long.
        auto second = store::load_or_create_device(c, clock);
        EXPECT_EQ(second->installation_id, first->installation_id);
        EXPECT_EQ(first->installation_id.size(), 36U);

        // Expiries with offsets are normalised to UTC: 09:00+09:00 is stored as 00:00+00:00.
        ASSERT_TRUE(store::save_tokens(c, {{"claude_code.otel", "tok-a", "2026-01-01T09:00:00+09:00"},
                                           {"codex.otel", "tok-b", "2026-01-02T00:00:00Z"}},
                                       clock));
        auto rows = c.query_optional_text("SELECT expires_at FROM desktop_device_token WHERE source='claude_code.otel'");
        EXPECT_EQ(**rows, "2026-01-01T00:00:00+00:00");
        auto tokens = store::load_tokens(c);
        EXPECT_EQ(tokens->at("codex.otel"), "tok-b");
        // An expiry that cannot be parsed fails the whole save with the format error.
        auto bad = store::save_tokens(c, {{"gemini_cli.otel", "g", "tomorrow"}}, clock);
        EXPECT_EQ(bad.error(), "トークンの期限の形が不正です");
        // This row's expiry "soon" cannot be read, so token_expirations returns only the two
        // earlier tokens.
        ASSERT_TRUE(c.execute("INSERT INTO desktop_device_token VALUES('copilot.otel','secure:x:y','soon','2026-01-01')"));
        EXPECT_EQ(store::token_expirations(c)->size(), 2U);  // the unreadable row is left out

        // The row is given a device ID and manager URL so the test can show that
        // start_new_installation clears the registration.
        ASSERT_TRUE(c.execute("UPDATE desktop_device SET device_id='d1', manager_url='https://m' WHERE id=1"));
        // The new installation gets a fresh installation ID and no device ID. The old ID is kept
        // under kReplacedInstallationIdKey, and every token row is deleted.
        ASSERT_TRUE(store::start_new_installation(c, clock));
        auto replaced = store::load_or_create_device(c, clock);
        EXPECT_NE(replaced->installation_id, first->installation_id);
        EXPECT_EQ(replaced->device_id, std::nullopt);
        EXPECT_EQ(store::load_setting(c, store::kReplacedInstallationIdKey)->value_or(""), first->installation_id);
        EXPECT_TRUE(store::load_tokens(c)->empty());
        EXPECT_EQ(**c.query_optional_int64("SELECT COUNT(*) FROM desktop_device_token"), 0);
    });
}

// Rotation is due when there are no tokens or when a mapped token expires at or within three days:
// exactly three days gives true, one nanosecond more gives false. A missing optional source
// triggers rotation if the last issue was never recorded or ten minutes ago, but not five or one
// minute ago.
TEST(DeviceSyncRecords, NeedsRotationBoundaries) {
    const auto now = time::from_unix_seconds(1'765'000'000);
    // Fractional days are converted to a nanosecond offset from now, so boundaries can be hit
    // exactly.
    const auto days = [&](double d) { return now + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::ratio<86400>>(d)); };
    using Map = std::map<std::string, time::SystemTime>;
    struct Case {
        const char* name;
        Map expirations;
        std::vector<std::string> optional;
        std::optional<time::SystemTime> last;
        bool expected;
    };
    // Both mapped tokens are four days out, so in the cases that use this map only the optional
    // sources and the last issue time decide.
    const Map valid = {{"claude_code.otel", days(4)}, {"codex.otel", days(4)}};
    const std::vector<Case> cases = {
        {"no tokens", {}, {}, std::nullopt, true},
        {"both valid for four days", valid, {}, std::nullopt, false},
        {"claude exactly three days", {{"claude_code.otel", days(3)}, {"codex.otel", days(4)}}, {}, std::nullopt, true},
        {"codex one ns past three days", {{"claude_code.otel", days(4)}, {"codex.otel", days(3) + 1ns}}, {}, std::nullopt,
         false},
        {"gemini missing, issued 5 min ago", valid, {"gemini_cli.otel"}, now - 5min, false},
        {"gemini missing, issued 10 min ago", valid, {"gemini_cli.otel"}, now - 10min, true},
        {"gemini missing, never issued", valid, {"gemini_cli.otel"}, std::nullopt, true},
        {"first due optional decides", valid, {"gemini_cli.otel", "copilot.otel"}, now - 1min, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store::needs_rotation(c.expirations, c.optional, c.last, now), c.expected);
    }
}

// The count is a signed 64-bit integer with at most one leading sign and no spaces. Empty,
// missing, malformed or overflowing values read as 0. Incrementing at INT64_MAX fails and leaves
// the stored text unchanged.
TEST(DeviceSyncRecords, SignOutCountReadingAndOverflow) {
    test::ManagerSession s;
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {std::nullopt, 0}, {"41", 41}, {"+7", 7}, {"-3", -3}, {"abc", 0}, {"+-3", 0}, {"1 ", 0}, {"", 0},
        {"99999999999999999999", 0}};
    for (const auto& [stored, expected] : cases) {
        // A nullopt case deletes the setting so the missing-value path is read, not an empty
        // string.
        if (stored) s.set_setting(store::kSignOutCountKey, *stored); else (void)s.db().delete_setting(store::kSignOutCountKey);
        s.db().with_connection([&](Connection& c) { EXPECT_EQ(*store::sign_out_count(c), expected); });
    }
    s.set_setting(store::kSignOutCountKey, "9223372036854775807");
    s.db().with_connection([&](Connection& c) { EXPECT_FALSE(store::increment_sign_out_count(c).has_value()); });
    EXPECT_EQ(s.setting(store::kSignOutCountKey), "9223372036854775807");
}

// With no record, the status is preparing with null fields and an empty tools object. Top-level
// keys follow a fixed order, not sorted order. Tools are keyed by hyphenated names in sorted
// order, an absent detail or endpoint is omitted, and desktop carries userCanQuit.
TEST(DeviceSyncStatus, JsonByteForByte) {
    test::ManagerSession s;
    auto empty = current_status(s.db());
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(common::json::dump_compact(empty->to_json()),
              R"({"state":"preparing","detail":null,"organizationName":null,"tools":{},"lastCheckedAt":null,)"
              R"("preparing":true,"desktop":null})");

    SyncRecord record;
    record.state = SyncState::Error;
    record.detail = "管理画面に接続できませんでした";
    record.checked_at = "2026-01-01T00:00:00+00:00";
    record.tools[tool_config::Tool::Codex] = {tool_config::ToolState::Configured, std::nullopt, std::nullopt,
                                              "2026-01-01T00:00:00+00:00"};
    record.tools[tool_config::Tool::ClaudeCode] = {tool_config::ToolState::UserEdited, "編集されています",
                                                   "https://other.example", "2026-01-01T00:00:00+00:00"};
    record.desktop = tool_config::DesktopBehavior{false};
    s.db().with_connection([&](Connection& c) {
        ASSERT_TRUE(save_record(c, record));
        // The device row has to exist before the UPDATE can set an organization name for the
        // status to report.
        ASSERT_TRUE(store::load_or_create_device(c).has_value());
        ASSERT_TRUE(c.execute("UPDATE desktop_device SET organization_name='Acme' WHERE id=1"));
    });
    auto status = current_status(s.db());
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(common::json::dump_compact(status->to_json()),
              R"({"state":"error","detail":"管理画面に接続できませんでした","organizationName":"Acme","tools":{)"
              R"("claude-code":{"state":"userEdited","detail":"編集されています","foreignEndpoint":"https://other.example",)"
              R"("observedAt":"2026-01-01T00:00:00+00:00"},"codex":{"state":"configured","observedAt":"2026-01-01T00:00:00+00:00"}},)"
              R"("lastCheckedAt":"2026-01-01T00:00:00+00:00","preparing":false,"desktop":{"userCanQuit":false}})");

    // Unreadable tools JSON loads without reports; an unknown state fails the load.
    s.db().with_connection([&](Connection& c) {
        // Corrupt tools and desktop JSON load as no reports and no desktop behavior, so the load
        // still succeeds.
        ASSERT_TRUE(c.execute("UPDATE desktop_device_sync SET tools_json='{oops', desktop_json='[' WHERE id=1"));
        auto loaded = load_record(c);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_TRUE((*loaded)->tools.empty());
        EXPECT_FALSE((*loaded)->desktop.has_value());
        // A state string the loader does not recognise fails the whole load instead of being
        // ignored.
        ASSERT_TRUE(c.execute("UPDATE desktop_device_sync SET state='Ready' WHERE id=1"));
        EXPECT_FALSE(load_record(c).has_value());
    });
}

// on_signed_in resets a stored record to Preparing and clears its detail and cowork capture.
// sign_out_cleanup raises the counter from 41 to 42, clears the organization name and deletes the
// record. After that, on_signed_in with no record writes nothing.
TEST(DeviceSyncHooks, SignedInAndSignedOut) {
    test::ManagerSession s;
    SyncRecord record;
    record.state = SyncState::SignedOut;
    record.detail = "x";
    record.checked_at = "2026-01-01T00:00:00+00:00";
    record.cowork_content_capture = std::vector<tool_config::ContentCapture>{tool_config::ContentCapture::UserPrompts};
    s.db().with_connection([&](Connection& c) { ASSERT_TRUE(save_record(c, record)); });
    ASSERT_TRUE(on_signed_in(s.db()));
    s.db().with_connection([&](Connection& c) {
        auto loaded = *load_record(c);
        EXPECT_EQ(loaded->state, SyncState::Preparing);
        EXPECT_FALSE(loaded->detail.has_value());
        EXPECT_FALSE(loaded->cowork_content_capture.has_value());
        ASSERT_TRUE(store::load_or_create_device(c).has_value());
        ASSERT_TRUE(c.execute("UPDATE desktop_device SET device_id='d1', organization_name='Acme' WHERE id=1"));
    });
    s.set_setting(store::kSignOutCountKey, "41");
    (void)sign_out_cleanup(s.db());  // the tools' home may be missing here; the rest is done regardless
    EXPECT_EQ(s.setting(store::kSignOutCountKey), "42");
    auto status = current_status(s.db());
    EXPECT_EQ(status->state, SyncState::Preparing);
    EXPECT_EQ(status->organization_name, std::nullopt);
    s.db().with_connection([&](Connection& c) { EXPECT_FALSE(load_record(c)->has_value()); });
    ASSERT_TRUE(on_signed_in(s.db()));  // no record: nothing written
    s.db().with_connection([&](Connection& c) { EXPECT_FALSE(load_record(c)->has_value()); });
}

// Registration over a revoked row with a pending replacement sets the URL, IDs, organization and
// owner email, clears revoked_at, and stamps both timestamps with the clock. It drops the
// replaced-installation setting and every token, including those saved after the new installation
// started.
TEST(DeviceSyncRecords, RegistrationReplacesTheRowAndDropsTokensAndTheOldInstallation) {
    test::ManagerSession s;
    time::FakeClock clock(time::from_unix_seconds(1'765'000'000));
    s.db().with_connection([&](Connection& c) {
        ASSERT_TRUE(store::load_or_create_device(c, clock).has_value());
        ASSERT_TRUE(c.execute("UPDATE desktop_device SET revoked_at='2025-01-01T00:00:00+00:00' WHERE id=1"));
        ASSERT_TRUE(store::save_tokens(c, {{"codex.otel", "tok", "2026-01-02T00:00:00Z"}}, clock));
        ASSERT_TRUE(store::start_new_installation(c, clock));
        ASSERT_TRUE(store::save_tokens(c, {{"claude_code.otel", "tok2", "2026-01-02T00:00:00Z"}}, clock));
        ASSERT_TRUE(store::save_registration(c, {"https://m.example/t/acme", "d-1", "o-1", "Acme", "a@acme.example"},
                                             clock));
        auto row = store::load_or_create_device(c, clock);
        ASSERT_TRUE(row.has_value()) << row.error();
        EXPECT_EQ(row->manager_url, "https://m.example/t/acme");
        EXPECT_EQ(row->device_id, "d-1");
        EXPECT_EQ(row->revoked_at, std::nullopt);
        EXPECT_EQ(store::organization_name(c)->value_or(""), "Acme");
        auto times = c.query_optional_text("SELECT registered_at || '|' || updated_at || '|' || owner_email "
                                           "FROM desktop_device WHERE id=1");
        // Both timestamps are the fake clock's 1'765'000'000 seconds formatted as RFC 3339 in UTC.
        EXPECT_EQ(**times, "2025-12-06T05:46:40+00:00|2025-12-06T05:46:40+00:00|a@acme.example");
        EXPECT_EQ(*store::load_setting(c, store::kReplacedInstallationIdKey), std::nullopt);
        EXPECT_TRUE(store::load_tokens(c)->empty());
        EXPECT_EQ(**c.query_optional_int64("SELECT COUNT(*) FROM desktop_device_token"), 0);
    });
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_sync
