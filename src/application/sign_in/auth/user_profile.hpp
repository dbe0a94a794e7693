#pragma once
// The signed-in user as the page shows them: name, e-mail address, user name
// and subject, taken from the ID token's claims and completed from the identity
// provider's userinfo endpoint when the ID token lacks them.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/sign_in/auth/exchange.hpp"
#include "common/json.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::sign_in::auth {

struct AuthProfile {
    std::optional<std::string> name;                // "name"    <- claim "name"
    std::optional<std::string> email;               // "email"   <- claim "email"
    std::optional<std::string> preferred_username;  // "preferredUsername" <- claim "preferred_username"
    std::optional<std::string> subject;             // "subject" <- claim "sub"

    friend bool operator==(const AuthProfile&, const AuthProfile&) = default;
};

// {"name":…,"email":…,"preferredUsername":…,"subject":…}, each a text or null.
common::json::OrderedJson to_json(const AuthProfile& profile);

// The claim's value when it is a JSON text with a character that is not white
// space, exactly as it stands; otherwise none.
std::optional<std::string> claim(const common::json::Json& claims, std::string_view key);

// True without a usable "sub", or when "name", "email" and "preferred_username"
// are all unusable.
bool profile_claims_are_incomplete(const common::json::Json& claims);

// For "sub", "name", "email", "preferred_username" in this order: where the
// target has no usable value and the source has one, the source's text replaces
// it. Usable target values are never overwritten. A target that is not an object
// is left alone.
void merge_missing_claims(common::json::Json& target, const common::json::Json& source);

// GET of the userinfo endpoint (which must be https) with the access token as
// bearer. Errors: the endpoint check's text, "アカウント情報の取得に失敗しました: {}"
// (transport), "アカウント情報の取得に失敗しました（{}）" (status), "アカウント情報の応答が不正です: {}"
// (not JSON), "アカウント情報の応答が不正です" (not an object).
std::expected<common::json::Json, std::string> fetch_userinfo(std::string_view endpoint, std::string_view access_token,
                                                              std::chrono::milliseconds timeout = kRequestTimeout);

// The profile of the stored session, refreshed first when due. Without a
// session: kAuthRequired. A userinfo endpoint that cannot be found or used is
// ignored (the missing fields stay null); only a failed read of the setting
// "oidcIssuer" is an error.
std::expected<AuthProfile, std::string> get_profile(const handle::AppHandle& app);

}  // namespace halvix::application::sign_in::auth
