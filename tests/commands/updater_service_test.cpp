// The page's updater calls as start-up serves them: the real updater against a
// release feed on loopback, a real application folder, the progress events the
// page receives and the warnings in the real log.
#include "commands/updater.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/handle/background_tasks.hpp"
#include "application/handle/page_services.hpp"
#include "application/desktop_shell/updater/shell_updater.hpp"
#include "support/scoped_temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/update_release.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = halvix::commands::updater;
using halvix::common::json::Json;
using halvix::common::json::OrderedJson;
using halvix::test::make_tar_gz;
using halvix::test::MinisignKey;
using halvix::test::Reply;
using halvix::test::snapshot_tree;
using halvix::test::TarEntry;
using halvix::test::TestServer;
using halvix::test_support::ScopedTempDir;
using Result = std::expected<OrderedJson, std::string>;

constexpr const char* kFeedPath = "/desktop/updater/latest.json";
constexpr const char* kArchivePath = "/releases/halvix-0.4.22.tar.gz";

// Fixture that builds an application folder holding a two-file 0.4.21 tree, records its snapshot,
// and wires the app handle with a log under the temp directory, a background task set and an emit
// callback that collects every event the page would receive.
class UpdaterServiceTest : public ::testing::Test {
protected:
    UpdaterServiceTest() {
        fs::create_directories(folder() / "Contents/MacOS");
        fs::create_directories(folder() / "Contents/Resources/sidecar");
        // The folder's contents say 0.4.21, so install results can be told apart from the starting
        // state by content as well as by mode.
        std::ofstream(folder() / "Contents/MacOS/halvix") << "#!/bin/sh\necho 0.4.21\n";
        fs::permissions(folder() / "Contents/MacOS/halvix", fs::perms::owner_all);
        std::ofstream(folder() / "Contents/Resources/sidecar/index.mjs") << "// sidecar 0.4.21";
        // The baseline that every refused call is compared against, to show a failure left the
        // folder untouched.
        before_ = snapshot_tree(folder());
        // If the log cannot be created, app_.log stays empty and log_lines later finds no file and
        // returns nothing, so the log assertions would fail rather than crash.
        auto log = halvix::infrastructure::logging::LogState::create(temp_ / "logs");
        if (log) app_.log = std::make_shared<const halvix::infrastructure::logging::LogState>(*log);
        app_.tasks = std::make_shared<halvix::application::handle::BackgroundTasks>();
        // Guarded by mutex_ because progress events can be emitted while the test thread reads
        // events_; each event is stored as {name, payload}.
        app_.emit = [this](std::string_view name, const Json& payload) {
            const std::lock_guard lock(mutex_);
            events_.push_back(Json{{"name", std::string(name)}, {"payload", payload}});
        };
    }

    // The installed tree lives inside the temp directory, so it is removed with it.
    [[nodiscard]] fs::path folder() const { return temp_ / "Halvix"; }

    // The current version matches the folder's content, and the feed URL points at the loopback
    // server; only a release signed with `trusted` passes the download check.
    void use_updater(const MinisignKey& trusted) {
        halvix::application::desktop_shell::updater::UpdaterSettings settings;
        settings.public_key = trusted.public_key_compiled();
        settings.feed_url = server_.url(kFeedPath);
        settings.current_version = "0.4.21";
        settings.installed_tree = folder();
        app_.desktop.updater = halvix::application::desktop_shell::updater::make_shell_updater(std::move(settings));
    }

    // Serves a feed naming 0.4.22 for this build's default target, with the archive's URL and a
    // signature made by `signer`; passing a key other than the trusted one yields a release whose
    // signature does not verify.
    void publish(const MinisignKey& signer) {
        const std::string archive = make_tar_gz({
            {"Contents/MacOS/halvix", TarEntry::Type::File, "#!/bin/sh\necho 0.4.22\n", 0755},
            {"Contents/Resources/sidecar/index.mjs", TarEntry::Type::File, "// sidecar 0.4.22", 0644},
        });
        // Kept so the test can compare the Started event's contentLength and the sum of chunk
        // lengths against the archive's real size.
        archive_size_ = archive.size();
        server_.route("GET", kFeedPath,
                      Reply::json(200, {{"version", "0.4.22"},
                                        {"pub_date", "2026-12-01T09:00:00Z"},
                                        {"platforms",
                                         {{halvix::application::desktop_shell::updater::default_target(),
                                           {{"url", server_.url(kArchivePath)}, {"signature", signer.sign_base64(archive)}}}}}}));
        server_.route("GET", kArchivePath, Reply::text(200, archive, "application/gzip"));
    }

    // One call through the handler, waited for.
    Result call(const std::string& name, const Json& args) {
        // Built on first use, so it sees whatever updater use_updater put into app_; clearing
        // handler_ forces a rebuild from the current app_.
        if (!handler_) handler_ = updater::service_handler(app_);
        std::promise<Result> answer;
        auto future = answer.get_future();
        // The handler returns false for names it does not serve, and reports the answer through
        // the callback, which may run on another thread; the promise carries that answer back
        // here.
        const bool known = handler_(name, args, [&answer](Result result) { answer.set_value(std::move(result)); });
        EXPECT_TRUE(known) << name;
        if (!known) return std::unexpected(std::string("unknown"));
        // A result not ready in 60 seconds is recorded as a failure, though get() still blocks
        // until the callback runs.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }

    // The log's lines as JSON.
    [[nodiscard]] std::vector<Json> log_lines() const {
        std::vector<Json> lines;
        std::ifstream in(temp_ / "logs" / "app.log");
        // Each line of the log file is one JSON object; a line that is not JSON makes Json::parse
        // throw and the test fail.
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }

    ScopedTempDir temp_;
    TestServer server_;
    // Declared after server_ so the server exists when its trust() is called; the returned options
    // stay alive for the fixture's life.
    std::unique_ptr<halvix::platform::http::ScopedClientOptions> trust_ = server_.trust();
    halvix::application::handle::AppHandle app_;
    // Empty until the first call() builds it.
    halvix::application::handle::PageInvokeHandler handler_;
    std::map<std::string, std::string> before_;
    std::size_t archive_size_ = 0;
    std::mutex mutex_;
    // Written by the emit callback, read under mutex_.
    std::vector<Json> events_;
};

// Drives the full path check, download, install with one handle, checking refusals before download
// leave the folder as it was and that the log records exactly those refusals and the install.
TEST_F(UpdaterServiceTest, ChecksDownloadsWithProgressAndInstallsTheWholeFolder) {
    const MinisignKey key = MinisignKey::generate();
    use_updater(key);
    publish(key);

    // The headers given by the page are passed on to the feed request, which is checked on the
    // server side just below.
    const Result offered = call("updater.check", Json{{"headers", {{"X-Halvix-Profile", "organization"}}}});
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ((*offered)["version"], "0.4.22");
    EXPECT_EQ((*offered)["currentVersion"], "0.4.21");
    EXPECT_EQ((*offered)["date"], "2026-12-01T09:00:00Z");
    EXPECT_EQ(server_.requests_to(kFeedPath).at(0).header("X-Halvix-Profile"), "organization");
    // The rid is the handle the page must hand back to download and install this offered update.
    const auto rid = (*offered)["rid"].get<std::int64_t>();

    // Installing what was not downloaded, or a handle never given, is refused.
    EXPECT_EQ(call("updater.install", Json{{"rid", rid}, {"bytes", rid}}), Result(std::unexpected(std::string(updater::kNotDownloaded))));
    EXPECT_EQ(call("updater.download", Json{{"rid", rid + 100}}), Result(std::unexpected(std::string(updater::kUnknownUpdate))));
    EXPECT_EQ(snapshot_tree(folder()), before_);

    const Result bytes = call("updater.download", Json{{"rid", rid}});
    ASSERT_TRUE(bytes) << bytes.error();
    {
        const std::lock_guard lock(mutex_);
        // At least a Started event, one chunk and a Finished event.
        ASSERT_GE(events_.size(), 3U);
        EXPECT_EQ(events_.front(), (Json{{"name", std::string(updater::kProgressEvent)},
                                         {"payload", {{"rid", rid}, {"event", "Started"}, {"data", {{"contentLength", archive_size_}}}}}}));
        EXPECT_EQ(events_.back()["payload"], (Json{{"rid", rid}, {"event", "Finished"}, {"data", Json::object()}}));
        std::size_t sum = 0;
        // Every event between the first and the last is a chunk; their lengths must add up to
        // exactly the archive size.
        for (std::size_t i = 1; i + 1 < events_.size(); ++i) sum += events_[i]["payload"]["data"]["chunkLength"].get<std::size_t>();
        EXPECT_EQ(sum, archive_size_);
    }

    // The download's result goes back unchanged as the install's bytes.
    const Result installed = call("updater.install", Json{{"rid", rid}, {"bytes", *bytes}});
    ASSERT_TRUE(installed) << installed.error();
    const auto after = snapshot_tree(folder());
    // Snapshot entries read as kind, octal mode, then content; the modes 755 and 644 come from the
    // archive entries.
    EXPECT_EQ(after.at("Contents/MacOS/halvix"), "file 755 #!/bin/sh\necho 0.4.22\n");
    EXPECT_EQ(after.at("Contents/Resources/sidecar/index.mjs"), "file 644 // sidecar 0.4.22");

    // The refusals were logged once each, with their reasons; the install too.
    const auto lines = log_lines();
    std::vector<std::pair<std::string, std::string>> logged;
    for (const Json& line : lines) logged.emplace_back(line["level"].get<std::string>(), line["message"].get<std::string>());
    // Only the two refusals were warnings, in call order, then one info line for the install; a
    // successful check or download adds nothing.
    EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{
                          {"warn", std::string(updater::kInstallFailed)},
                          {"warn", std::string(updater::kDownloadFailed)},
                          {"info", std::string(updater::kInstalled)}}));
    EXPECT_EQ(lines.at(0)["context"]["error"].get<std::string>(), updater::kNotDownloaded);
}

// A release signed with another key, a feed that fails, a build without a key:
// each call fails with its reason, logged once as a warning, and the folder
// stays as it was.
TEST_F(UpdaterServiceTest, RefusalsAreLoggedOnceWithTheirReasons) {
    const MinisignKey key = MinisignKey::generate();
    use_updater(key);
    // The feed is signed with a fresh key the updater does not trust, so the check still offers
    // the update but the download is refused.
    publish(MinisignKey::generate());
    const Result offered = call("updater.check", Json::object());
    ASSERT_TRUE(offered) << offered.error();
    const Result bytes = call("updater.download", Json{{"rid", (*offered)["rid"].get<std::int64_t>()}});
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find("made with another key"), std::string::npos) << bytes.error();

    // Replacing the feed route makes the next check fail with the server's 500.
    server_.route("GET", kFeedPath, Reply::text(500, "down"));
    const Result failed_check = call("updater.check", Json::object());
    ASSERT_FALSE(failed_check);
    // Headers that are a string, not an object, are refused with a fixed message before any
    // request.
    EXPECT_EQ(call("updater.check", Json{{"headers", "X-Halvix-Profile"}}),
              Result(std::unexpected(std::string("the update check's headers are not an object"))));

    // With no updater and the handler rebuilt, each application service answers kNoUpdater.
    app_.desktop.updater.reset();
    handler_ = nullptr;
    for (const std::string_view name : halvix::application::handle::page_service::kApplicationServices) {
        EXPECT_EQ(call(std::string(name), Json::object()), Result(std::unexpected(std::string(updater::kNoUpdater)))) << name;
    }
    // Other services are not the updater's.
    EXPECT_FALSE(updater::service_handler(app_)("process.exit", Json::object(), [](Result) {}));
    EXPECT_FALSE(updater::service_handler(app_)("updater.uninstall", Json::object(), [](Result) {}));

    EXPECT_EQ(snapshot_tree(folder()), before_);
    const auto lines = log_lines();
    std::vector<std::string> logged;
    for (const Json& line : lines) {
        EXPECT_EQ(line["level"], "warn");
        logged.push_back(line["message"].get<std::string>() + ": " + line["context"]["error"].get<std::string>());
    }
    // Seven warnings are expected: the download, the failed check, the bad-headers check, then one
    // per application service; the test expects check first and install last among those.
    ASSERT_EQ(logged.size(), 7U);
    EXPECT_EQ(logged[0], std::string(updater::kDownloadFailed) + ": " + bytes.error());
    EXPECT_EQ(logged[1], std::string(updater::kCheckFailed) + ": " + failed_check.error());
    EXPECT_EQ(logged[3], std::string(updater::kCheckFailed) + ": " + std::string(updater::kNoUpdater));
    EXPECT_EQ(logged[6], std::string(updater::kInstallFailed) + ": " + std::string(updater::kNoUpdater));
}

}  // namespace
