#pragma once
// The runtime control protocol between the application and its sidecar.
//
// The application writes runtime control frames to the child's standard input:
// one compact JSON line {"generation":<g>,"runtime":<projection>} with object
// keys in ascending byte order. The child answers on its standard error with
// marker lines mixed into its diagnostics:
//   @@HALVIX_RUNTIME@@<status>:<generation>   its verdict on one frame
//   @@HALVIX_AUDIT@@<Base64url, no padding>    one audit event (a JSON value)
//   [INFO] Desktop v2 MCP HTTP proxy listening on ...   the HTTP sidecar is ready
//   @@HALVIX_STARTED@@                           the HTTP sidecar's first line: it runs
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/json.hpp"
#include "domain/runtime.hpp"

namespace halvix::infrastructure::sidecar_protocol {

using domain::runtime::ReadySignal;
using domain::runtime::RuntimeApplyResult;

inline constexpr std::string_view kRuntimeMarkerPrefix = "@@HALVIX_RUNTIME@@";
inline constexpr std::string_view kAuditMarkerPrefix = "@@HALVIX_AUDIT@@";
inline constexpr std::string_view kReadinessPrefix = "[INFO] Desktop v2 MCP HTTP proxy listening on ";
inline constexpr std::string_view kStartedMarker = "@@HALVIX_STARTED@@";

inline constexpr std::string_view kFrameWriteFailed = "MCP runtime control channelへの送信に失敗しました";
inline constexpr std::string_view kRuntimeRejected = "MCP runtimeの検証に失敗しました";
inline constexpr std::string_view kRuntimeUnconfirmed = "MCP runtime更新の確認が5秒以内に完了しませんでした";
// The projection holds a text that is not UTF-8 (texts read from the database may).
inline constexpr std::string_view kFrameNotUtf8 = "runtime control frame: the projection holds text that is not valid UTF-8";

// How long one write of a frame may wait for the child to take the bytes.
inline constexpr std::chrono::milliseconds kFrameWriteTimeout{5000};

// Where frames go: the child's standard-input pipe, or any other byte sink.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes every byte or fails with a short text.
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// A pipe descriptor (not owned). Each write must complete within `timeout`, so a
// child that stops reading cannot hold the caller; SIGPIPE is never raised.
class PipeWriter final : public ByteWriter {
public:
    explicit PipeWriter(int fd, std::chrono::milliseconds timeout = kFrameWriteTimeout)
        : fd_(fd), timeout_(timeout) {}
    std::expected<void, std::string> write(std::string_view bytes) override;

private:
    int fd_;
    std::chrono::milliseconds timeout_;
};

// The frame's bytes without the final line feed. Never throws: a text that is
// not UTF-8 gives kFrameNotUtf8.
std::expected<std::string, std::string> encode_runtime_control_frame(const common::json::Json& runtime,
                                                                     std::uint64_t generation);

// Writes the frame, then a line feed with a second write. A failed write gives
// kFrameWriteFailed; nothing is retried.
std::expected<void, std::string> write_runtime_control_frame(ByteWriter& stdin_writer,
                                                             const common::json::Json& runtime,
                                                             std::uint64_t generation);

// The text after kRuntimeMarkerPrefix: "<status>:<number>", split at the first
// ":"; the number is an optional "+" and ASCII digits up to 2^64-1. "applied"
// (exactly) gives applied, any other status failed; a malformed text gives none.
std::optional<RuntimeApplyResult> parse_runtime_marker(std::string_view after_prefix);

enum class LineKind {
    RuntimeResult,  // begins with kRuntimeMarkerPrefix
    Readiness,      // begins with kReadinessPrefix (also logged)
    Audit,          // begins with kAuditMarkerPrefix
    Started,        // begins with kStartedMarker
    Plain,          // everything else
};
LineKind classify_line(std::string_view line);

// Waits until the child's verdict on `generation` arrives; verdicts on other
// generations are consumed and dropped. Rejected: kRuntimeRejected; nothing in
// time or the reader gone: kRuntimeUnconfirmed.
std::expected<void, std::string> wait_for_runtime_result(common::channel::Receiver<RuntimeApplyResult>& results,
                                                         std::uint64_t generation,
                                                         std::chrono::steady_clock::duration timeout);

}  // namespace halvix::infrastructure::sidecar_protocol
