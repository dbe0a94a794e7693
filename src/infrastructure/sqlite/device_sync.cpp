/*
 * Keeps this device's registration, its last policy-sync snapshot and its per-source tokens.
 * desktop_device and desktop_device_sync each hold a single row with id 1. A token's secret goes
 * to secure_store under kTokenNamespace, while desktop_device_token keeps the secret's reference,
 * expiry and issue time per source. Every function works on a connection whose lock the caller
 * holds, and none opens its own transaction, so a caller that needs several steps to land together
 * must wrap them. The registration UPDATEs change nothing until load_or_create_device has created
 * row 1.
 */
#include "infrastructure/sqlite/device_sync.hpp"

#include <charconv>
#include <limits>

#include "common/try.hpp"
#include "infrastructure/secure_store.hpp"
#include "platform/crypto/p256.hpp"

namespace halvix::infrastructure::sqlite::device_sync {

namespace time = common::time;

namespace {

// Writes the value whether or not the key already exists.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_setting(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kSelectSetting = "SELECT value FROM app_setting WHERE key=?1";
// Clears every registration field but leaves installation_id, so the device keeps its identity
// after forgetting the manager.
constexpr std::string_view kForgetRegistration =
    "UPDATE desktop_device SET manager_url=NULL, device_id=NULL, organization_id=NULL, organization_name=NULL, "
    "owner_email=NULL, registered_at=NULL, revoked_at=NULL, updated_at=?1 WHERE id=1";

std::string now_text(const time::Clock& clock) { return time::format_rfc3339(clock.now()); }

// Discards the changed-row count, so a statement that touches no rows still succeeds.
template <class... Args>
std::expected<void, std::string> run(Connection& c, std::string_view sql, const Args&... args) {
    auto n = c.execute(sql, args...);
    HALVIX_TRY(n);
    return {};
}

// A linear scan over kTokenSources; only listed sources pass.
bool is_known_source(std::string_view source) {
    for (const auto known : kTokenSources) {
        if (known == source) return true;
    }
    return false;
}

}  // namespace

// No row yet gives an empty optional, not an error. state, tools_json and checked_at are read as
// plain text; the other columns may be NULL.
std::expected<std::optional<SyncRow>, std::string> load_sync_row(Connection& c) {
    auto stmt = c.prepare(
        "SELECT state, detail, policy_version, tools_json, checked_at, desktop_json, cowork_content_capture_json, "
        "copilot_policy_json FROM desktop_device_sync WHERE id=1");
    HALVIX_TRY(stmt);
    auto row = stmt->step();
    HALVIX_TRY(row);
    if (!*row) return std::optional<SyncRow>();
    SyncRow out;
    out.state = stmt->column_text(0);
    out.detail = stmt->column_optional_text(1);
    out.policy_version = stmt->column_optional_text(2);
    out.tools_json = stmt->column_text(3);
    out.checked_at = stmt->column_text(4);
    out.desktop_json = stmt->column_optional_text(5);
    out.cowork_content_capture_json = stmt->column_optional_text(6);
    out.copilot_policy_json = stmt->column_optional_text(7);
    return std::optional<SyncRow>(std::move(out));
}

// Always writes row 1, inserting it on first save and replacing every column afterwards.
std::expected<void, std::string> save_sync_row(Connection& c, const SyncRow& row) {
    return run(c,
               "INSERT INTO desktop_device_sync(id, state, detail, policy_version, tools_json, checked_at, "
               "desktop_json, cowork_content_capture_json, copilot_policy_json) "
               "VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
               "ON CONFLICT(id) DO UPDATE SET state=excluded.state, detail=excluded.detail, "
               "policy_version=excluded.policy_version, tools_json=excluded.tools_json, "
               "checked_at=excluded.checked_at, desktop_json=excluded.desktop_json, "
               "cowork_content_capture_json=excluded.cowork_content_capture_json, "
               "copilot_policy_json=excluded.copilot_policy_json",
               row.state, row.detail, row.policy_version, row.tools_json, row.checked_at, row.desktop_json,
               row.cowork_content_capture_json, row.copilot_policy_json);
}

std::expected<void, std::string> delete_sync_row(Connection& c) { return run(c, "DELETE FROM desktop_device_sync"); }

// INSERT OR IGNORE only creates row 1 when it is missing. A UUID is generated on every call, but
// an existing row keeps its installation_id. A row still missing after the insert is reported as
// an error.
std::expected<DeviceRow, std::string> load_or_create_device(Connection& c, const time::Clock& clock) {
    if (auto r = run(c, "INSERT OR IGNORE INTO desktop_device(id, installation_id, updated_at) VALUES(1, ?1, ?2)",
                     platform::crypto::uuid_v4(), now_text(clock));
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    auto stmt = c.prepare("SELECT installation_id, manager_url, device_id, revoked_at FROM desktop_device WHERE id=1");
    HALVIX_TRY(stmt);
    auto row = stmt->step();
    HALVIX_TRY(row);
    if (!*row) return std::unexpected(std::string("the device row is missing"));
    return DeviceRow{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                     stmt->column_optional_text(3)};
}

std::expected<std::optional<std::string>, std::string> organization_name(Connection& c) {
    return c.query_optional_text("SELECT organization_name FROM desktop_device WHERE id=1");
}

// Tokens go first. If deleting them fails, the registration columns are left untouched.
std::expected<void, std::string> forget_registration(Connection& c, const time::Clock& clock) {
    if (auto deleted = delete_tokens(c); !deleted) return deleted;
    return run(c, kForgetRegistration, now_text(clock));
}

// registered_at and updated_at share one timestamp, and revoked_at is cleared. The record of a
// replaced installation id and any earlier tokens are removed, so nothing from a previous
// registration survives.
std::expected<void, std::string> save_registration(Connection& c, const Registration& registration,
                                                   const time::Clock& clock) {
    const std::string now = now_text(clock);
    if (auto r = run(c,
                     "UPDATE desktop_device SET manager_url=?1, device_id=?2, organization_id=?3, "
                     "organization_name=?4, owner_email=?5, registered_at=?6, revoked_at=NULL, updated_at=?6 "
                     "WHERE id=1",
                     registration.manager_url, registration.device_id, registration.organization_id,
                     registration.organization_name, registration.owner_email, now);
        !r) {
        return r;
    }
    if (auto r = run(c, "DELETE FROM app_setting WHERE key=?1", kReplacedInstallationIdKey); !r) return r;
    return delete_tokens(c);
}

// The order matters: the old id is saved under kReplacedInstallationIdKey, then the registration
// and tokens are forgotten, and only then is a fresh UUID written. That record stays until a later
// save_registration deletes it.
std::expected<void, std::string> start_new_installation(Connection& c, const time::Clock& clock) {
    auto stmt = c.prepare("SELECT installation_id FROM desktop_device WHERE id=1");
    HALVIX_TRY(stmt);
    auto row = stmt->step();
    HALVIX_TRY(row);
    if (!*row) return std::unexpected(std::string("the device row is missing"));
    const std::string old_id = stmt->column_text(0);
    if (auto r = run(c, kUpsertSetting, kReplacedInstallationIdKey, old_id); !r) return r;
    if (auto r = forget_registration(c, clock); !r) return r;
    return run(c, "UPDATE desktop_device SET installation_id=?1, updated_at=?2 WHERE id=1", platform::crypto::uuid_v4(),
               now_text(clock));
}

namespace {

// Stores each token with `put` (its secure reference, or an error) and upserts its row.
template <class Put>
std::expected<void, std::string> save_each_token(Connection& c, const std::vector<TokenToSave>& tokens,
                                                 const time::Clock& clock, Put&& put) {
    // Every token in one call shares this issued_at.
    const std::string issued_at = now_text(clock);
    for (const auto& token : tokens) {
        auto expiry = time::parse_rfc3339(token.expires_at);
        // The expiry is checked before the secret is stored, so a bad expiry stores nothing for
        // that token. Tokens earlier in the list stay saved.
        if (!expiry) return std::unexpected(std::string(kInvalidTokenExpiry));
        auto reference = put(token);
        HALVIX_TRY(reference);
        // The expiry is stored re-formatted from its parsed value rather than as given. Each
        // source keeps only its latest row.
        if (auto r = run(c,
                         "INSERT INTO desktop_device_token(source, secret_ref, expires_at, issued_at) "
                         "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(source) DO UPDATE SET secret_ref=excluded.secret_ref, "
                         "expires_at=excluded.expires_at, issued_at=excluded.issued_at",
                         token.source, *reference, time::format_rfc3339(*expiry), issued_at);
            !r) {
            return r;
        }
    }
    return {};
}

}  // namespace

std::expected<void, std::string> save_tokens(Connection& c, const std::vector<TokenToSave>& tokens,
                                             const time::Clock& clock) {
    // Differs from the master-key variant only in how the secret is stored.
    return save_each_token(c, tokens, clock, [&](const TokenToSave& token) {
        return secure_store::put_secret(c, kTokenNamespace, token.source, token.token);
    });
}

std::expected<void, std::string> save_tokens_with_master_key(Connection& c, const std::vector<TokenToSave>& tokens,
                                                             const MasterKey& key, const time::Clock& clock) {
    return save_each_token(c, tokens, clock, [&](const TokenToSave& token) {
        return secure_store::put_secret_with_master_key(c, kTokenNamespace, token.source, token.token, key,
                                                        secure_store::Environment{nullptr, &clock});
    });
}

// A source with no stored secret is simply left out of the map.
std::expected<std::map<std::string, std::string>, std::string> load_tokens(Connection& c) {
    std::map<std::string, std::string> out;
    for (const auto source : kTokenSources) {
        auto secret = secure_store::get_secret(c, kTokenNamespace, source);
        HALVIX_TRY(secret);
        if (*secret) out.emplace(std::string(source), (*secret)->str());
    }
    return out;
}

// Counts every secret in the token namespace, whatever its source.
std::expected<bool, std::string> has_stored_tokens(Connection& c) {
    auto count = c.query_optional_int64("SELECT COUNT(*) FROM secure_secret WHERE namespace=?1",
                                        std::string(kTokenNamespace));
    HALVIX_TRY(count);
    return count->value_or(0) > 0;
}

// Without a key, nothing stored gives an empty map. Stored tokens that cannot be read give
// kMasterKeyMissing instead of looking like an empty store.
std::expected<std::map<std::string, std::string>, std::string> load_tokens_with_master_key(
    Connection& c, const std::optional<MasterKey>& key) {
    std::map<std::string, std::string> out;
    if (!key) {
        auto any = has_stored_tokens(c);
        HALVIX_TRY(any);
        if (*any) return std::unexpected(std::string(secure_store::kMasterKeyMissing));
        return out;
    }
    for (const auto source : kTokenSources) {
        auto secret = secure_store::get_secret_with_master_key(c, kTokenNamespace, source, *key);
        HALVIX_TRY(secret);
        if (*secret) out.emplace(std::string(source), (*secret)->str());
    }
    return out;
}

// Secrets are deleted before the rows. A failed secret delete returns early and leaves all rows in
// place.
std::expected<void, std::string> delete_tokens(Connection& c) {
    for (const auto source : kTokenSources) {
        if (auto r = secure_store::delete_secret(c, kTokenNamespace, source); !r) return r;
    }
    return run(c, "DELETE FROM desktop_device_token");
}

// A NULL in either column fails the whole call. A row with an unknown source or an unparsable
// expiry is skipped.
std::expected<std::map<std::string, time::SystemTime>, std::string> token_expirations(Connection& c) {
    auto stmt = c.prepare("SELECT source, expires_at FROM desktop_device_token");
    HALVIX_TRY(stmt);
    std::map<std::string, time::SystemTime> out;
    for (;;) {
        auto row = stmt->step();
        HALVIX_TRY(row);
        if (!*row) break;
        if (stmt->is_null(0) || stmt->is_null(1)) return std::unexpected(std::string("a token row holds NULL"));
        const std::string source = stmt->column_text(0);
        auto expiry = time::parse_rfc3339(stmt->column_text(1));
        if (!is_known_source(source) || !expiry) continue;
        out[source] = *expiry;
    }
    return out;
}

// MAX compares the stored texts. An empty table yields NULL, which gives none, and so does an
// unparsable maximum.
std::expected<std::optional<time::SystemTime>, std::string> last_issued_at(Connection& c) {
    auto text = c.query_optional_text("SELECT MAX(issued_at) FROM desktop_device_token");
    HALVIX_TRY(text);
    if (!*text) return std::optional<time::SystemTime>();
    auto parsed = time::parse_rfc3339(**text);
    if (!parsed) return std::optional<time::SystemTime>();
    return std::optional<time::SystemTime>(*parsed);
}

// The deadline is 259200 s (3 days) ahead, and the threshold is 600 s (10 min) back. A source
// missing from the map counts as due. A due required source always means rotate. The first due
// optional source decides alone. For example, if it expires at now+2d and the last issue was
// now−5min the answer is false, while with now−15min it is true.
bool needs_rotation(const std::map<std::string, time::SystemTime>& expirations,
                    const std::vector<std::string>& optional_sources, const std::optional<time::SystemTime>& last_issued,
                    time::SystemTime now) {
    const auto deadline = now + std::chrono::seconds(259'200);
    const auto threshold = now - std::chrono::seconds(600);
    auto due = [&](std::string_view source) {
        const auto it = expirations.find(std::string(source));
        return it == expirations.end() || it->second <= deadline;
    };
    if (due("claude_code.otel") || due("codex.otel")) return true;
    for (const auto& source : optional_sources) {
        if (due(source)) return !last_issued || *last_issued <= threshold;
    }
    return false;
}

// An absent or malformed value counts as 0. from_chars rejects a leading '+', so it is stripped by
// hand first. The digit check after it stops "+-5" from parsing as −5. For example, "+12" gives
// 12, while "12x" and "" give 0.
std::expected<std::int64_t, std::string> sign_out_count(Connection& c) {
    auto text = c.query_optional_text(kSelectSetting, kSignOutCountKey);
    HALVIX_TRY(text);
    if (!*text) return 0;
    std::string_view digits = **text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

// The check refuses to step past the int64 maximum instead of overflowing. The new count is
// written before it is returned.
std::expected<std::int64_t, std::string> increment_sign_out_count(Connection& c) {
    auto count = sign_out_count(c);
    if (!count) return count;
    if (*count == std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(std::string("the sign-out count cannot grow any further"));
    }
    const std::int64_t next = *count + 1;
    HALVIX_TRY(run(c, kUpsertSetting, kSignOutCountKey, std::to_string(next)));
    return next;
}

// Returns the raw text, or none when the key is absent.
std::expected<std::optional<std::string>, std::string> load_setting(Connection& c, std::string_view key) {
    return c.query_optional_text(kSelectSetting, key);
}

}  // namespace halvix::infrastructure::sqlite::device_sync
