/*
 * Implements the application's side of the runtime control exchange. A frame is built as one line
 * of compact JSON and written through a ByteWriter; the child's verdict markers are picked out of
 * its standard-error lines by prefix and parsed into RuntimeApplyResult values; a waiter then
 * drains a channel of those verdicts until the one for its generation arrives. The functions share
 * no state, but they are used in order: write the frame for generation g, then wait for g on the
 * channel that the standard-error reader feeds.
 */
#include "infrastructure/sidecar_protocol/protocol.hpp"

#include <charconv>
#include <variant>

#include "common/try.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::infrastructure::sidecar_protocol {

using common::json::Json;

std::expected<void, std::string> PipeWriter::write(std::string_view bytes) {
    const auto written =
        platform::pipe_io::write_all(fd_, bytes, std::chrono::steady_clock::now() + timeout_);
    if (written) return {};
    // Only a time-out is told apart; every other pipe error becomes "write failed", and its
    // details are not passed on.
    return std::unexpected(std::string(written.error().code == std::errc::timed_out
                                           ? "write timed out"
                                           : "write failed"));
}

std::expected<std::string, std::string> encode_runtime_control_frame(const Json& runtime,
                                                                     std::uint64_t generation) {
    // Same bytes as dumping {"generation":g,"runtime":runtime}, without copying the projection.
    std::string frame;
    frame.reserve(128);
    frame += "{\"generation\":";
    frame += std::to_string(generation);
    frame += ",\"runtime\":";
    try {
        // Indent -1 gives one line with no spaces. The strict handler throws on bytes that are not
        // UTF-8 instead of replacing them, so a frame never carries altered text.
        frame += runtime.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        // The library's text would quote a byte of the offending text, which may be a credential.
        return std::unexpected(std::string(kFrameNotUtf8));
    } catch (const std::exception& e) {
        // Any other exception, such as an allocation failure, is returned with its own message.
        return std::unexpected(std::string(e.what()));
    }
    frame += '}';
    return frame;
}

std::expected<void, std::string> write_runtime_control_frame(ByteWriter& stdin_writer, const Json& runtime,
                                                             std::uint64_t generation) {
    auto frame = encode_runtime_control_frame(runtime, generation);
    HALVIX_TRY(frame);
    // Both writes report the same text on failure, and the writer's own message is dropped.
    if (!stdin_writer.write(*frame)) return std::unexpected(std::string(kFrameWriteFailed));
    if (!stdin_writer.write("\n")) return std::unexpected(std::string(kFrameWriteFailed));
    return {};
}

std::optional<RuntimeApplyResult> parse_runtime_marker(std::string_view after_prefix) {
    const auto colon = after_prefix.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view status = after_prefix.substr(0, colon);
    std::string_view number = after_prefix.substr(colon + 1);
    // A single leading "+" is accepted, so "applied:+42" reads like "applied:42". A second sign,
    // as in "+-7", fails the digit check below.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    for (const char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t generation = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), generation);
    // from_chars reports out of range above 2^64-1, so a number such as "18446744073709551616"
    // gives none instead of wrapping.
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    // The comparison is exact: "applied:5" gives applied(5), while "Applied:5" or "rejected:5"
    // gives failed(5).
    return status == "applied" ? RuntimeApplyResult::applied(generation) : RuntimeApplyResult::failed(generation);
}

LineKind classify_line(std::string_view line) {
    // Each test matches the whole prefix, so a line such as "@@HALVIX_RUNTIME" without the closing
    // "@@" is Plain.
    if (line.starts_with(kRuntimeMarkerPrefix)) return LineKind::RuntimeResult;
    if (line.starts_with(kReadinessPrefix)) return LineKind::Readiness;
    if (line.starts_with(kAuditMarkerPrefix)) return LineKind::Audit;
    if (line.starts_with(kStartedMarker)) return LineKind::Started;
    return LineKind::Plain;
}

std::expected<void, std::string> wait_for_runtime_result(common::channel::Receiver<RuntimeApplyResult>& results,
                                                         std::uint64_t generation,
                                                         std::chrono::steady_clock::duration timeout) {
    // The deadline is computed once, so dropping stale verdicts never extends the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto received = results.receive_until(deadline);
        const auto* result = std::get_if<RuntimeApplyResult>(&received);
        // A time-out and a disconnected channel both leave no result, and both count as
        // unconfirmed.
        if (result == nullptr) return std::unexpected(std::string(kRuntimeUnconfirmed));
        // Verdicts left over from earlier frames are consumed here so that they cannot satisfy a
        // later wait.
        if (result->generation != generation) continue;
        if (result->status == RuntimeApplyResult::Status::Applied) return {};
        return std::unexpected(std::string(kRuntimeRejected));
    }
}

}  // namespace halvix::infrastructure::sidecar_protocol
