/*
 * Turns raw manager replies into usable pieces: a parsed body that is always an object, a member
 * lookup that tolerates non-object bodies, and the text shown when a request fails. That text
 * prefers the server's own message when it passes server_message's checks.
 */
#include "infrastructure/cloud/manager_reply.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace halvix::infrastructure::cloud {

namespace json = common::json;
namespace utf8 = common::utf8;

std::optional<std::string> server_message(const json::Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& raw = value->get_ref<const std::string&>();
    if (!utf8::is_valid(raw)) return std::nullopt;
    const std::string_view text = utf8::trim(raw);
    if (text.empty()) return std::nullopt;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = utf8::next_scalar(text, pos);
        // The count is raised before the character test, so a text of exactly
        // kMaxServerMessageChars scalars still passes; one more is refused.
        if (++count > kMaxServerMessageChars) return std::nullopt;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'<' || c == U'>') return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string> server_message(const json::Json& value) { return server_message(&value); }

const json::Json* member(const json::Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

json::Json parse_response_body(std::uint16_t status, std::string_view text) {
    if (utf8::trim(text).empty()) return json::Json::object();
    auto parsed = json::parse(text);
    if (parsed) return std::move(*parsed);
    // Only the status and byte size are logged, not the body. The caller then sees an empty
    // object, as for a blank body.
    const std::string line = fmt::format("API応答がJSONではありません（HTTP {}、{}バイト）\n", status, text.size());
    std::fputs(line.c_str(), stderr);
    return json::Json::object();
}

std::string non_success_text(const ManagerReply& reply) {
    if (auto message = server_message(member(reply.body, "error"))) return std::move(*message);
    // Without a usable "error" text, status 503 gives kManagerRequestFailed followed by "（503）".
    return fmt::format("{}（{}）", kManagerRequestFailed, reply.status);
}

}  // namespace halvix::infrastructure::cloud
