/*
 * Reads the manager's answer to an audit upload: which batch rows it refused, which short error
 * code to record, and whether a non-2xx status counts as Rejected or Failed. The id helpers accept
 * JSON integers or digit texts. Anything outside the signed 64-bit range becomes none rather than
 * wrapping.
 */
#include "infrastructure/cloud/audit_upload.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace halvix::infrastructure::cloud {
namespace {

using common::json::Json;

// A signed decimal integer: an optional "+" or "-" and at least one digit.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    bool negative = false;
    // A lone sign leaves the text empty and is refused on the next line.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only ASCII digits may follow the sign, so spaces, a second sign or a decimal point are
    // refused.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Read the magnitude unsigned so that the most negative value fits too.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A magnitude beyond 64 unsigned bits makes from_chars report an error.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    // Example: "-9223372036854775808" reads as kMax + 1 and becomes the smallest int64 directly,
    // since that magnitude has no positive int64 to negate.
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> counted_id(const Json& element) {
    // Floating-point numbers, booleans and other types fall through to the final return and give
    // none.
    if (element.is_number_integer() && !element.is_number_unsigned()) return element.get<std::int64_t>();
    if (element.is_number_unsigned()) {
        const auto value = element.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (element.is_string()) return parse_signed_decimal(element.get_ref<const std::string&>());
    return std::nullopt;
}

bool is_blank(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace

std::optional<std::vector<std::int64_t>> parse_rejected_audit_ids(const Json& reply,
                                                                  std::span<const std::int64_t> batch_ids) {
    if (!reply.is_object()) return std::nullopt;
    const auto it = reply.find("rejectedIds");
    // The length limit counts raw elements, duplicates and foreign ids included: for batch {5, 7},
    // ["7", 5, 7] is refused as a whole.
    if (it == reply.end() || !it->is_array() || it->size() > batch_ids.size()) return std::nullopt;
    std::vector<std::int64_t> rejected;
    for (const Json& element : *it) {
        const auto id = counted_id(element);
        // Elements that are not ids, or name no row of this batch, are dropped silently: for batch
        // {5, 7}, ["7", 9, 1.5] gives {7}.
        if (id && std::ranges::find(batch_ids, *id) != batch_ids.end()) rejected.push_back(*id);
    }
    std::ranges::sort(rejected);
    const auto [first, last] = std::ranges::unique(rejected);
    rejected.erase(first, last);
    return rejected;
}

std::string sync_error_code(const Json& reply, std::uint16_t status) {
    if (reply.is_object()) {
        const auto it = reply.find("error");
        if (it != reply.end() && it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            if (!text.empty() && !is_blank(text)) {
                // The first 64 characters (a character starts at every byte that
                // is not a UTF-8 continuation byte).
                std::size_t characters = 0;
                std::size_t cut = 0;
                for (; cut < text.size(); ++cut) {
                    // Only lead bytes are counted, and the loop breaks at the first byte of the
                    // 65th character, so the 64th keeps its continuation bytes; 70 ASCII letters
                    // are cut at 64.
                    if ((static_cast<unsigned char>(text[cut]) & 0xC0U) != 0x80U) {
                        if (characters == kMaxSyncErrorCodeChars) break;
                        ++characters;
                    }
                }
                return text.substr(0, cut);
            }
        }
    }
    // Also reached when the reply is not an object, or "error" is missing, not a string, or only
    // ASCII white space; status 503 gives HTTP_503.
    return fmt::format("HTTP_{}", status);
}

std::string sync_transport_error_code(std::string_view error_text) {
    // Substring tests in this order, so the time-out phrase wins when both phrases appear.
    if (error_text.find("timed out") != std::string_view::npos) return "TIMEOUT";
    if (error_text.find("API通信に失敗") != std::string_view::npos) return "NETWORK_ERROR";
    return "SYNC_FAILED";
}

sqlite::AuditSyncOutcome outcome_of_status(std::uint16_t status) {
    // Any status not listed, 5xx and other 4xx included, becomes Failed and leaves the retry count
    // alone.
    switch (status) {
        case 400:
        case 403:
        case 413:
        case 422:
            return sqlite::AuditSyncOutcome::Rejected;
        default:
            return sqlite::AuditSyncOutcome::Failed;
    }
}

}  // namespace halvix::infrastructure::cloud
