#pragma once
// The sidecar's standard error: split into lines, audit markers stored in the
// database, and the sidecar standard-error reader that sorts the lines of an
// HTTP sidecar into apply results, ready signals, audit events and log lines.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "domain/runtime.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::infrastructure::sidecar_protocol {

namespace fs = std::filesystem;

// Bytes read from the pipe at a time.
inline constexpr std::size_t kStderrReadBuffer = 8192;
// Longest line kept: an audit event carries at most two 16 KiB detection
// reports, so a megabyte leaves ample room. Longer lines are dropped.
inline constexpr std::size_t kMaxStderrLineBytes = 1024 * 1024;

// "[WARN] MCP HTTP監査イベントを保存できませんでした: {e}"
inline constexpr std::string_view kHttpAuditWarningPrefix = "[WARN] MCP HTTP監査イベントを保存できませんでした: ";
// "[WARN] sidecar standard-error line longer than {max} bytes dropped"
std::string overlong_line_warning(std::size_t max_line_bytes);

// Reads `fd` to its end (or the first read error) and hands each line to
// `on_line` without its "\n" and a "\r" just before it; a last line without a
// terminator counts. Lines are not checked for UTF-8. A line longer than
// `max_line_bytes` is skipped up to its line feed and reported once to
// `on_overlong`.
void read_stderr_lines(int fd, std::size_t max_line_bytes, const std::function<void(std::string_view)>& on_line,
                       const std::function<void()>& on_overlong);

// Stores audit markers through the audit intake. It opens the desktop database
// the full way (migration and seed checks) on its first marker and keeps that
// connection for its life; an opening that fails is tried again at the next marker.
class AuditMarkerStore {
public:
    // `database_file`: none for the usual database path.
    explicit AuditMarkerStore(std::optional<fs::path> database_file = std::nullopt)
        : database_file_(std::move(database_file)) {}

    // Decodes the text after the audit prefix and hands the event to the intake.
    // Stored or dropped by the intake: success. A text that does not decode or
    // parse, a database that cannot be opened or an event the intake refuses: the
    // error text.
    std::expected<void, std::string> store(std::string_view marker_text);

private:
    std::expected<sqlite::DesktopDatabase*, std::string> database();

    std::optional<fs::path> database_file_;
    std::optional<sqlite::DesktopDatabase> database_;
};

// What one sidecar standard-error reader owns for its whole life.
struct SidecarStderrReader {
    platform::pipe_io::OwnedFd stderr_pipe;
    common::channel::Sender<domain::runtime::RuntimeApplyResult> results;
    common::channel::Sender<domain::runtime::ReadySignal> ready;
    fs::path log_folder;
    std::optional<fs::path> database_file;  // none: the usual database path
    std::size_t max_line_bytes = kMaxStderrLineBytes;
    // Told once, at the child's first line (of any kind), and dropped then.
    std::optional<common::channel::Sender<domain::runtime::AliveSignal>> alive = std::nullopt;
};

// The thread body: reads until the child's standard error ends. The first line
// sends the alive signal; apply results and ready signals go to their channels;
// audit markers are stored (a failure writes one warning line to the
// child-process log); the started marker is dropped; every other line, the
// readiness line included, is appended to the child-process log, with bytes that
// are not UTF-8 replaced. At the end the pipe is closed and every sender dropped.
void run_sidecar_stderr_reader(SidecarStderrReader reader);

// "[WARN] MCP監査イベントを保存できませんでした: {e}"
inline constexpr std::string_view kProxyAuditWarningPrefix = "[WARN] MCP監査イベントを保存できませんでした: ";

// What the standard-error reader of a stdio launcher owns for its whole life.
struct ProxyStderrReader {
    platform::pipe_io::OwnedFd stderr_pipe;
    sqlite::DesktopDatabase database;  // the launcher's own connection
    fs::path log_folder;
    int echo_fd = 2;  // the launcher's standard error (not owned)
    std::size_t max_line_bytes = kMaxStderrLineBytes;
};

// The thread body: reads until the child's standard error ends. Audit markers are
// stored through the launcher's connection (a failure writes one warning line to
// the child-process log) and are neither echoed nor logged. Every other line,
// runtime markers and readiness lines included, is written unchanged with a line
// feed to `echo_fd` and then appended to the child-process log (bytes that are not
// UTF-8 replaced there). When `echo_fd` can no longer be written, lines are still
// logged. At the end the pipe is closed and the connection released.
void run_proxy_stderr_reader(ProxyStderrReader reader);

}  // namespace halvix::infrastructure::sidecar_protocol
