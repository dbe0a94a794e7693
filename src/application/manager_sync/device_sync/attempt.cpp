/*
 * Runs one device sync attempt against the organisation's manager. `sync` resolves the manager and
 * the local device row, gets a bearer token and the device key, registers if needed, and renews
 * OTLP tokens when rotation is due. It then fetches and applies the policy, writes or clears the
 * Copilot token file, reports status and returns a Ready record. Reads hold the database
 * connection only briefly through `locked_read`, writes go through `a.session.write`, and keyring
 * calls stay outside both. The first failing step returns its `Stop`, and later steps do not run.
 */
#include "application/manager_sync/device_sync/attempt.hpp"

#include <map>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/manager_sync/cloud/manager_client.hpp"
#include "application/manager_sync/device_key.hpp"
#include "application/tool_config/apply.hpp"
#include "application/tool_config/copilot.hpp"
#include "application/tool_config/cowork.hpp"
#include "common/try.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"

namespace halvix::application::manager_sync::device_sync {

namespace store = infrastructure::sqlite::device_sync;
namespace copilot = tool_config::copilot;
using infrastructure::sqlite::Connection;
using tool_config::TokenSource;

namespace {

// Wraps any string-like error text into a `Message` stop so that failures of different types can
// end `sync` the same way.
template <class T>
std::unexpected<Stop> message(T&& text) {
    return std::unexpected(Stop::text(std::string(std::forward<T>(text))));
}

// A read under the database lock; its error text is a `Message`.
template <class F>
auto locked_read(infrastructure::sqlite::DesktopDatabase& db, F&& read) {
    using Result = std::invoke_result_t<F, Connection&>;
    using Value = typename Result::value_type;
    // The closure runs with the connection held, and its string error becomes a `Message` stop.
    // The value type comes from the closure's own `expected`.
    Result result = db.with_connection(std::forward<F>(read));
    if (!result) return std::expected<Value, Stop>(std::unexpected(Stop::text(std::move(result.error()))));
    return std::expected<Value, Stop>(std::move(*result));
}

std::expected<void, Stop> request_tokens(const Attempt& a, Api& api, const std::string& device_id) {
    // The data key is read (or made) before the manager is asked, with no lock
    // held: the tokens it issues are then sealed under the database's lock without
    // another keyring call, so a keyring that stops answering after the request
    // can neither hold up the database nor make the issued tokens be dropped.
    auto key = infrastructure::credential_store::get_or_create_master_key();
    // A key failure stops the attempt before the manager is asked, so no tokens are issued that
    // could not be stored.
    if (!key) return message(std::move(key.error()));
    auto reply = api.issue_tokens(device_id);
    HALVIX_TRY(reply);
    std::vector<store::TokenToSave> tokens;
    // Token sources are saved under their text names, which `typed_tokens` maps back later.
    for (const auto& token : reply->tokens) {
        tokens.push_back({std::string(tool_config::to_text(token.source)), token.token, token.expires_at});
    }
    auto& db = *a.app.database;
    return a.session.write(
        db, [&](Connection& c) { return store::save_tokens_with_master_key(c, tokens, *key, a.app.wall_clock()); });
}

// The stored token values: whether there are any is read under the database's
// lock, the data key without it, then the values under it again.
std::expected<std::map<std::string, std::string>, std::string> read_tokens(
    infrastructure::sqlite::DesktopDatabase& db) {
    auto any = db.with_connection([](Connection& c) { return store::has_stored_tokens(c); });
    HALVIX_TRY(any);
    // When nothing is stored, the result is an empty map and the keyring is never asked.
    if (!*any) return std::map<std::string, std::string>();
    auto key = infrastructure::credential_store::get_master_key();
    HALVIX_TRY(key);
    return db.with_connection([&](Connection& c) { return store::load_tokens_with_master_key(c, *key); });
}

// The registered device id for this manager, registering first when needed.
std::expected<std::string, Stop> register_device(const Attempt& a, Api& api, const store::DeviceRow& row,
                                                 const std::string& api_base) {
    // The registration is reused only for the same manager URL, with an id present and not
    // revoked. A row registered with another manager registers again. A same-URL revoked row never
    // reaches here, because `sync` already stopped with Revoked.
    if (row.manager_url == api_base && !row.revoked_at && row.device_id) return *row.device_id;
    auto& db = *a.app.database;
    // The stored id of a replaced installation goes into the registration body, so the manager can
    // link the new registration to it.
    auto previous = locked_read(db, [](Connection& c) { return store::load_setting(c, store::kReplacedInstallationIdKey); });
    HALVIX_TRY(previous);
    auto reply = api.register_device(registration_body(row.installation_id, a.device, *previous));
    HALVIX_TRY(reply);
    // Saves the ids and names the manager returned, with the manager URL, so the next attempt can
    // take the early return above.
    auto saved = a.session.write(db, [&](Connection& c) {
        return store::save_registration(c,
                                        {api_base, reply->device_id, reply->organization_id,
                                         reply->organization_name, reply->owner_email},
                                        a.app.wall_clock());
    });
    HALVIX_TRY(saved);
    return reply->device_id;
}

// Everything the rotation decision needs, gathered in one locked read so the values come from one
// moment.
struct RenewalInputs {
    std::map<std::string, common::time::SystemTime> expirations;
    std::optional<common::time::SystemTime> last_issued;
    bool gemini_reported = false;
    std::optional<tool_config::CopilotPolicy> copilot_policy;
};

std::expected<void, Stop> ensure_tokens(const Attempt& a, Api& api, const std::string& device_id) {
    auto& db = *a.app.database;
    auto inputs = locked_read(db, [](Connection& c) -> std::expected<RenewalInputs, std::string> {
        RenewalInputs in;
        auto expirations = store::token_expirations(c);
        HALVIX_TRY(expirations);
        in.expirations = std::move(*expirations);
        auto last = store::last_issued_at(c);
        HALVIX_TRY(last);
        in.last_issued = *last;
        auto record = load_record(c);
        HALVIX_TRY(record);
        if (*record) {
            in.gemini_reported = (*record)->tools.contains(tool_config::Tool::GeminiCli);
            in.copilot_policy = (*record)->copilot_policy;
        }
        return in;
    });
    HALVIX_TRY(inputs);
    std::vector<std::string> optional_sources;
    // Optional sources count only when already reported: Gemini only if the last record lists the
    // Gemini tool, and Copilot only if the stored Copilot policy is observed.
    if (inputs->gemini_reported) optional_sources.emplace_back(tool_config::to_text(TokenSource::GeminiCli));
    if (inputs->copilot_policy && copilot::observe(*inputs->copilot_policy)) {
        optional_sources.emplace_back(tool_config::to_text(TokenSource::Copilot));
    }
    // When rotation is not due, no token request is made and stored tokens stay as they are.
    if (!store::needs_rotation(inputs->expirations, optional_sources, inputs->last_issued, a.app.wall_clock().now())) {
        return {};
    }
    return request_tokens(a, api, device_id);
}

tool_config::OtlpTokens typed_tokens(const std::map<std::string, std::string>& stored) {
    tool_config::OtlpTokens tokens;
    for (const auto& [source, token] : stored) {
        // Sources whose text is not a known `TokenSource` are dropped rather than failing the
        // attempt.
        if (auto typed = tool_config::token_source_from_text(source)) tokens.insert(*typed, token);
    }
    return tokens;
}

using CopilotPair = std::optional<std::pair<std::string, common::time::SystemTime>>;

// The stored "copilot.otel" token with its expiry, when both exist.
std::expected<CopilotPair, std::string> copilot_pair(infrastructure::sqlite::DesktopDatabase& db) {
    // Values and expiries are read separately. A token without an expiry, or the reverse, yields
    // an empty pair.
    auto tokens = read_tokens(db);
    HALVIX_TRY(tokens);
    auto expirations = db.with_connection([](Connection& c) { return store::token_expirations(c); });
    HALVIX_TRY(expirations);
    const std::string source(tool_config::to_text(TokenSource::Copilot));
    auto token = tokens->find(source);
    auto expiry = expirations->find(source);
    if (token == tokens->end() || expiry == expirations->end()) return CopilotPair();
    return CopilotPair(std::pair(token->second, expiry->second));
}

// Writes or removes the Copilot token file under the guard; the file operation's
// own failure does not matter.
std::expected<void, Stop> sync_copilot_file(const Attempt& a, const CopilotPair& pair) {
    // The file is touched inside the write guard so it stays in step with the stored tokens. The
    // guard's closure always reports success.
    return a.session.write(*a.app.database, [&](Connection&) -> std::expected<void, std::string> {
        (void)copilot::sync_token_file(a.paths.copilot_token_file, pair);
        return {};
    });
}

// After the first report of a newly enforced Copilot: one more token request
// for its token. Nothing here fails the attempt.
void issue_copilot_token(const Attempt& a, Api& api, const std::string& device_id) {
    // A failed request or read just returns, so this extra step never changes the attempt's
    // result.
    if (!request_tokens(a, api, device_id)) return;
    auto pair = copilot_pair(*a.app.database);
    if (!pair || !*pair) return;
    (void)sync_copilot_file(a, *pair);
}

}  // namespace

// Returns nullopt unless Copilot is both enforced and configured. The kept copy also carries the
// policy-wide `overwrite_foreign_endpoint`.
std::optional<tool_config::CopilotPolicy> kept_copilot_policy(const tool_config::DesktopPolicy& policy) {
    if (!policy.enforced.copilot || !policy.tools.copilot) return std::nullopt;
    tool_config::CopilotPolicy kept = *policy.tools.copilot;
    kept.overwrite_foreign_endpoint = policy.overwrite_foreign_endpoint;
    return kept;
}

std::expected<SyncRecord, Stop> sync(const Attempt& a) {
    auto& db = *a.app.database;
    const auto& clock = a.app.wall_clock();

    auto target = a.client.manager_target();
    if (!target) return message(std::move(target.error()));
    // No manager target means no organisation profile, which is read as no session rather than as
    // an error.
    if (!*target) return std::unexpected(Stop::of(Stop::Kind::NoSession));
    const std::string api_base = (*target)->api_base();

    auto row = locked_read(db, [&](Connection& c) { return store::load_or_create_device(c, clock); });
    HALVIX_TRY(row);
    // A revoked row for this same manager stops before any token or network use. A revoked row for
    // a different manager goes on and registers again.
    if (row->manager_url == api_base && row->revoked_at) return std::unexpected(Stop::of(Stop::Kind::Revoked));

    auto bearer = sign_in::auth::get_valid_bearer_token(a.app);
    if (!bearer) {
        // Only a lost session maps to NoSession. Any other bearer failure keeps its text as a
        // `Message`.
        if (sign_in::auth::is_auth_required(bearer.error())) return std::unexpected(Stop::of(Stop::Kind::NoSession));
        return message(std::move(bearer.error().text));
    }
    auto key = manager_sync::device_key::DeviceKey::load_or_create();
    if (!key) return message(std::move(key.error()));
    // `Api` keeps references to `a.client` and `*key`, so both must outlive every call made below.
    Api api(a.client, *key, std::move(*bearer), api_base);

    auto device_id = register_device(a, api, *row, api_base);
    HALVIX_TRY(device_id);

    // Read before this run writes anything. `copilot_seen` records whether an earlier run had
    // already observed Copilot.
    auto previous = locked_read(db, [](Connection& c) { return load_record(c); });
    HALVIX_TRY(previous);
    const bool copilot_seen = *previous && (*previous)->copilot_policy &&
                              copilot::observe(*(*previous)->copilot_policy).has_value();

    // Tokens are renewed before the policy is applied, so `apply_policy` gets the current tokens
    // read just after.
    HALVIX_TRY(ensure_tokens(a, api, *device_id));

    auto fetched = api.fetch_policy(*device_id);
    HALVIX_TRY(fetched);
    const tool_config::DesktopPolicy policy = with_resource_attributes(std::move(*fetched), *device_id, a.device.app_version);

    auto stored_tokens = read_tokens(db);
    if (!stored_tokens) return message(std::move(stored_tokens.error()));
    const tool_config::OtlpTokens tokens = typed_tokens(*stored_tokens);

    std::optional<tool_config::ToolPaths> probed;
    // The Gemini version is probed only when Gemini is enforced. Otherwise the given paths are
    // used unchanged.
    if (policy.enforced.gemini_cli) probed = a.paths.with_gemini_version();
    const tool_config::ToolPaths& paths = probed ? *probed : a.paths;

    auto applied = a.session.write(db, [&](Connection& c) -> std::expected<tool_config::ReportsMap, std::string> {
        return tool_config::apply_policy(c, policy, paths, tokens, clock);
    });
    HALVIX_TRY(applied);

    const auto kept_copilot = kept_copilot_policy(policy);
    CopilotPair pair;
    // Without a kept Copilot policy the pair stays empty and is still passed to
    // `sync_copilot_file` below.
    if (kept_copilot) {
        auto read = copilot_pair(db);
        if (!read) return message(std::move(read.error()));
        pair = std::move(*read);
    }
    HALVIX_TRY(sync_copilot_file(a, pair));

    const auto cowork = tool_config::cowork::observe();
    const auto copilot_observed = kept_copilot ? copilot::observe(*kept_copilot) : std::nullopt;
    // The status report lists the applied tools as reported against the paths actually used,
    // including a probed Gemini version.
    const auto body = status_body(a.device, policy.version, report_tools(*applied, paths), cowork, copilot_observed);
    HALVIX_TRY(api.report_status(*device_id, body));

    // The extra token request happens only when Copilot is observed now, no Copilot token and
    // expiry are stored, and the previous record had not observed it: the first run after Copilot
    // becomes enforced and visible.
    if (copilot_observed && !pair && !copilot_seen) issue_copilot_token(a, api, *device_id);

    SyncRecord ready;
    ready.state = SyncState::Ready;
    ready.policy_version = policy.version;
    ready.tools = std::move(*applied);
    // `checked_at` is the wall clock at completion in RFC 3339 form, not the time the attempt
    // started.
    ready.checked_at = common::time::format_rfc3339(clock.now());
    ready.desktop = policy.desktop;
    ready.cowork_content_capture = policy.cowork.content_capture;
    ready.copilot_policy = kept_copilot;
    return ready;
}

}  // namespace halvix::application::manager_sync::device_sync
