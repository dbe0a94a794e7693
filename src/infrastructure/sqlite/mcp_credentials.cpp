/*
 * Reads and writes the credentials of MCP secrets, whose mcp_secret row holds either a marker or a
 * secure-store reference while the JSON itself sits in the secure store under an account derived
 * from the secret id. Loading resolves the stored text: "none" or an empty JSON object give an
 * empty object, "pending-secure" fails, and a reference must name this secret's own account before
 * it is decrypted with the given key and parsed. OAuth refresh candidates are the secrets of OAuth
 * connections with a URL that are not flagged for re-authentication; the variants differ only in
 * where the key comes from. Writing stores the secret first, then points the row at it and clears
 * the flag, while marking sets the flag, which drops the secret from later candidate lists.
 */
#include "infrastructure/sqlite/mcp_credentials.hpp"

#include <fmt/core.h>

#include "common/try.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/secure_store.hpp"
#include "infrastructure/sqlite/columns.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using common::json::Json;

// Turns a message constant into the owned string std::unexpected needs.
std::string unexpected_text(std::string_view text) { return std::string(text); }

}  // namespace

// The account is the prefix followed by the decimal id, so each secret id maps to one account.
std::string mcp_secret_account(std::int64_t secret_id) {
    return fmt::format("{}{}", kMcpSecretAccountPrefix, secret_id);
}

std::expected<Json, std::string> load_mcp_credentials_with_master_key(Connection& connection,
                                                                      std::int64_t secret_id,
                                                                      std::string_view stored,
                                                                      const std::optional<MasterKey>& master_key) {
    if (stored == "none") return Json::object();
    // Only an object without members stands for "no credentials"; anything else that
    // is JSON is no secure reference and fails below.
    if (auto parsed = common::json::parse(stored); parsed && parsed->is_object() && parsed->empty()) {
        return Json::object();
    }
    if (stored == "pending-secure") return std::unexpected(unexpected_text(kCredentialsPending));

    auto reference = secure_store::parse_secure_reference(stored);
    HALVIX_TRY(reference);
    const std::string account = mcp_secret_account(secret_id);
    // Example: a row for secret 8 holding a reference to secret 7's account fails here rather than
    // reading 7's credentials.
    if (reference->name_space != kMcpSecretNamespace || reference->account != account) {
        return std::unexpected(unexpected_text(secure_store::kInvalidReference));
    }
    // The key is checked only after the markers and the reference, so "none" and empty objects
    // load without any key.
    if (!master_key) return std::unexpected(unexpected_text(secure_store::kMasterKeyMissing));

    auto secret = secure_store::get_secret_with_master_key(connection, kMcpSecretNamespace, account, *master_key);
    HALVIX_TRY(secret);
    // A missing entry in the store gets its own message, apart from read and decryption errors.
    if (!*secret) return std::unexpected(unexpected_text(kCredentialsSecretMissing));

    auto credentials = common::json::parse((*secret)->view());
    // The parser's message is inserted into the kCredentialsUnreadable text, which serves as a
    // runtime format string.
    if (!credentials) return std::unexpected(fmt::format(fmt::runtime(kCredentialsUnreadable), credentials.error()));
    if (!credentials->is_object()) return std::unexpected(unexpected_text(kCredentialsNotObject));
    return std::move(*credentials);
}

// --- OAuth records ----------------------------------------------------------

std::expected<std::optional<OAuthClientRecord>, std::string> oauth_client(Connection& connection,
                                                                          std::string_view server_url) {
    auto rows = connection.prepare_bound(
        "SELECT client_id,client_secret,auth_server_metadata,protected_resource,token_endpoint_auth_method "
        "FROM oauth_client WHERE server_url=?1",
        server_url);
    HALVIX_TRY(rows);
    auto row = rows->step();
    HALVIX_TRY(row);
    // No client for this URL is an empty optional, not an error.
    if (!*row) return std::optional<OAuthClientRecord>();

    auto client_id = columns::text(*rows, 0);
    HALVIX_TRY(client_id);
    auto client_secret = columns::optional_text(*rows, 1);
    HALVIX_TRY(client_secret);
    auto metadata_text = columns::text(*rows, 2);
    HALVIX_TRY(metadata_text);
    auto protected_resource = columns::optional_text(*rows, 3);
    HALVIX_TRY(protected_resource);
    auto auth_method = columns::text(*rows, 4);
    HALVIX_TRY(auth_method);

    // Metadata that does not parse becomes JSON null instead of an error, while unreadable columns
    // still fail above.
    auto metadata = common::json::parse(*metadata_text);
    return std::optional<OAuthClientRecord>(OAuthClientRecord{
        std::move(*client_id),
        std::move(*client_secret),
        metadata ? std::move(*metadata) : Json(nullptr),
        std::move(*protected_resource),
        std::move(*auth_method),
    });
}

namespace {

// The rows of the candidates, their credentials as stored (nothing decrypted).
struct CandidateRow {
    std::int64_t secret_id;
    std::string url;
    std::string credentials;
};

std::expected<std::vector<CandidateRow>, std::string> candidate_rows(Connection& c) {
    std::vector<CandidateRow> found;
    {
        // Grouping by secret gives one candidate for a secret shared by several OAuth connections,
        // carrying the smallest of their URLs. Secrets flagged by mark_oauth_needs_reauth are left
        // out.
        auto rows = c.prepare(
            "SELECT s.id,MIN(c.url),s.credentials FROM mcp_secret s JOIN mcp_connection c ON c.secret_id=s.id "
            "WHERE c.auth_type='OAUTH' AND c.url IS NOT NULL AND s.needs_reauth=0 GROUP BY s.id,s.credentials");
        HALVIX_TRY(rows);
        auto read = columns::collect<CandidateRow>(*rows, [](const Statement& r) -> std::expected<CandidateRow, std::string> {
            auto id = columns::integer(r, 0);
            HALVIX_TRY(id);
            auto url = columns::text(r, 1);
            HALVIX_TRY(url);
            auto credentials = columns::text(r, 2);
            HALVIX_TRY(credentials);
            return CandidateRow{*id, std::move(*url), std::move(*credentials)};
        });
        HALVIX_TRY(read);
        found = std::move(*read);
    }

    return found;
}

}  // namespace

std::expected<std::vector<OAuthRefreshCandidate>, std::string> oauth_refresh_candidates(Connection& c) {
    auto found = candidate_rows(c);
    HALVIX_TRY(found);
    std::vector<OAuthRefreshCandidate> candidates;
    candidates.reserve(found->size());
    for (CandidateRow& row : *found) {
        // The keychain is asked once per candidate.
        auto master_key = credential_store::get_master_key();
        HALVIX_TRY(master_key);
        // The first secret that cannot be loaded, for example one still "pending-secure", fails
        // the whole list.
        auto credentials = load_mcp_credentials_with_master_key(c, row.secret_id, row.credentials, *master_key);
        HALVIX_TRY(credentials);
        candidates.push_back(OAuthRefreshCandidate{std::move(row.url), std::move(*credentials), row.secret_id});
    }
    return candidates;
}

// Only counts rows: nothing is decrypted and no key is read, so it can be true although loading
// would fail.
std::expected<bool, std::string> has_oauth_refresh_candidates(Connection& c) {
    auto found = candidate_rows(c);
    HALVIX_TRY(found);
    return !found->empty();
}

std::expected<std::vector<OAuthRefreshCandidate>, std::string> oauth_refresh_candidates_with_master_key(
    Connection& c, const std::optional<MasterKey>& master_key) {
    auto found = candidate_rows(c);
    HALVIX_TRY(found);
    std::vector<OAuthRefreshCandidate> candidates;
    candidates.reserve(found->size());
    for (CandidateRow& row : *found) {
        // With no key, "none" and empty-object rows still load, while any reference fails with the
        // missing-key error.
        auto credentials = load_mcp_credentials_with_master_key(c, row.secret_id, row.credentials, master_key);
        HALVIX_TRY(credentials);
        candidates.push_back(OAuthRefreshCandidate{std::move(row.url), std::move(*credentials), row.secret_id});
    }
    return candidates;
}

// The secret is stored before the row is updated, outside one transaction: were the
// update to fail, the freshly rotated tokens are still kept, and the next successful
// call overwrites them.
namespace {

// Stores the credentials with `put` (their secure reference, or an error), then
// points the row at them.
template <class Put>
std::expected<void, std::string> replace_secret_with(Connection& c, std::int64_t secret_id, const Json& credentials,
                                                     const common::time::Clock& clock, Put&& put) {
    SecretString plaintext(common::json::dump_compact(credentials));
    const std::string account = mcp_secret_account(secret_id);

    // The returned reference becomes the credentials column; since the account comes from the id,
    // a repeated call writes to the same entry.
    auto reference = put(account, plaintext.view());
    HALVIX_TRY(reference);
    // Clearing needs_reauth and the error time puts the secret back among the refresh candidates.
    auto updated = c.execute(
        "UPDATE mcp_secret SET credentials=?1,needs_reauth=0,last_auth_error_at=NULL,updated_at=?2 WHERE id=?3",
        *reference, common::time::format_rfc3339(clock.now()), secret_id);
    // Only a failing statement is an error; an id without a row changes nothing and still
    // succeeds.
    HALVIX_TRY(updated);
    return {};
}

}  // namespace

std::expected<void, std::string> replace_oauth_secret(Connection& c, std::int64_t secret_id, const Json& credentials,
                                                      const common::time::Clock& clock) {
    return replace_secret_with(c, secret_id, credentials, clock, [&](const std::string& account, std::string_view text) {
        return secure_store::put_secret(c, kMcpSecretNamespace, account, text,
                                        secure_store::Environment{nullptr, &clock});
    });
}

std::expected<void, std::string> replace_oauth_secret_with_master_key(Connection& c, std::int64_t secret_id,
                                                                      const Json& credentials, const MasterKey& key,
                                                                      const common::time::Clock& clock) {
    // Same as replace_oauth_secret, but sealed with the caller's key.
    return replace_secret_with(c, secret_id, credentials, clock, [&](const std::string& account, std::string_view text) {
        return secure_store::put_secret_with_master_key(c, kMcpSecretNamespace, account, text, key,
                                                        secure_store::Environment{nullptr, &clock});
    });
}

std::expected<void, std::string> mark_oauth_needs_reauth(Connection& connection, std::int64_t secret_id,
                                                         const common::time::Clock& clock) {
    // One timestamp fills both the error time and updated_at; the credentials column is left as it
    // is.
    const std::string now = common::time::format_rfc3339(clock.now());
    auto updated =
        connection.execute("UPDATE mcp_secret SET needs_reauth=1,last_auth_error_at=?1,updated_at=?1 WHERE id=?2",
                        now, secret_id);
    HALVIX_TRY(updated);
    return {};
}

}  // namespace halvix::infrastructure::sqlite
