/*
 * Serves the page's updater calls outside the command table: check, download, install, and
 * download-and-install, each run as a background task. A check stores the offered update under a
 * fresh id (rid) and returns it. A download needs that rid and returns a second id for the
 * downloaded bytes, and an install needs both ids to match the latest download. All of this state
 * lives in one Calls object shared by the handler, so ids persist across calls, and every failure
 * is logged as a warning before it is answered.
 */
#include "commands/updater.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "application/handle/background_tasks.hpp"
#include "application/handle/page_services.hpp"
#include "commands/dispatcher.hpp"

namespace halvix::commands::updater {

namespace {

using application::handle::DownloadEvent;
using application::handle::UpdateInfo;
using application::handle::UpdaterService;
using common::json::Json;
using common::json::OrderedJson;
using Result = std::expected<OrderedJson, std::string>;
namespace logging = infrastructure::logging;

// DownloadAndInstall shares Install's failure message.
enum class Operation { Check, Download, Install, DownloadAndInstall };

std::optional<Operation> operation_of(std::string_view name) {
    namespace service = application::handle::page_service;
    if (name == service::kUpdaterCheck) return Operation::Check;
    if (name == service::kUpdaterDownload) return Operation::Download;
    if (name == service::kUpdaterInstall) return Operation::Install;
    if (name == service::kUpdaterDownloadAndInstall) return Operation::DownloadAndInstall;
    return std::nullopt;
}

std::string_view failure_message(Operation operation) {
    switch (operation) {
        case Operation::Check:
            return kCheckFailed;
        case Operation::Download:
            return kDownloadFailed;
        case Operation::Install:
        case Operation::DownloadAndInstall:
            return kInstallFailed;
    }
    return kInstallFailed;
}

// Only an integer JSON number counts. A value such as 3.0 or "3" gives nullopt, which the callers
// turn into kUnknownUpdate or kNotDownloaded.
std::optional<std::int64_t> integer_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto found = args.find(key);
    if (found == args.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

// Args that are not an object, or that have no headers or null headers, mean no headers. Headers
// that are present must be an object whose values are all strings, or the whole check is refused.
// For example, {"headers":{"A":"1","B":2}} fails on B.
std::expected<UpdaterService::Headers, std::string> headers_arg(const Json& args) {
    UpdaterService::Headers headers;
    if (!args.is_object() || !args.contains("headers") || args["headers"].is_null()) return headers;
    const Json& given = args["headers"];
    if (!given.is_object()) return std::unexpected(std::string("the update check's headers are not an object"));
    for (const auto& [name, value] : given.items()) {
        if (!value.is_string()) return std::unexpected(std::string("the update check's headers are not texts"));
        headers.emplace_back(name, value.get<std::string>());
    }
    return headers;
}

// These names fill the progress event's "event" field. A kind outside the switch falls back to
// Progress.
const char* event_name(DownloadEvent::Kind kind) {
    switch (kind) {
        case DownloadEvent::Kind::Started:
            return "Started";
        case DownloadEvent::Kind::Progress:
            return "Progress";
        case DownloadEvent::Kind::Finished:
            return "Finished";
    }
    return "Progress";
}

// The handles the page holds: the update of the latest check and, once it is
// downloaded, the handle of its bytes (the bytes stay in the updater).
class Handles {
public:
    // Update ids and bytes ids come from one counter, so they never coincide. Each offer drops
    // every earlier update and any download, so only the latest check's rid stays valid. If two
    // checks give rid 1 and then rid 2, a download with rid 1 answers kUnknownUpdate.
    std::int64_t offer(UpdateInfo update) {
        const std::lock_guard lock(mutex_);
        const std::int64_t rid = ++last_id_;
        updates_.clear();
        updates_.emplace(rid, std::move(update));
        downloaded_.reset();
        return rid;
    }

    // Returns a copy, so the caller works on it without holding the lock.
    std::optional<UpdateInfo> find(std::int64_t rid) const {
        const std::lock_guard lock(mutex_);
        const auto found = updates_.find(rid);
        if (found == updates_.end()) return std::nullopt;
        return found->second;
    }

    // Keeps only the latest download. After a check gives rid 1, a download gives bytes 2 and a
    // second download gives bytes 3, an install with bytes 2 is refused.
    std::int64_t downloaded(std::int64_t rid) {
        const std::lock_guard lock(mutex_);
        const std::int64_t bytes = ++last_id_;
        downloaded_ = std::pair{rid, bytes};
        return bytes;
    }

    // Both ids must match the stored pair, so a bytes id from an earlier offer never allows
    // installing a later one.
    [[nodiscard]] bool is_downloaded(std::int64_t rid, std::int64_t bytes) const {
        const std::lock_guard lock(mutex_);
        return downloaded_ == std::pair{rid, bytes};
    }

private:
    // Declared mutable so that the const find and is_downloaded can lock. After the first offer
    // the map holds exactly one entry.
    mutable std::mutex mutex_;
    std::int64_t last_id_ = 0;
    std::map<std::int64_t, UpdateInfo> updates_;
    std::optional<std::pair<std::int64_t, std::int64_t>> downloaded_;
};

struct Calls {
    std::shared_ptr<UpdaterService> updater;
    std::shared_ptr<application::handle::ProcessControl> process;
    std::shared_ptr<const logging::LogState> log;
    application::handle::EmitEvent emit;
    Handles handles;

    void warn(Operation operation, const std::string& reason) const {
        if (log) logging::push(*log, logging::Level::Warn, failure_message(operation), Json{{"error", reason}});
    }

    // Turns download events into progress events keyed by rid. contentLength is sent only on
    // Started and only when known, chunkLength only on Progress, and Finished carries empty data.
    // The callback captures this, and each job holds the shared Calls.
    std::expected<void, std::string> download(std::int64_t rid, const UpdateInfo& update) const {
        return updater->download(update, [this, rid](const DownloadEvent& event) {
            if (!emit) return;
            Json data = Json::object();
            if (event.kind == DownloadEvent::Kind::Started && event.content_length) {
                data["contentLength"] = *event.content_length;
            }
            if (event.kind == DownloadEvent::Kind::Progress) data["chunkLength"] = event.chunk_length;
            emit(kProgressEvent, Json{{"rid", rid}, {"event", event_name(event.kind)}, {"data", std::move(data)}});
        });
    }

    std::expected<void, std::string> install(const UpdateInfo& update) const {
        // Once the new folder is in place (the old one still going), whatever
        // ends the window from then on, the application comes back from it.
        auto installed = updater->install(update, [this] {
            if (process) process->update_installed();
        });
        if (!installed) return installed;
        // Success is logged at info with the version. Failures return without logging here because
        // the handler's warn reports them.
        if (log) logging::push(*log, logging::Level::Info, kInstalled, Json{{"version", update.version}});
        return installed;
    }

    Result run(Operation operation, const Json& args) {
        // This check comes first for every operation, so without an updater even a check fails
        // with kNoUpdater.
        if (!updater) return std::unexpected(std::string(kNoUpdater));
        if (operation == Operation::Check) {
            auto headers = headers_arg(args);
            if (!headers) return std::unexpected(headers.error());
            auto offered = updater->check(*headers);
            if (!offered) return std::unexpected(offered.error());
            // When no update is offered, the call answers null and the stored handles stay as they
            // were.
            if (!*offered) return OrderedJson(nullptr);
            const UpdateInfo& update = **offered;
            OrderedJson handle = OrderedJson::object();
            handle["version"] = update.version;
            handle["currentVersion"] = update.current_version;
            // A missing date or missing notes become JSON null. The notes are sent under "body".
            handle["date"] = update.date ? OrderedJson(*update.date) : OrderedJson(nullptr);
            handle["body"] = update.notes ? OrderedJson(*update.notes) : OrderedJson(nullptr);
            handle["rid"] = handles.offer(update);
            return handle;
        }
        const auto rid = integer_arg(args, "rid");
        const std::optional<UpdateInfo> update = rid ? handles.find(*rid) : std::nullopt;
        if (!update) return std::unexpected(std::string(kUnknownUpdate));
        switch (operation) {
            case Operation::Download: {
                auto done = download(*rid, *update);
                if (!done) return std::unexpected(done.error());
                return OrderedJson(handles.downloaded(*rid));
            }
            case Operation::Install: {
                const auto bytes = integer_arg(args, "bytes");
                if (!bytes || !handles.is_downloaded(*rid, *bytes)) return std::unexpected(std::string(kNotDownloaded));
                auto done = install(*update);
                if (!done) return std::unexpected(done.error());
                return OrderedJson(nullptr);
            }
            case Operation::DownloadAndInstall: {
                auto done = download(*rid, *update);
                if (!done) return std::unexpected(done.error());
                (void)handles.downloaded(*rid);
                done = install(*update);
                if (!done) return std::unexpected(done.error());
                return OrderedJson(nullptr);
            }
            case Operation::Check:
                break;
        }
        return std::unexpected(std::string(kUnknownUpdate));
    }
};

}  // namespace

application::handle::PageInvokeHandler service_handler(const application::handle::AppHandle& app) {
    // Every call of the returned handler uses this one Calls object, so the ids persist between
    // calls. The task set is held weakly, so the handler does not keep it alive, and once it is
    // gone every call answers kShuttingDown.
    auto calls = std::make_shared<Calls>();
    calls->updater = app.desktop.updater;
    calls->process = app.desktop.process;
    calls->log = app.log;
    calls->emit = app.emit;
    std::weak_ptr<application::handle::BackgroundTasks> tasks = app.tasks;
    return [calls, tasks](std::string_view name, const Json& args, application::handle::PageReply reply) {
        const auto operation = operation_of(name);
        // false means the name is not an updater call, and reply is left untouched.
        if (!operation) return false;
        auto shared_reply = std::make_shared<application::handle::PageReply>(std::move(reply));
        auto job = [calls, op = *operation, args, shared_reply](std::stop_token) {
            Result result;
            try {
                result = calls->run(op, args);
            } catch (const std::exception& e) {
                result = std::unexpected(std::string(e.what()));
            }
            if (!result) calls->warn(op, result.error());
            (*shared_reply)(std::move(result));
        };
        const auto running = tasks.lock();
        // Whether the set is gone or refuses the job, the reply is answered once with
        // kShuttingDown. true means the name was handled.
        if (!running || !running->spawn(std::move(job))) (*shared_reply)(std::unexpected(std::string(kShuttingDown)));
        return true;
    };
}

}  // namespace halvix::commands::updater
