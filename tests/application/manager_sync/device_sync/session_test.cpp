/*
 * Tests for the session that guards a sync run. begin_run captures the sign-out counter and the
 * stored record, then rewrites every record except a Ready one as Preparing. Session::write runs
 * its closure only while no sign-out has happened since the start; otherwise it returns a Stale
 * stop without running it. A threaded test races sign_out against a run's final write and checks
 * that no record outlives a stale run.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "application/manager_sync/device_sync/session.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

namespace store = infrastructure::sqlite::device_sync;
using infrastructure::sqlite::Connection;
namespace time = common::time;

// kEarlier differs from the fake clock's time, so the cases can tell whether begin_run restamped
// checked_at.
constexpr std::string_view kEarlier = "2026-01-01T00:00:00+00:00";

// The record fills every field, including one Codex tool entry, an empty capture list and the
// desktop behaviour, so the cases can show which fields begin_run clears and which it keeps.
SyncRecord stored_record(SyncState state) {
    SyncRecord r;
    r.state = state;
    r.detail = "以前の詳細";
    r.policy_version = "v7";
    r.checked_at = std::string(kEarlier);
    r.tools[tool_config::Tool::Codex] = {tool_config::ToolState::Configured, std::nullopt, std::nullopt,
                                         std::string(kEarlier)};
    r.desktop = tool_config::DesktopBehavior{false};
    r.cowork_content_capture = std::vector<tool_config::ContentCapture>{};
    return r;
}

// Returns nullopt when no row exists. A load error fails the test and also yields nullopt.
std::optional<SyncRecord> record_in(test::ManagerSession& s) {
    return s.db().with_connection([](Connection& c) {
        auto r = load_record(c);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? *r : std::nullopt;
    });
}

// Reproduces a sign-out at the store level: the counter is bumped first, then the sync row is
// deleted.
void sign_out(test::ManagerSession& s) {
    s.db().with_connection([](Connection& c) {
        ASSERT_TRUE(store::increment_sign_out_count(c).has_value());
        ASSERT_TRUE(store::delete_sync_row(c));
    });
}

TEST(DeviceSyncSession, RunStartKeepsReadyAndReplacesEverythingElseWithPreparing) {
    time::FakeClock clock(time::from_unix_seconds(1'765'000'000));
    const std::string now = time::format_rfc3339(clock.now());
    struct Case {
        const char* name;
        std::optional<SyncRecord> stored;
        std::optional<SyncRecord> expected;
    };
    // With no stored record, begin_run writes a default record stamped with now.
    SyncRecord from_nothing;
    from_nothing.checked_at = now;
    SyncRecord from_error = stored_record(SyncState::Error);
    // An Error record becomes Preparing: detail and policy version are dropped and checked_at is
    // restamped, while tools, desktop and capture are kept.
    from_error.state = SyncState::Preparing;
    from_error.detail.reset();
    from_error.policy_version.reset();
    from_error.checked_at = now;
    const std::vector<Case> cases = {
        {"no record", std::nullopt, from_nothing},
        {"error record", stored_record(SyncState::Error), from_error},
        {"ready record stays", stored_record(SyncState::Ready), stored_record(SyncState::Ready)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManagerSession s;
        // The counter is set before begin_run, so the session must report the captured value, 4.
        s.set_setting(store::kSignOutCountKey, "4");
        if (c.stored) s.db().with_connection([&](Connection& conn) { ASSERT_TRUE(save_record(conn, *c.stored)); });
        auto start = begin_run(s.db(), clock);
        ASSERT_TRUE(start.has_value()) << start.error();
        EXPECT_EQ(start->session.sign_out_count(), 4);
        // start->stored holds the record as it was before begin_run rewrote it.
        EXPECT_EQ(start->stored, c.stored);
        EXPECT_EQ(record_in(s), c.expected);
    }
}

TEST(DeviceSyncSession, GuardedWritesRunOnlyWhileNoSignOutHappened) {
    test::ManagerSession s;
    auto start = begin_run(s.db(), time::system_clock());
    ASSERT_TRUE(start.has_value()) << start.error();
    const Session& session = start->session;
    EXPECT_EQ(session.is_current(s.db()), true);

    // On success, write passes the closure's own value through unchanged.
    auto value = session.write(s.db(), [](Connection&) -> std::expected<int, std::string> { return 7; });
    EXPECT_EQ(value, 7);
    auto failed = session.write(s.db(), [](Connection&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("disk full"));
    });
    // An error from the closure comes back wrapped as a text Stop, not as Stale.
    EXPECT_EQ(failed.error(), Stop::text("disk full"));

    sign_out(s);
    EXPECT_EQ(session.is_current(s.db()), false);
    bool ran = false;
    auto stale = session.write(s.db(), [&](Connection& c) {
        ran = true;
        return save_record(c, stored_record(SyncState::Ready));
    });
    // After the sign-out, the closure is never run and no write happens, so the row deleted by
    // sign_out stays absent.
    EXPECT_EQ(stale.error(), Stop::of(Stop::Kind::Stale));
    EXPECT_FALSE(ran);
    EXPECT_EQ(record_in(s), std::nullopt);

}

// A sign-out racing the start of a run and its final guarded write: whatever the
// order, a run that ends stale leaves no record behind, and a run that stays
// current leaves its final record.
TEST(DeviceSyncSession, SignOutRacingARunLeavesNoRecordBehind) {
    test::ManagerSession s;
    // Forty rounds vary the interleaving. Each round saves an Error record again because the
    // previous sign-out deleted the row.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        s.db().with_connection([](Connection& c) { ASSERT_TRUE(save_record(c, stored_record(SyncState::Error))); });
        // The two-party barrier releases both threads together so their steps can interleave.
        std::barrier sync_point(2);
        bool stale = false;
        {
            std::jthread run([&] {
                sync_point.arrive_and_wait();
                auto start = begin_run(s.db(), time::system_clock());
                ASSERT_TRUE(start.has_value()) << start.error();
                auto written = start->session.write(s.db(), [](Connection& c) {
                    return save_record(c, stored_record(SyncState::Ready));
                });
                stale = !written.has_value();
                if (stale) {
                    EXPECT_EQ(written.error(), Stop::of(Stop::Kind::Stale));
                }
            });
            std::jthread signing_out([&] {
                sync_point.arrive_and_wait();
                sign_out(s);
            });
        }
        auto left = record_in(s);
        if (stale) {
            EXPECT_EQ(left, std::nullopt);
        } else if (left) {
            EXPECT_EQ(left->state, SyncState::Ready);
        }
    }
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_sync
