#pragma once
// What the manager answers, and how its replies are read: the reply record, the
// reading of a reply body as JSON, the filter for texts the manager supplies
// for display, and the error texts of the manager client (each in one place).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace halvix::infrastructure::cloud {

// The texts of the manager client.
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。";
inline constexpr std::string_view kTransportFailedPrefix = "API通信に失敗しました: ";
inline constexpr std::string_view kManagerUrlMissing = "管理サーバーURLが設定されていません";
inline constexpr std::string_view kManagerRequestFailed = "管理サーバーへのリクエストに失敗しました";
inline constexpr std::string_view kSessionExpiredEvent = "auth-session-expired";

// The longest text (in Unicode scalar values, after trimming) that the manager
// may have shown to the user.
inline constexpr std::size_t kMaxServerMessageChars = 200;

// One reply of the manager: its status and its body read as JSON.
struct ManagerReply {
    std::uint16_t status = 0;
    common::json::Json body;

    [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
};

// A text the manager supplied that may be shown to the user: a JSON string that,
// trimmed of Unicode white space, is not empty, has at most 200 scalar values,
// holds no control character (below U+0020, U+007F to U+009F) and neither "<"
// nor ">". The trimmed text, else none.
[[nodiscard]] std::optional<std::string> server_message(const common::json::Json* value);
[[nodiscard]] std::optional<std::string> server_message(const common::json::Json& value);

// The member `key` of an object reply, or null when there is none.
[[nodiscard]] const common::json::Json* member(const common::json::Json& body, std::string_view key);

// A reply body as JSON; never fails. A blank body gives an empty object. A body
// that is not one JSON value gives an empty object and leaves one line on
// standard error naming the status and the body's length in bytes (never the
// body itself).
common::json::Json parse_response_body(std::uint16_t status, std::string_view text);

// The failure text of a non-2xx reply: the body's acceptable `error` text, else
// "管理サーバーへのリクエストに失敗しました（{status}）".
std::string non_success_text(const ManagerReply& reply);

}  // namespace halvix::infrastructure::cloud
