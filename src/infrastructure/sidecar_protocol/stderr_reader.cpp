/*
 * Turns a child's standard error into lines and routes each one. read_stderr_lines does the byte
 * work: it reads chunks, joins pieces that cross chunk boundaries into one line, and drops lines
 * over the limit while reporting them. The two thread bodies supply the callbacks. The sidecar
 * reader sends verdicts, ready and alive signals to channels and stores audit markers through an
 * AuditMarkerStore that opens its database at the first marker. The proxy reader stores markers on
 * the connection it was handed and echoes other lines to its own standard error. Both log through
 * the child-process log and close the pipe when the stream ends.
 */
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sqlite/audit.hpp"

namespace halvix::infrastructure::sidecar_protocol {

std::string overlong_line_warning(std::size_t max_line_bytes) {
    return fmt::format("[WARN] sidecar standard-error line longer than {} bytes dropped", max_line_bytes);
}

void read_stderr_lines(int fd, std::size_t max_line_bytes, const std::function<void(std::string_view)>& on_line,
                       const std::function<void()>& on_overlong) {
    // The buffer is reused for every read; `line` carries a partial line from one chunk to the
    // next.
    std::vector<char> buffer(kStderrReadBuffer);
    std::string line;
    bool skipping = false;  // inside a line that grew too long: drop up to its line feed
    const auto finish_line = [&] {
        // The "\r" is removed before the length check, so a line of max_line_bytes + 1 bytes
        // ending in "\r" is still delivered.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > max_line_bytes) {
            on_overlong();
        } else {
            on_line(line);
        }
        line.clear();
    };
    for (;;) {
        auto got = platform::pipe_io::read_some(fd, buffer.data(), buffer.size());
        // A read error and end of file both end reading; they are not told apart.
        if (!got || *got == 0) break;
        std::string_view chunk(buffer.data(), *got);
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            // When there is no line feed, substr takes the rest of the chunk, which is the
            // unterminated tail.
            const std::string_view piece = chunk.substr(0, newline);
            if (!skipping) {
                // Example with max 10: `line` holds 8 bytes and the piece has 4, and 12 > 11
                // starts skipping. The line is reported now, once, not when its line feed arrives.
                if (line.size() + piece.size() > max_line_bytes + 1) {
                    // One byte of slack for a "\r" that the terminator removes.
                    skipping = true;
                    line.clear();
                    on_overlong();
                } else {
                    line.append(piece);
                }
            }
            if (newline == std::string_view::npos) break;
            // The line feed ends the skip, so the next byte begins a fresh line.
            if (skipping) {
                skipping = false;
            } else {
                finish_line();
            }
            // A chunk that ends exactly in "\n" becomes empty here and ends the inner loop.
            chunk.remove_prefix(newline + 1);
        }
    }
    // A last line without a terminator is delivered at end of stream. A line that was being
    // skipped is not reported a second time.
    if (!skipping && !line.empty()) finish_line();
}

std::expected<sqlite::DesktopDatabase*, std::string> AuditMarkerStore::database() {
    if (database_) return &*database_;
    fs::path path;
    if (database_file_) {
        path = *database_file_;
    } else {
        auto resolved = sqlite::database_path();
        HALVIX_TRY(resolved);
        path = std::move(*resolved);
    }
    auto opened = sqlite::DesktopDatabase::open_path(path);
    HALVIX_TRY(opened);
    // The connection is stored only after a successful open, so a failure leaves database_ empty
    // and the next marker tries again.
    database_.emplace(std::move(*opened));
    return &*database_;
}

std::expected<void, std::string> AuditMarkerStore::store(std::string_view marker_text) {
    // The marker is decoded before the database is touched, so a malformed marker never opens it.
    auto event = sqlite::decode_audit_event(marker_text);
    HALVIX_TRY(event);
    auto db = database();
    HALVIX_TRY(db);
    auto recorded = sqlite::record_proxy_audit(**db, *event);
    HALVIX_TRY(recorded);
    // record_proxy_audit's true (stored) and false (dropped) both map to success.
    return {};  // stored, or dropped because no MCP connection matches
}

void run_sidecar_stderr_reader(SidecarStderrReader reader) {
    AuditMarkerStore audit(reader.database_file);
    // The sender is reset after one send, so later lines skip it. A send to a receiver that is
    // gone is ignored.
    const auto tell_alive = [&] {
        if (!reader.alive) return;
        (void)reader.alive->send(domain::runtime::AliveSignal{});
        reader.alive.reset();
    };
    const auto on_line = [&](std::string_view line) {
        tell_alive();
        switch (classify_line(line)) {
            case LineKind::RuntimeResult:
                // A malformed runtime marker is dropped silently.
                if (auto result = parse_runtime_marker(line.substr(kRuntimeMarkerPrefix.size()))) {
                    (void)reader.results.send(*result);
                }
                return;  // never logged, valid or not
            case LineKind::Audit:
                if (auto stored = audit.store(line.substr(kAuditMarkerPrefix.size())); !stored) {
                    logging::append_stdio_line(reader.log_folder,
                                               std::string(kHttpAuditWarningPrefix) + stored.error());
                }
                return;  // never logged
            case LineKind::Readiness:
                (void)reader.ready.send(domain::runtime::ReadySignal{});
                break;
            case LineKind::Started:
                return;  // told above, never logged
            case LineKind::Plain:
                break;
        }
        // Bytes that are not UTF-8 are replaced only in the log copy.
        logging::append_stdio_line(reader.log_folder, common::utf8::to_valid(line));
    };
    const auto on_overlong = [&] {
        // An overlong line also counts as the child's first sign of life.
        tell_alive();
        logging::append_stdio_line(reader.log_folder, overlong_line_warning(reader.max_line_bytes));
    };
    read_stderr_lines(reader.stderr_pipe.get(), reader.max_line_bytes, on_line, on_overlong);
    reader.stderr_pipe.reset();
    // The senders go with `reader`: receivers then see the channels disconnected.
}

void run_proxy_stderr_reader(ProxyStderrReader reader) {
    // After the first failed echo write, echoing stops for good while logging continues.
    bool echo_open = true;
    std::string echoed;
    const auto on_line = [&](std::string_view line) {
        if (classify_line(line) == LineKind::Audit) {
            std::expected<void, std::string> stored;
            if (auto event = sqlite::decode_audit_event(line.substr(kAuditMarkerPrefix.size())); !event) {
                stored = std::unexpected(event.error());
            } else if (auto recorded = sqlite::record_proxy_audit(reader.database, *event); !recorded) {
                stored = std::unexpected(recorded.error());
            }
            if (!stored) {
                logging::append_stdio_line(reader.log_folder,
                                           std::string(kProxyAuditWarningPrefix) + stored.error());
            }
            return;  // never echoed, never logged
        }
        if (echo_open) {
            // The buffer is reused across lines; the line feed that read_stderr_lines stripped
            // (with any "\r") is added back.
            echoed.assign(line);
            echoed.push_back('\n');
            // Unlike PipeWriter, no deadline is passed here.
            echo_open = platform::pipe_io::write_all_waiting(reader.echo_fd, echoed).has_value();
        }
        logging::append_stdio_line(reader.log_folder, common::utf8::to_valid(line));
    };
    const auto on_overlong = [&] {
        // Overlong lines are never echoed; only the warning is logged.
        logging::append_stdio_line(reader.log_folder, overlong_line_warning(reader.max_line_bytes));
    };
    read_stderr_lines(reader.stderr_pipe.get(), reader.max_line_bytes, on_line, on_overlong);
    reader.stderr_pipe.reset();
    // The connection goes with `reader`.
}

}  // namespace halvix::infrastructure::sidecar_protocol
