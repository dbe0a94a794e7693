#pragma once
// The guard of a device sync run against a concurrent sign-out. A run captures
// the sign-out count when it starts; every later write of the run goes through
// `Session::write`, which runs only while the stored count still equals the
// captured one. Sign-out raises the count under the same lock before it cleans
// up, so a run that overlaps a sign-out cannot write afterwards.
#include <functional>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "application/manager_sync/device_sync/api.hpp"
#include "application/manager_sync/device_sync/status.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"

namespace halvix::application::manager_sync::device_sync {

class Session {
public:
    explicit Session(std::int64_t sign_out_count) : sign_out_count_(sign_out_count) {}

    [[nodiscard]] std::int64_t sign_out_count() const { return sign_out_count_; }

    // Whether no sign-out happened since the capture.
    std::expected<bool, std::string> is_current(infrastructure::sqlite::DesktopDatabase& db) const;

    // Runs `operation` (Connection& -> std::expected<T, std::string>) on the locked
    // connection when the session is still current: its value, `Stale` without
    // running it after a sign-out, or a store error as `Message`.
    template <typename F>
    auto write(infrastructure::sqlite::DesktopDatabase& db, F&& operation) const {
        using Result = std::invoke_result_t<F, infrastructure::sqlite::Connection&>;
        using Value = typename Result::value_type;
        auto locked = db.lock();
        auto count = infrastructure::sqlite::device_sync::sign_out_count(locked.connection());
        if (!count) return std::expected<Value, Stop>(std::unexpected(Stop::text(std::move(count.error()))));
        if (*count != sign_out_count_) return std::expected<Value, Stop>(std::unexpected(Stop::of(Stop::Kind::Stale)));
        Result result = std::invoke(std::forward<F>(operation), locked.connection());
        if (!result) return std::expected<Value, Stop>(std::unexpected(Stop::text(std::move(result.error()))));
        if constexpr (std::is_void_v<Value>) {
            return std::expected<Value, Stop>();
        } else {
            return std::expected<Value, Stop>(std::move(*result));
        }
    }

private:
    std::int64_t sign_out_count_;
};

// What a run starts from: the captured session and the stored record as read.
struct RunStart {
    Session session;
    std::optional<SyncRecord> stored;
};

// The start of a run, under one hold of the database lock so that no sign-out
// can come between its parts: read the stored record, capture the session and,
// unless the stored record is ready, save a "preparing" record that keeps the
// stored tools, desktop, capture list and Copilot policy (none without a
// record). A sign-out that follows therefore deletes the preparing record and
// finds the run stale; it can never be followed by the record coming back.
std::expected<RunStart, std::string> begin_run(infrastructure::sqlite::DesktopDatabase& db,
                                               const common::time::Clock& clock);

}  // namespace halvix::application::manager_sync::device_sync
