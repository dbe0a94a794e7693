/*
 * Keeps the signed-in session in two places: as compact JSON sealed in the secure store, and as an
 * in-memory cache inside AuthState. `save_tokens` serialises the session and checks the ID token's
 * "sub" against "authSubject". It then writes the secret, the metadata row and the subject, and
 * finally loads the cache through `replace_tokens`. `load_tokens` reads and parses the secret once
 * and afterwards answers from the cache. Waiting readers are coordinated by a condition variable
 * and a counter of finished reads. The pending browser sign-in is a separate slot with its own
 * mutex: `replace`, `cancel` and `finish` swap it out under that mutex and raise its flag only
 * after releasing it.
 */
#include "application/sign_in/auth/state.hpp"

#include <utility>

#include <fmt/core.h>

#include "common/encoding.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/secure_store.hpp"

namespace halvix::application::sign_in::auth {

namespace json = common::json;
using infrastructure::sqlite::DesktopDatabase;

namespace {

json::OrderedJson optional_text(const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// " at line L column C" of the last byte that is not white space: where a
// reader that had taken in the whole value stopped.
std::string end_position(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                       text[end - 1] == '\r')) {
        --end;
    }
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// This order is the order of stored_tokens_json's keys, and read_array assigns array elements to
// fields by it.
constexpr std::string_view kFieldNames[] = {"accessToken",        "refreshToken",     "idToken",
                                            "expiresAt",          "tokenEndpoint",    "endSessionEndpoint",
                                            "userinfoEndpoint",   "clientId"};

std::expected<StoredTokens, std::string> read_object(const json::Json& value) {
    json::RecordReader r(value);
    StoredTokens t;
    // All fields are requested before ok() is tested, and the required results are dereferenced
    // only after it passes.
    auto access = r.required<std::string>("accessToken");
    t.refresh_token = r.optional_nullable<std::string>("refreshToken");
    t.id_token = r.optional_nullable<std::string>("idToken");
    auto expires = r.required<std::int64_t>("expiresAt");
    auto token_endpoint = r.required<std::string>("tokenEndpoint");
    t.end_session_endpoint = r.optional_nullable<std::string>("endSessionEndpoint");
    t.userinfo_endpoint = r.optional_nullable<std::string>("userinfoEndpoint");
    auto client = r.required<std::string>("clientId");
    if (!r.ok()) return std::unexpected(r.error());
    t.access_token = std::move(*access);
    t.expires_at = *expires;
    t.token_endpoint = std::move(*token_endpoint);
    t.client_id = std::move(*client);
    return t;
}

// The eight values in field order.
std::expected<StoredTokens, std::string> read_array(const json::Json& value) {
    constexpr std::size_t kFields = std::size(kFieldNames);
    // A seven-element array gives "invalid length 7, expected struct StoredTokens with 8
    // elements".
    if (value.size() != kFields) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct StoredTokens with {} elements", value.size(), kFields));
    }
    // Each element read as the field of that position, through a one-member record.
    json::Json object = json::Json::object();
    // Rebuilding an object lets array elements go through read_object and face the same type and
    // null rules as named fields.
    for (std::size_t i = 0; i < kFields; ++i) object[std::string(kFieldNames[i])] = value[i];
    return read_object(object);
}

}  // namespace

std::string stored_tokens_json(const StoredTokens& tokens) {
    json::OrderedJson out = json::OrderedJson::object();
    out["accessToken"] = tokens.access_token;
    out["refreshToken"] = optional_text(tokens.refresh_token);
    out["idToken"] = optional_text(tokens.id_token);
    out["expiresAt"] = tokens.expires_at;
    out["tokenEndpoint"] = tokens.token_endpoint;
    out["endSessionEndpoint"] = optional_text(tokens.end_session_endpoint);
    out["userinfoEndpoint"] = optional_text(tokens.userinfo_endpoint);
    out["clientId"] = tokens.client_id;
    return json::dump_compact(out);
}

std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text) {
    // Duplicate keys are refused while parsing, so an object can never carry two values for one
    // field.
    auto value = json::parse(text, {.reject_duplicate_keys = true});
    if (!value) {
        std::string message = std::move(value.error());
        // A parser message that already names a position keeps it; any other gets the position of
        // the last non-space byte.
        if (message.find(" at line ") == std::string::npos) message += end_position(text);
        return std::unexpected(std::move(message));
    }
    std::expected<StoredTokens, std::string> tokens;
    if (value->is_array()) {
        tokens = read_array(*value);
    } else {
        tokens = read_object(*value);
    }
    // Field errors always get the end position appended, because the parse itself succeeded over
    // the whole text.
    if (!tokens) return std::unexpected(tokens.error() + end_position(text));
    return tokens;
}

std::optional<json::Json> decode_jwt_claims(std::string_view jwt) {
    // For "h.p.s" the payload is "p"; for "h.p" it is also "p"; a text without any "." gives none.
    const auto first = jwt.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = jwt.substr(first + 1);
    if (const auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
    auto bytes = common::encoding::base64url_decode(payload);
    if (!bytes) return std::nullopt;
    auto value = json::parse(*bytes);
    // A payload that is valid JSON but not an object, such as an array or a number, gives none.
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::expected<std::optional<StoredTokens>, std::string> AuthState::load_tokens(DesktopDatabase& db) {
    std::unique_lock cache_lock(cache_mutex_);
    // One caller reads the store at a time, without the cache's lock; the others
    // wait for its result (its error too) instead of each asking the keyring in
    // turn, so no caller waits for more than the one read in progress.
    while (!cache_.loaded && loading_) {
        // The counter is snapshotted so that a wake-up can tell whether the awaited read ended,
        // even if another read has started since.
        const std::uint64_t awaited = loads_ended_;
        if (!load_ended_.wait_for(cache_lock, load_wait_, [&] { return cache_.loaded || loads_ended_ != awaited; })) {
            // The time-out returns kStoredTokensUnread without reading the store itself.
            return std::unexpected(std::string(kStoredTokensUnread));
        }
        // If the read ended without loading the cache and left an error, this caller returns that
        // same error; otherwise it loops and may become the reader.
        if (!cache_.loaded && loads_ended_ != awaited && last_load_error_) return std::unexpected(*last_load_error_);
    }
    if (cache_.loaded) return cache_.tokens;
    // This caller is now the only reader; loading_ is cleared under the lock below whatever the
    // read returns.
    loading_ = true;
    cache_lock.unlock();

    // Neither the cache's lock nor the database's is held while the keyring is asked for the data key.
    std::expected<std::optional<StoredTokens>, std::string> result =
        [&]() -> std::expected<std::optional<StoredTokens>, std::string> {
        auto secret = infrastructure::secure_store::get_secret(db, kTokensNamespace, kTokensAccount);
        HALVIX_TRY(secret);
        // No stored secret is a success meaning signed out, and it is cached like a session.
        if (!*secret) return std::optional<StoredTokens>();
        auto tokens = parse_stored_tokens((*secret)->view());
        // A corrupt secret is an error rather than "signed out", so the cache stays unloaded and
        // the next call reads the store again.
        if (!tokens) return std::unexpected(std::string(kInvalidStoredTokens) + tokens.error());
        return std::optional<StoredTokens>(std::move(*tokens));
    }();

    cache_lock.lock();
    loading_ = false;
    ++loads_ended_;
    if (cache_.loaded) {
        // Replaced while the store was read (a save or a sign-out): that is newer.
        last_load_error_.reset();
        result = cache_.tokens;
    } else if (result) {
        last_load_error_.reset();
        cache_.loaded = true;
        cache_.tokens = *result;
    } else {
        // The cache stays unloaded after a failed read; waiters that saw this read end receive
        // this error.
        last_load_error_ = result.error();
    }
    cache_lock.unlock();
    // Notified after unlocking; waiters re-check loaded and loads_ended_ in their predicate, so no
    // wake-up is missed.
    load_ended_.notify_all();
    return result;
}

void AuthState::replace_tokens(std::optional<StoredTokens> tokens) {
    {
        const std::lock_guard cache_lock(cache_mutex_);
        cache_.loaded = true;
        cache_.tokens = std::move(tokens);
        // Cleared because these tokens are the stored ones, so unsaved_tokens() returns none until
        // keep_unsaved_tokens is called.
        cache_.unsaved = false;
    }
    // Also wakes callers waiting in load_tokens, which then answer from the newly loaded cache.
    load_ended_.notify_all();
}

void AuthState::keep_unsaved_tokens(StoredTokens tokens) {
    {
        const std::lock_guard cache_lock(cache_mutex_);
        cache_.loaded = true;
        cache_.tokens = std::move(tokens);
        cache_.unsaved = true;
    }
    load_ended_.notify_all();
}

std::optional<StoredTokens> AuthState::unsaved_tokens() {
    const std::lock_guard cache_lock(cache_mutex_);
    if (!cache_.loaded || !cache_.unsaved) return std::nullopt;
    return cache_.tokens;
}

void AuthState::replace(CancelFlag cancel_flag) {
    // One hold of the lock: of two sign-ins started at once, the one recorded
    // first is the one cancelled, never left running unrecorded.
    std::optional<AuthSession> taken;
    {
        const std::lock_guard lock(pending_mutex_);
        taken.swap(pending_);
        pending_ = AuthSession{std::move(cancel_flag)};
    }
    // The previous flag is raised after the lock is released; the newly recorded flag is never
    // raised here.
    if (taken && taken->cancel) taken->cancel->store(true);
}

void AuthState::cancel() {
    std::optional<AuthSession> taken;
    {
        const std::lock_guard lock(pending_mutex_);
        taken.swap(pending_);
    }
    if (taken && taken->cancel) taken->cancel->store(true);
}

bool AuthState::finish(const CancelFlag& own) {
    std::optional<AuthSession> taken;
    {
        const std::lock_guard lock(pending_mutex_);
        // Compares pointer identity, so only the exact flag that was recorded matches, never
        // another flag with the same value.
        if (pending_ && pending_->cancel == own) taken.swap(pending_);
    }
    if (!taken) return false;
    if (taken->cancel) taken->cancel->store(true);
    return true;
}

bool AuthState::is_login_in_progress() const {
    const std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
}

std::expected<void, std::string> apply_subject_update(DesktopDatabase& db, const SubjectUpdate& update) {
    switch (update.kind) {
        case SubjectUpdate::Kind::Keep:
            return {};
        case SubjectUpdate::Kind::Set:
            return db.set_setting(kAuthSubjectKey, update.subject);
        case SubjectUpdate::Kind::Clear:
            return db.delete_setting(kAuthSubjectKey);
    }
    // Reached only by a Kind value outside the three enumerators, which then acts like Keep.
    return {};
}

std::expected<void, std::string> save_tokens(DesktopDatabase& db, AuthState& state, const StoredTokens& tokens,
                                             bool subject_may_change, const infrastructure::MasterKey* key) {
    // The plaintext is wiped when this function returns.
    const infrastructure::SecretString plaintext(stored_tokens_json(tokens));

    // Read before any write, so a subject mismatch refuses the save with nothing changed.
    auto stored_subject = db.get_setting(kAuthSubjectKey);
    HALVIX_TRY(stored_subject);

    // The default applies when the ID token yields no usable "sub": a sign-in clears
    // "authSubject", a refresh keeps it.
    SubjectUpdate update = subject_may_change ? SubjectUpdate::clear() : SubjectUpdate::keep();
    if (tokens.id_token) {
        if (auto claims = decode_jwt_claims(*tokens.id_token)) {
            const auto sub = claims->find("sub");
            if (sub != claims->end() && sub->is_string()) {
                const auto& subject = sub->get_ref<const std::string&>();
                // A "sub" made only of white space counts as absent and leaves the default above
                // in place.
                if (!common::utf8::trim(subject).empty()) {
                    // With stored "a", a refresh whose ID token says "b" is refused, while a
                    // sign-in with "b" sets "b"; with nothing stored, a refresh sets "b".
                    if (*stored_subject && !subject_may_change && **stored_subject != subject) {
                        return std::unexpected(std::string(kSubjectChanged));
                    }
                    update = SubjectUpdate::set(subject);
                }
            }
        }
    }

    // The database's lock is not held while the keyring is asked for the data key;
    // with the caller's key, the keyring is not asked at all.
    auto put = key != nullptr ? db.with_connection([&](infrastructure::sqlite::Connection& connection) {
        return infrastructure::secure_store::put_secret_with_master_key(connection, kTokensNamespace, kTokensAccount,
                                                                        plaintext.view(), *key);
    })
                              : infrastructure::secure_store::put_secret(db, kTokensNamespace, kTokensAccount,
                                                                         plaintext.view());
    HALVIX_TRY(put);
    // Each later step returns its own error with the secret already written; the cache changes
    // only after all three writes succeed.
    if (auto r = db.replace_auth_token_metadata(tokens.expires_at); !r) return r;
    if (auto r = apply_subject_update(db, update); !r) return r;
    state.replace_tokens(tokens);
    return {};
}

std::expected<void, std::string> delete_tokens(DesktopDatabase& db, AuthState& state) {
    auto deleted = db.with_connection([](infrastructure::sqlite::Connection& connection) {
        return infrastructure::secure_store::delete_secret(connection, kTokensNamespace, kTokensAccount);
    });
    if (!deleted) return deleted;
    // The cache is marked loaded and empty only after the secret is gone; a failed deletion leaves
    // the cache as it was.
    state.replace_tokens(std::nullopt);
    return {};
}

}  // namespace halvix::application::sign_in::auth
