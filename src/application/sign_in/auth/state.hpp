#pragma once
// The shared sign-in state and the stored session.
//
// `AuthState` is made once at start-up and shared by everything that touches
// the session: the browser sign-in, the code exchange, token refresh, sign-out,
// the update gate and the manager client. The session itself (`StoredTokens`)
// is kept encrypted in the secure store as the secret "auth"/"oidc-tokens";
// every save also rewrites the session-token metadata row and keeps the setting
// "authSubject" (the signed-in user's "sub").
//
// Lock order: the refresh lock first (held across a refresh request by its
// callers), then the token-cache lock, then the database lock; neither the
// token-cache lock nor the database lock is held while the keyring is asked.
// The pending
// sign-in lock is a leaf: it is only ever taken alone or under the update
// gate's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::sign_in::auth {

// The public client this application is at the identity provider.
inline constexpr std::string_view kClientId = "halvix-desktop";

// Where the session lives in the secure store ("secure:auth:oidc-tokens").
inline constexpr std::string_view kTokensNamespace = "auth";
inline constexpr std::string_view kTokensAccount = "oidc-tokens";
inline constexpr std::string_view kAuthSubjectKey = "authSubject";

inline constexpr std::string_view kInvalidStoredTokens = "保存された認証情報が不正です: ";
// A caller that waited for another's read of the stored session longer than any
// keyring call may take.
inline constexpr std::string_view kStoredTokensUnread = "保存された認証情報を読み込めませんでした";
inline constexpr std::string_view kSubjectChanged = "トークンの更新で利用者（sub）が変わったため保存しませんでした";

// One signed-in session. Holds secrets: never log or print it.
struct StoredTokens {
    std::string access_token;                       // "accessToken"
    std::optional<std::string> refresh_token;       // "refreshToken"
    std::optional<std::string> id_token;            // "idToken"
    std::int64_t expires_at = 0;                    // "expiresAt", Unix seconds
    std::string token_endpoint;                     // "tokenEndpoint"
    std::optional<std::string> end_session_endpoint;  // "endSessionEndpoint"
    std::optional<std::string> userinfo_endpoint;   // "userinfoEndpoint"
    std::string client_id;                          // "clientId"

    friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// The stored form: compact JSON with the eight keys in field order, absent
// optional values as null.
std::string stored_tokens_json(const StoredTokens& tokens);

// Reads the stored form: an object (unknown keys ignored, a repeated key
// refused) or an array of the eight values in field order. The error is the
// reader's message ("missing field `clientId`", ...) ending with the line and
// column where reading stopped.
std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text);

// The claims of a JWT's payload (the segment after the first "."), decoded
// without any check; none when the text has no ".", the segment is not strict
// URL-safe Base64 without padding, or it is not a JSON object.
std::optional<common::json::Json> decode_jwt_claims(std::string_view jwt);

// A sign-in's cancel flag, shared between the pending slot and the listener
// that waits for the browser. Raising it ends that wait at its next poll.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

// The browser sign-in that waits for its callback.
struct AuthSession {
    CancelFlag cancel;
};

// The in-memory copy of the stored session. Once `loaded`, `tokens` is
// authoritative (absent: signed out) and the secure store is not read again.
struct TokenCache {
    bool loaded = false;
    std::optional<StoredTokens> tokens;
    bool unsaved = false;  // `tokens` are newer than the stored session
};

// What a save does to the setting "authSubject".
struct SubjectUpdate {
    enum class Kind { Keep, Set, Clear };
    Kind kind = Kind::Keep;
    std::string subject;  // with Set

    static SubjectUpdate keep() { return {}; }
    static SubjectUpdate set(std::string subject) { return {Kind::Set, std::move(subject)}; }
    static SubjectUpdate clear() { return {Kind::Clear, {}}; }
};

// How long a caller waits for another caller's read of the stored session: one
// keyring call's time-out and a margin.
inline constexpr std::chrono::milliseconds kStoredTokensLoadWait{40000};

class AuthState {
public:
    explicit AuthState(std::chrono::milliseconds load_wait = kStoredTokensLoadWait) : load_wait_(load_wait) {}
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    // The refresh lock: taken by whoever may refresh the session, from loading
    // it until the renewed session is saved, so that refreshes never overlap.
    // The operations of this class never take it.
    [[nodiscard]] std::unique_lock<std::mutex> lock_refresh() { return std::unique_lock(refresh_mutex_); }

    // The stored session (a copy). The first successful call reads the secure
    // store with no lock held while the keyring is asked; callers that come
    // during that read wait for it (at most `load_wait`, else kStoredTokensUnread)
    // and share its result or its error, so the store is read once and no caller
    // waits for more than one keyring call. Later calls answer from the cache.
    // A failed read leaves the cache unloaded.
    std::expected<std::optional<StoredTokens>, std::string> load_tokens(infrastructure::sqlite::DesktopDatabase& db);

    // Makes the cache loaded with `tokens` (which are then what is stored).
    void replace_tokens(std::optional<StoredTokens> tokens);
    // Makes the cache loaded with renewed `tokens` whose save failed: the identity
    // provider may have rotated the refresh token, so the old one must not be used
    // again. They stay marked unsaved until a save succeeds.
    void keep_unsaved_tokens(StoredTokens tokens);
    // The cached session when it is newer than the stored one, else none.
    [[nodiscard]] std::optional<StoredTokens> unsaved_tokens();

    // Records a new pending sign-in, cancelling the one before it first.
    void replace(CancelFlag cancel);
    // Takes the pending sign-in out of the slot and raises its flag.
    void cancel();
    // The end of a sign-in task: takes the pending sign-in out of the slot and
    // raises its flag only while it is still the one with `own` flag, so that an
    // older task never cancels a newer sign-in. True when it did.
    bool finish(const CancelFlag& own);
    [[nodiscard]] bool is_login_in_progress() const;

    // Lets "auth-session-expired" go out once per expiry: swapped to true
    // (acquire-release) by whoever emits it, cleared by the next good reply of
    // the manager. Nothing in this module reads or writes it.
    std::atomic<bool>& session_expired_notice() { return session_expired_notice_; }

private:
    std::mutex refresh_mutex_;
    mutable std::mutex pending_mutex_;
    std::optional<AuthSession> pending_;
    std::mutex cache_mutex_;
    std::condition_variable load_ended_;
    TokenCache cache_;
    bool loading_ = false;            // a caller reads the store now
    std::uint64_t loads_ended_ = 0;   // reads of the store that have ended
    std::optional<std::string> last_load_error_;  // the error of the last read that ended, if it failed
    std::chrono::milliseconds load_wait_;
    std::atomic<bool> session_expired_notice_{false};
};

// Stores `tokens` as the session. With `subject_may_change` false (a refresh)
// an ID token whose "sub" differs from the stored "authSubject" is refused with
// kSubjectChanged before anything is written. Then: the secret, the session-token
// metadata row, "authSubject", and the cache, in that order; a failure on the way
// leaves what was written before it.
// With `key`, the session is sealed under that data key (read before the request
// that renewed it) and the keyring is not asked.
std::expected<void, std::string> save_tokens(infrastructure::sqlite::DesktopDatabase& db, AuthState& state,
                                             const StoredTokens& tokens, bool subject_may_change,
                                             const infrastructure::MasterKey* key = nullptr);

// Deletes the secret and marks the cache loaded without a session. The metadata
// row and "authSubject" are left to the caller.
std::expected<void, std::string> delete_tokens(infrastructure::sqlite::DesktopDatabase& db, AuthState& state);

// Keep: nothing; Set: writes "authSubject"; Clear: deletes it.
std::expected<void, std::string> apply_subject_update(infrastructure::sqlite::DesktopDatabase& db,
                                                      const SubjectUpdate& update);

}  // namespace halvix::application::sign_in::auth
