#include "infrastructure/sqlite/audit.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/encoding.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::infrastructure::sqlite {

using common::json::Json;

namespace {

constexpr std::int64_t kBoundedMax = 4'294'967'295;

// Limits of the stored row.
constexpr std::size_t kToolNameMax = 255;
constexpr std::size_t kErrorSummaryMax = 500;
constexpr std::size_t kClientNameMax = 100;
constexpr std::size_t kClientVersionMax = 50;
constexpr std::size_t kPolicyMax = 32;

// Limits of the upload record.
constexpr std::size_t kMethodMax = 64;
constexpr std::size_t kConnectionNameMax = 255;
constexpr std::size_t kCatalogIdMax = 64;
constexpr std::size_t kTransportTypeMax = 32;

constexpr std::string_view kSeparator = "__";

const Json* member_of(const Json& event, std::string_view name) {
    if (!event.is_object()) return nullptr;
    const auto& object = event.get_ref<const Json::object_t&>();
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &found->second;
}

// Whether containers nest deeper than `max_depth` (the value itself, when a
// container, is depth 1). Walks with a stack of its own, so a hostile value
// cannot exhaust the call stack.
bool nested_deeper_than(const Json& value, std::size_t max_depth) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) continue;
        if (depth > max_depth) return true;
        for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

// The event's tool name, and how it splits into the connection key and the
// tool: the key is the one the call was routed to when the event names it, else
// the longest connection key the database knows (read under the lock).
struct ToolTarget {
    std::string tool_name;               // as it came
    std::optional<std::size_t> key_size;  // bytes of the key given by the event, when valid
    std::string tool;                    // cleaned; empty until the key is known
};

// The tool's part of `tool_name` after a key of `key_size` bytes, cleaned; empty
// when there is none.
std::string cleaned_tool(const std::string& tool_name, std::size_t key_size) {
    if (key_size == 0 || tool_name.size() <= key_size + kSeparator.size()) return {};
    return sanitize_audit_text(std::string_view(tool_name).substr(key_size + kSeparator.size()), kToolNameMax);
}

// Whether `key` names a connection `tool_name` can be split into: it is
// followed there by "__" and a tool part that is not empty.
bool is_key_of(std::string_view tool_name, std::string_view key) {
    return !key.empty() && tool_name.size() > key.size() + kSeparator.size() && tool_name.starts_with(key) &&
           tool_name.substr(key.size(), kSeparator.size()) == kSeparator;
}

// Steps that need no database: the tool name must be text; without "__" the
// event is dropped. The member connectionKey, the key the sidecar routed the
// call to, is taken when it is text and a key of the tool name; then a tool
// part that cleans to nothing drops the event.
std::expected<std::optional<ToolTarget>, std::string> split_tool_name(const Json& event) {
    const Json* name = member_of(event, "toolName");
    if (name == nullptr || !name->is_string()) return std::unexpected(std::string(kAuditInvalidToolName));
    const auto& text = name->get_ref<const std::string&>();
    if (text.find(kSeparator) == std::string::npos) return std::nullopt;
    ToolTarget target{text, std::nullopt, {}};
    if (const Json* key = member_of(event, "connectionKey");
        key != nullptr && key->is_string() && is_key_of(text, key->get_ref<const std::string&>())) {
        target.key_size = key->get_ref<const std::string&>().size();
        target.tool = cleaned_tool(text, *target.key_size);
        if (target.tool.empty()) return std::nullopt;
    }
    return std::optional<ToolTarget>(std::move(target));
}

// The statements of intake. A connection keeps them prepared (Connection::cached),
// so a handle that stores many events prepares each only once.
constexpr std::string_view kFindConnectionSql =
    "SELECT v.id,c.name,c.transport_type,c.manager_canonical_catalog_id FROM mcp_connection c "
    "JOIN mcp_server v ON v.id=c.server_id WHERE CASE WHEN v.server_type='OFFICIAL' AND v.slug=c.slug "
    "THEN c.slug ELSE v.slug || '-' || c.slug END=?1 LIMIT 1";
// Every connection key, disabled connections included.
constexpr std::string_view kConnectionKeysSql =
    "SELECT CASE WHEN v.server_type='OFFICIAL' AND v.slug=c.slug THEN c.slug ELSE v.slug || '-' || c.slug END "
    "FROM mcp_connection c JOIN mcp_server v ON v.id=c.server_id";
// The four settings that make the owner, read in one row: one key lookup each
// (a list after IN would build a temporary table on every run).
constexpr std::string_view kReadOwnerSettingsSql =
    "SELECT (SELECT value FROM app_setting WHERE key='activeProfile'),"
    "(SELECT value FROM app_setting WHERE key='oidcIssuer'),"
    "(SELECT value FROM app_setting WHERE key='authSubject'),"
    "(SELECT value FROM app_setting WHERE key='organizationProfile')";
constexpr std::string_view kInsertAuditSql =
    "INSERT INTO audit_log(server_id,tool_name,method,transport_type,duration_ms,input_bytes,output_bytes,"
    "is_success,error_summary,pii_detections,pii_policy,response_pii_detections,response_pii_policy,"
    "sync_status,connection_name,client_name,client_version,created_at,catalog_id,http_status,owner_issuer,"
    "owner_subject,owner_organization) VALUES(?1,?2,'tools/call',?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'PENDING',"
    "?13,?14,?15,?16,?17,?18,?19,?20,?21)";

// One event is one write transaction: the lookup, the owner read and the insert
// see one state of the file, and the event costs one commit. The write lock is
// taken at the start (waiting out other writers within the busy time-out), so
// that the reads cannot go stale before the insert. On a connection already in
// a transaction the event joins that transaction instead.
class IntakeTransaction {
public:
    static std::expected<IntakeTransaction, std::string> begin(Connection& connection) {
        if (connection.in_transaction()) return IntakeTransaction(connection, false);
        HALVIX_TRY(run(connection, "BEGIN IMMEDIATE"));
        return IntakeTransaction(connection, true);
    }
    IntakeTransaction(IntakeTransaction&& other) noexcept
        : connection_(other.connection_), owned_(std::exchange(other.owned_, false)) {}
    IntakeTransaction& operator=(IntakeTransaction&&) = delete;
    IntakeTransaction(const IntakeTransaction&) = delete;
    IntakeTransaction& operator=(const IntakeTransaction&) = delete;
    ~IntakeTransaction() {
        if (owned_ && connection_->in_transaction()) (void)run(*connection_, "ROLLBACK");
    }

    // Whether the transaction is the event's own (not the caller's).
    [[nodiscard]] bool owned() const { return owned_; }

    std::expected<void, std::string> commit() {
        if (!owned_) return {};
        auto committed = run(*connection_, "COMMIT");
        if (!committed) return committed;  // the destructor rolls back
        owned_ = false;
        return {};
    }

private:
    IntakeTransaction(Connection& connection, bool owned) : connection_(&connection), owned_(owned) {}
    static std::expected<void, std::string> run(Connection& connection, std::string_view sql) {
        auto statement = connection.cached(sql);
        HALVIX_TRY(statement);
        auto done = (*statement)->execute();
        HALVIX_TRY(done);
        return {};
    }
    Connection* connection_;
    bool owned_;
};

// The MCP connection an event goes to.
struct FoundConnection {
    std::int64_t server_id = 0;
    std::string name;
    std::string transport_type;
    std::optional<std::string> catalog_id;
};

// What intake reads from the database besides the event: the MCP connection of
// a key and the owner. A connection keeps the answers of its last events
// (Connection::kept) together with the data version they were read at, and
// reuses them while that version holds, that is while nothing has changed the
// database since: every commit (this connection's own included) and every
// change by another connection gives a new version and a fresh read.
struct IntakeReads {
    static constexpr std::size_t kMaxKeys = 64;

    std::optional<std::uint32_t> version;  // none: nothing kept
    std::map<std::string, std::optional<FoundConnection>, std::less<>> connections;  // by key; none: no such
    std::optional<std::vector<std::string>> keys;  // every connection key, longest first
    std::optional<std::optional<AuditOwner>> owner;

    // Keeps what was read only when `now` is the version it was read at.
    void start(std::optional<std::uint32_t> now) {
        if (!now || version != now) {
            connections.clear();
            keys.reset();
            owner.reset();
        }
        version = now;
    }
    void forget() {
        version.reset();
        connections.clear();
        keys.reset();
        owner.reset();
    }
};

std::expected<std::vector<std::string>, std::string> read_connection_keys(Connection& connection) {
    auto statement = connection.cached(kConnectionKeysSql);
    HALVIX_TRY(statement);
    std::vector<std::string> keys;
    for (;;) {
        auto row = (*statement)->step();
        HALVIX_TRY(row);
        if (!*row) break;
        if ((*statement)->is_null(0)) continue;
        std::string key = (*statement)->column_text(0);
        if (!key.empty()) keys.push_back(std::move(key));
    }
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    return keys;
}

// The size of the longest connection key that `tool_name` starts with,
// followed by "__" and a tool part: the connection the sidecar routes such a
// name to. None when no key fits.
std::expected<std::optional<std::size_t>, std::string> longest_known_key(Connection& connection,
                                                                         const std::string& tool_name,
                                                                         IntakeReads* reads) {
    std::vector<std::string> read;  // when nothing is kept
    const std::vector<std::string>* keys = nullptr;
    if (reads != nullptr && reads->keys) {
        keys = &*reads->keys;
    } else {
        auto fresh = read_connection_keys(connection);
        HALVIX_TRY(fresh);
        if (reads != nullptr) {
            keys = &reads->keys.emplace(std::move(*fresh));
        } else {
            read = std::move(*fresh);
            keys = &read;
        }
    }
    for (const std::string& key : *keys) {
        if (is_key_of(tool_name, key)) return std::optional<std::size_t>(key.size());
    }
    return std::optional<std::size_t>();
}

std::expected<std::optional<FoundConnection>, std::string> find_connection(Connection& connection,
                                                                           const std::string& key) {
    auto lookup = connection.cached_bound(kFindConnectionSql, key);
    HALVIX_TRY(lookup);
    auto found = (*lookup)->step();
    HALVIX_TRY(found);
    if (!*found) return std::optional<FoundConnection>();
    return std::optional<FoundConnection>(FoundConnection{(*lookup)->column_int64(0), (*lookup)->column_text(1),
                                                          (*lookup)->column_text(2),
                                                          (*lookup)->column_optional_text(3)});
}

std::expected<bool, std::string> store_in_transaction(Connection& connection, const Json& event,
                                                      const ToolTarget& target, const common::time::Clock& clock,
                                                      IntakeReads* reads);

std::expected<bool, std::string> store_target(Connection& connection, const Json& event, const ToolTarget& target,
                                              const common::time::Clock& clock) {
    auto transaction = IntakeTransaction::begin(connection);
    HALVIX_TRY(transaction);
    // Inside the caller's transaction the database may hold uncommitted changes
    // that the data version does not show: nothing kept is used or kept then.
    IntakeReads* reads = transaction->owned() ? &connection.kept<IntakeReads>() : nullptr;
    if (reads != nullptr) reads->start(connection.data_version());

    auto stored = store_in_transaction(connection, event, target, clock, reads);
    if (!stored || !*stored) {
        // A dropped event changed nothing; after a failure nothing kept is trusted.
        if (!stored && reads != nullptr) reads->forget();
        return stored;
    }
    if (auto committed = transaction->commit(); !committed) {
        if (reads != nullptr) reads->forget();
        return std::unexpected(committed.error());
    }
    // The commit gave the database a new version; what was read still holds for it.
    if (reads != nullptr) reads->version = connection.data_version();
    return true;
}

std::expected<bool, std::string> store_in_transaction(Connection& connection, const Json& event,
                                                      const ToolTarget& target, const common::time::Clock& clock,
                                                      IntakeReads* reads) {
    std::size_t key_size = 0;
    std::string tool;
    if (target.key_size) {
        key_size = *target.key_size;
        tool = target.tool;
    } else {
        auto longest = longest_known_key(connection, target.tool_name, reads);
        HALVIX_TRY(longest);
        if (!*longest) return false;
        key_size = **longest;
        tool = cleaned_tool(target.tool_name, key_size);
        if (tool.empty()) return false;
    }
    const std::string_view connection_key(target.tool_name.data(), key_size);

    std::optional<FoundConnection> looked_up;  // when nothing is kept
    const std::optional<FoundConnection>* found = nullptr;
    if (reads != nullptr) {
        if (auto kept = reads->connections.find(connection_key); kept != reads->connections.end()) {
            found = &kept->second;
        }
    }
    if (found == nullptr) {
        auto read = find_connection(connection, std::string(connection_key));
        HALVIX_TRY(read);
        if (reads != nullptr) {
            if (reads->connections.size() >= IntakeReads::kMaxKeys) reads->connections.clear();
            found = &reads->connections.insert_or_assign(std::string(connection_key), std::move(*read)).first->second;
        } else {
            looked_up = std::move(*read);
            found = &looked_up;
        }
    }
    if (!found->has_value()) return false;
    const FoundConnection& mcp = **found;

    const std::int64_t duration_ms = bounded_nonnegative(event, "durationMs");
    const std::int64_t input_bytes = bounded_nonnegative(event, "inputBytes");
    const std::int64_t output_bytes = bounded_nonnegative(event, "outputBytes");

    const Json* success_member = member_of(event, "isSuccess");
    const bool is_success = success_member != nullptr && success_member->is_boolean() && success_member->get<bool>();
    std::int64_t http_status = 500;
    if (is_success) {
        http_status = 200;
    } else if (const Json* status = member_of(event, "httpStatus");
               status != nullptr && status->is_number_integer() && *status == 403) {
        http_status = 403;
    }

    std::optional<std::string> error_summary;
    if (const Json* summary = member_of(event, "errorSummary"); summary != nullptr && summary->is_string()) {
        error_summary = sanitize_audit_text(summary->get_ref<const std::string&>(), kErrorSummaryMax);
    }
    const auto client_name = bounded_optional_string(event, "clientName", kClientNameMax);
    const auto client_version = bounded_optional_string(event, "clientVersion", kClientVersionMax);

    auto pii_detections = optional_json(event, "piiDetections");
    HALVIX_TRY(pii_detections);
    auto response_pii_detections = optional_json(event, "responsePiiDetections");
    HALVIX_TRY(response_pii_detections);

    const auto pii_policy = bounded_optional_string(event, "piiPolicy", kPolicyMax);
    const auto response_pii_policy = bounded_optional_string(event, "responsePiiPolicy", kPolicyMax);

    std::optional<AuditOwner> read_owner;  // when nothing is kept
    const std::optional<AuditOwner>* owner = nullptr;
    if (reads != nullptr && reads->owner) {
        owner = &*reads->owner;
    } else {
        auto read = read_audit_owner(connection);
        HALVIX_TRY(read);
        if (reads != nullptr) {
            owner = &reads->owner.emplace(std::move(*read));
        } else {
            read_owner = std::move(*read);
            owner = &read_owner;
        }
    }
    const auto owner_text = [&](auto member) -> std::optional<std::string_view> {
        if (!owner->has_value()) return std::nullopt;
        return member(**owner);
    };
    const auto owner_organization = [&]() -> std::optional<std::string_view> {
        if (!owner->has_value() || !(*owner)->organization) return std::nullopt;
        return *(*owner)->organization;
    }();

    const std::string created_at = common::time::format_rfc3339(clock.now());
    auto insert = connection.cached_bound(
        kInsertAuditSql, mcp.server_id, tool, mcp.transport_type, duration_ms, input_bytes, output_bytes,
        static_cast<std::int64_t>(is_success ? 1 : 0), error_summary, *pii_detections, pii_policy,
        *response_pii_detections, response_pii_policy, mcp.name, client_name, client_version, created_at,
        mcp.catalog_id, http_status, owner_text([](const AuditOwner& o) -> std::string_view { return o.issuer; }),
        owner_text([](const AuditOwner& o) -> std::string_view { return o.subject; }), owner_organization);
    HALVIX_TRY(insert);
    HALVIX_TRY((*insert)->execute());
    return true;
}

// "?,?,?" with one placeholder per id.
std::string placeholders(std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('?');
    }
    return out;
}

Json upload_record(const Statement& row, const std::string& installation_id) {
    const auto non_negative = [&](int column) { return std::max<std::int64_t>(0, row.column_int64(column)); };
    Json record = Json::object();
    record["sourceInstallationId"] = installation_id;
    record["sourceAuditLogId"] = row.column_int64(0);
    record["mcpServerId"] = fmt::format("{}", row.column_int64(1));
    record["toolName"] = sanitize_audit_text(row.column_optional_text(6).value_or(""), kToolNameMax);
    record["method"] = sanitize_audit_text(row.column_optional_text(7).value_or(""), kMethodMax);
    if (const auto status = row.column_optional_int64(16)) {
        record["httpStatus"] = *status;
    } else {
        record["httpStatus"] = row.column_int64(8) == 1 ? 200 : 500;
    }
    record["durationMs"] = non_negative(9);
    record["inputBytes"] = non_negative(10);
    record["outputBytes"] = non_negative(11);
    record["occurredAt"] = row.column_optional_text(14).value_or("");
    insert_optional(record, "connectionName", row.column_optional_text(2), kConnectionNameMax);
    insert_optional(record, "catalogId", row.column_optional_text(15), kCatalogIdMax);
    insert_optional(record, "clientName", row.column_optional_text(3), kClientNameMax);
    insert_optional(record, "clientVersion", row.column_optional_text(4), kClientVersionMax);
    insert_optional(record, "transportType", row.column_optional_text(5), kTransportTypeMax);
    if (const auto code = row.column_optional_int64(12)) record["errorCode"] = *code;
    insert_optional(record, "errorSummary", row.column_optional_text(13), kErrorSummaryMax);
    return record;
}

}  // namespace

std::optional<AuditSyncOutcome> audit_sync_outcome_from_code(std::int64_t code) {
    switch (code) {
        case 0: return AuditSyncOutcome::Synced;
        case 1: return AuditSyncOutcome::Failed;
        case 2: return AuditSyncOutcome::Rejected;
        default: return std::nullopt;
    }
}

std::string audit_detection_too_large(std::string_view member) {
    return fmt::format("監査イベントの{}が大きすぎます", member);
}

std::string sanitize_audit_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars));
    std::size_t pos = 0;
    std::size_t kept = 0;
    while (pos < text.size() && kept < max_chars) {
        const char32_t c = common::utf8::next_scalar(text, pos);
        if (c == U'\t' || c == U'\n' || c == U'\r') {
            out.push_back(' ');
        } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            continue;
        } else {
            common::utf8::append_scalar(out, c);
        }
        ++kept;
    }
    return out;
}

std::int64_t bounded_nonnegative(const Json& event, std::string_view member) {
    const Json* value = member_of(event, member);
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        return std::min<std::int64_t>(static_cast<std::int64_t>(v), kBoundedMax);
    }
    if (value->is_number_integer()) return std::clamp<std::int64_t>(value->get<std::int64_t>(), 0, kBoundedMax);
    return 0;
}

std::optional<std::string> bounded_optional_string(const Json& event, std::string_view member, std::size_t max_chars) {
    const Json* value = member_of(event, member);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string cleaned = sanitize_audit_text(value->get_ref<const std::string&>(), max_chars);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::expected<std::optional<std::string>, std::string> optional_json(const Json& event, std::string_view member) {
    const Json* value = member_of(event, member);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    // The member sits one level below the event object.
    if (nested_deeper_than(*value, kAuditEventMaxDepth - 1)) {
        return std::unexpected(audit_detection_too_large(member));
    }
    std::string text = common::json::dump_compact(*value);
    if (text.size() > kAuditDetectionMaxBytes) return std::unexpected(audit_detection_too_large(member));
    return std::optional<std::string>(std::move(text));
}

std::expected<Json, std::string> decode_audit_event(std::string_view base64url_text) {
    auto bytes = common::encoding::base64url_decode(base64url_text);
    HALVIX_TRY(bytes);
    return common::json::parse(*bytes, common::json::ParseOptions{.max_depth = kAuditEventMaxDepth});
}

std::expected<std::optional<AuditOwner>, std::string> read_audit_owner(Connection& connection) {
    // A setting stored as NULL or as the empty text counts as absent.
    std::optional<std::string> profile, issuer, subject, organization_profile;
    {
        auto statement = connection.cached(kReadOwnerSettingsSql);
        HALVIX_TRY(statement);
        auto row = (*statement)->step();
        HALVIX_TRY(row);
        const auto read = [&](int column, std::optional<std::string>& into) {
            if (!*row || (*statement)->is_null(column)) return;
            std::string value = (*statement)->column_text(column);
            if (!value.empty()) into = std::move(value);
        };
        read(0, profile);
        read(1, issuer);
        read(2, subject);
        read(3, organization_profile);
    }
    if (profile != "organization" || !issuer || !subject) return std::optional<AuditOwner>();

    AuditOwner owner{std::move(*issuer), std::move(*subject), std::nullopt};
    if (organization_profile) {
        if (auto parsed = common::json::parse(*organization_profile); parsed) {
            if (const Json* slug = member_of(*parsed, "organizationSlug"); slug != nullptr && slug->is_string()) {
                owner.organization = slug->get<std::string>();
            }
        }
    }
    return std::optional<AuditOwner>(std::move(owner));
}

std::expected<bool, std::string> store_proxy_audit(Connection& connection, const Json& event,
                                                   const common::time::Clock& clock) {
    try {
        auto target = split_tool_name(event);
        HALVIX_TRY(target);
        if (!*target) return false;
        return store_target(connection, event, **target, clock);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<void, std::string> ensure_audit_indexes(Connection& connection) {
    // Its condition is the selection's own term, so that the selection can use
    // it; the row id ends every index entry, which gives the selection's order.
    return connection.execute_batch(
        "CREATE INDEX IF NOT EXISTS audit_log_unsent ON audit_log(owner_issuer,owner_subject,created_at) "
        "WHERE sync_status IN ('PENDING','FAILED')");
}

std::expected<void, std::string> apply_audit_sync_outcome(Connection& connection, std::span<const std::int64_t> ids,
                                                          AuditSyncOutcome outcome, const common::time::Clock& clock) {
    if (ids.empty()) return {};
    const std::string now = common::time::format_rfc3339(clock.now());
    const std::string list = placeholders(ids.size());
    std::string sql;
    int index = 1;
    switch (outcome) {
        case AuditSyncOutcome::Synced:
            sql = fmt::format(
                "UPDATE audit_log SET sync_status='SYNCED',synced_at=?,last_sync_tried_at=? WHERE id IN ({})", list);
            break;
        case AuditSyncOutcome::Failed:
            sql = fmt::format("UPDATE audit_log SET sync_status='FAILED',last_sync_tried_at=? WHERE id IN ({})", list);
            break;
        case AuditSyncOutcome::Rejected:
            sql = fmt::format(
                "UPDATE audit_log SET sync_status='FAILED',retry_count=retry_count+1,last_sync_tried_at=? "
                "WHERE id IN ({})",
                list);
            break;
    }
    auto statement = connection.prepare(sql);
    HALVIX_TRY(statement);
    const int time_parameters = outcome == AuditSyncOutcome::Synced ? 2 : 1;
    for (int i = 0; i < time_parameters; ++i) {
        if (auto bound = statement->bind(index++, now); !bound) return bound;
    }
    for (const std::int64_t id : ids) {
        if (auto bound = statement->bind(index++, id); !bound) return bound;
    }
    HALVIX_TRY(statement->execute());
    return {};
}

void insert_optional(Json& record, std::string_view key, const std::optional<std::string>& text,
                     std::size_t max_chars) {
    if (!text) return;
    std::string cleaned = sanitize_audit_text(*text, max_chars);
    if (cleaned.empty()) return;
    record[std::string(key)] = std::move(cleaned);
}

std::expected<bool, std::string> record_proxy_audit(DesktopDatabase& database, const Json& event,
                                                    const common::time::Clock& clock) {
    try {
        // Everything that needs no database is decided before the lock is taken.
        auto target = split_tool_name(event);
        HALVIX_TRY(target);
        if (!*target) return false;
        auto locked = database.lock();
        return store_target(locked.connection(), event, **target, clock);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<AuditSyncBatch, std::string> pending_audit_sync_batch_since(Connection& connection,
                                                                           const AuditOwner& owner,
                                                                           std::int64_t limit,
                                                                           std::optional<std::string_view> since) {
    auto installation = installation_id(connection);
    HALVIX_TRY(installation);

    auto rows = connection.prepare_bound(kAuditBatchSelectionSql, std::clamp<std::int64_t>(limit, 1, kAuditBatchMaxRows),
                                         kAuditRetryLimit, since, owner.issuer, owner.subject);
    HALVIX_TRY(rows);

    AuditSyncBatch batch{{}, Json::object()};
    Json logs = Json::array();
    for (;;) {
        auto row = rows->step();
        HALVIX_TRY(row);
        if (!*row) break;
        batch.ids.push_back(rows->column_int64(0));
        logs.push_back(upload_record(*rows, *installation));
    }
    batch.payload["logs"] = std::move(logs);
    return batch;
}

std::expected<void, std::string> finish_audit_sync_with_rejections(Connection& connection,
                                                                   std::span<const std::int64_t> sent,
                                                                   std::span<const std::int64_t> rejected,
                                                                   const common::time::Clock& clock) {
    if (sent.empty()) return {};
    std::vector<std::int64_t> rejected_sorted(rejected.begin(), rejected.end());
    std::sort(rejected_sorted.begin(), rejected_sorted.end());
    std::vector<std::int64_t> rejected_sent;
    std::vector<std::int64_t> accepted;
    for (const std::int64_t id : sent) {
        const bool is_rejected = std::binary_search(rejected_sorted.begin(), rejected_sorted.end(), id);
        (is_rejected ? rejected_sent : accepted).push_back(id);
    }
    return in_transaction(connection, [&](Connection& c) -> std::expected<void, std::string> {
        if (!accepted.empty()) {
            if (auto done = apply_audit_sync_outcome(c, accepted, AuditSyncOutcome::Synced, clock); !done) return done;
        }
        if (!rejected_sent.empty()) {
            if (auto done = apply_audit_sync_outcome(c, rejected_sent, AuditSyncOutcome::Rejected, clock); !done) {
                return done;
            }
        }
        return {};
    });
}

std::expected<std::int64_t, std::string> discard_unsent_audit_of_other_owners(Connection& connection) {
    auto owner = read_audit_owner(connection);
    HALVIX_TRY(owner);
    if (!*owner) return 0;
    auto deleted = connection.execute(
        "DELETE FROM audit_log WHERE sync_status <> 'SYNCED' AND NOT (owner_issuer IS ?1 AND owner_subject IS ?2)",
        (*owner)->issuer, (*owner)->subject);
    HALVIX_TRY(deleted);
    return static_cast<std::int64_t>(*deleted);
}

}  // namespace halvix::infrastructure::sqlite
