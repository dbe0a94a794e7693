// Audit upload: 100,000 pending events sent to the tests' fake manager over
// loopback HTTPS in batches of 100, by the real upload run (selection, request,
// outcome written back), with the pause between batches taken out.
//
// Uploaded rows stay in audit_log (SYNCED), so the cost of a batch must not grow
// with their number. The events are therefore made pending in waves (10 of
// 10,000 by default), each uploaded before the next is added: the batches of the
// first wave run beside no uploaded rows, those of the last beside 90,000. The
// benchmark prints events per second and the mean cost of one batch in the first
// and in the last wave; their quotient stays near 1 when the cost of a batch does
// not depend on the rows already uploaded.
//
//   halvix_audit_upload_bench [--waves N] [--events-per-wave N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "application/manager_sync/cloud/audit_upload.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/manager_session.hpp"
#include "bench_stats.hpp"

namespace {

using halvix::common::json::Json;
using halvix::infrastructure::sqlite::Connection;
using Clock = std::chrono::steady_clock;

constexpr const char* kIssuer = "https://id.example";
constexpr const char* kSubject = "user-1";

[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

// `count` pending rows of the signed-in owner, like the ones the intake stores,
// created after every row already there.
void add_pending(halvix::infrastructure::sqlite::DesktopDatabase& db, int first, int count) {
    auto done = db.with_connection([&](Connection& c) -> std::expected<void, std::string> {
        if (auto begun = c.execute_batch("BEGIN"); !begun) return begun;
        auto insert = c.prepare(
            "INSERT INTO audit_log(server_id,tool_name,method,transport_type,duration_ms,input_bytes,"
            "output_bytes,is_success,pii_detections,pii_policy,sync_status,connection_name,client_name,"
            "client_version,created_at,http_status,owner_issuer,owner_subject,owner_organization) VALUES(1,"
            "'resolve-library-id','tools/call','STREAMABLE_HTTP',?1,512,8192,1,'{\"email\":0}','MASK',"
            "'PENDING','Context7','claude-code','2.0.14',?2,200,?3,?4,'acme')");
        HALVIX_TRY(insert);
        const auto start = halvix::common::time::from_unix_seconds(1772600767);
        for (int i = first; i < first + count; ++i) {
            const auto created_at = halvix::common::time::format_rfc3339(start + std::chrono::seconds(i));
            if (auto bound = insert->bind_all(static_cast<std::int64_t>(i % 500), created_at, std::string(kIssuer),
                                              std::string(kSubject));
                !bound) {
                return bound;
            }
            HALVIX_TRY(insert->execute());
            insert->reset();
        }
        return c.execute_batch("COMMIT");
    });
    if (!done) fail("adding pending rows", done.error());
}

struct Wave {
    int events = 0;
    double seconds = 0;
    std::vector<double> batch_seconds;
    double selection_seconds = 0;  // the store's part of a batch alone (median)
};

// The store's part of one batch on its own: selecting the next batch of the
// pending rows and building its body, as the run does first (median of 21).
double time_selection(halvix::infrastructure::sqlite::DesktopDatabase& db) {
    const halvix::infrastructure::sqlite::AuditOwner owner{kIssuer, kSubject, "acme"};
    const std::string since = halvix::common::time::format_rfc3339(halvix::common::time::now_utc());
    std::vector<double> samples;
    for (int i = 0; i < 21; ++i) {
        const auto start = Clock::now();
        auto batch = db.with_connection([&](Connection& c) {
            return halvix::infrastructure::sqlite::pending_audit_sync_batch_since(
                c, owner, halvix::application::manager_sync::cloud::kAuditUploadBatchRows, since);
        });
        samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!batch) fail("selection", batch.error());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Uploads everything pending, run after run; each batch's time is taken between
// the pauses the run makes before every batch after its first.
Wave upload_all(halvix::test::ManagerSession& session) {
    Wave wave;
    const auto wave_start = Clock::now();
    for (;;) {
        auto mark = Clock::now();
        halvix::application::manager_sync::cloud::AuditUploadOptions options;
        options.pause = [&] {
            const auto now = Clock::now();
            wave.batch_seconds.push_back(std::chrono::duration<double>(now - mark).count());
            mark = now;
        };
        auto result = halvix::application::manager_sync::cloud::sync_pending_audit_logs(session.app, options);
        if (!result) fail("upload run", result.error());
        if (result->contains("errorCode")) fail("upload run", result->dump());
        const auto synced = result->at("synced").get<int>();
        if (synced == 0) break;
        wave.batch_seconds.push_back(std::chrono::duration<double>(Clock::now() - mark).count());
        wave.events += synced;
    }
    wave.seconds = std::chrono::duration<double>(Clock::now() - wave_start).count();
    return wave;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

using halvix::bench::median;

}  // namespace

int main(int argc, char** argv) {
    int waves = 10;
    int per_wave = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag(argv[i]);
        if (flag == "--waves") waves = std::max(2, std::atoi(argv[i + 1]));
        if (flag == "--events-per-wave") per_wave = std::max(100, std::atoi(argv[i + 1]));
    }

    halvix::test::ManagerSession session;
    session.set_setting("activeProfile", "organization");
    session.set_setting("oidcIssuer", kIssuer);
    session.set_setting("authSubject", kSubject);
    session.set_setting("organizationProfile", R"({"organizationSlug":"acme"})");
    session.manager.answer("POST", "/api/internal/audit-logs",
                           halvix::test::Reply::json(200, Json{{"rejectedIds", Json::array()}}));

    std::vector<Wave> done;
    for (int w = 0; w < waves; ++w) {
        add_pending(session.db(), w * per_wave, per_wave);
        const double selection = time_selection(session.db());
        done.push_back(upload_all(session));
        done.back().selection_seconds = selection;
        if (done.back().events != per_wave) {
            fail("upload", "wave " + std::to_string(w + 1) + " sent " + std::to_string(done.back().events) +
                               " of " + std::to_string(per_wave) + " events");
        }
        session.manager.clear_requests();
    }

    double seconds = 0;
    int events = 0;
    for (const Wave& wave : done) {
        seconds += wave.seconds;
        events += wave.events;
    }
    std::printf("audit upload to the fake manager on loopback: %d events in %d waves of %d, batches of %lld\n",
                events, waves, per_wave, static_cast<long long>(halvix::application::manager_sync::cloud::kAuditUploadBatchRows));
    std::printf("%-6s %14s %10s %16s %18s %16s\n", "wave", "rows uploaded", "events/s", "batch mean (ms)",
                "batch median (ms)", "selection (ms)");
    for (std::size_t w = 0; w < done.size(); ++w) {
        std::printf("%-6zu %14d %10.0f %16.3f %18.3f %16.3f\n", w + 1, static_cast<int>(w) * per_wave,
                    done[w].events / done[w].seconds, mean(done[w].batch_seconds) * 1000,
                    median(done[w].batch_seconds) * 1000, done[w].selection_seconds * 1000);
    }
    std::printf("events per second overall: %.0f\n", events / seconds);
    const double early = mean(done.front().batch_seconds);
    const double late = mean(done.back().batch_seconds);
    std::printf("cost of a batch, last wave / first wave: %.3f (means), %.3f (medians)   goal: about 1, not growing\n",
                late / early, median(done.back().batch_seconds) / median(done.front().batch_seconds));
    std::printf("selection of a batch alone, last wave / first wave: %.3f   goal: about 1, not growing\n",
                done.back().selection_seconds / done.front().selection_seconds);
    return 0;
}
