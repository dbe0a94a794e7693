#pragma once
// Audit events of MCP tool calls: intake of the events the sidecar reports,
// who they belong to, and the batches the audit upload sends with the outcome
// of each row.
//
// The operations work on a connection whose database lock the caller holds
// (`DesktopDatabase::with_connection`), or on no database at all; only the
// intake's `record_proxy_audit` takes the handle's lock itself.
//
// Events come from a child process: everything in them is untrusted. Texts are
// cleaned and cut, numbers clamped, detection reports bounded in size and depth;
// a hostile event is refused with a text and never stored in part.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "domain/audit.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite {

class DesktopDatabase;

// The audit records of src/domain/audit.hpp under the names the store uses.
using domain::audit::AuditOwner;
using domain::audit::AuditSyncBatch;
using domain::audit::AuditSyncOutcome;

// 0, 1 or 2; anything else gives none.
std::optional<AuditSyncOutcome> audit_sync_outcome_from_code(std::int64_t code);

// A row that has been rejected this many times is never selected again.
inline constexpr std::int64_t kAuditRetryLimit = 10;
// Rows per batch at most (a requested limit is clamped to 1 ... this).
inline constexpr std::int64_t kAuditBatchMaxRows = 100;
// Largest detection report kept, in bytes of its compact JSON text.
inline constexpr std::size_t kAuditDetectionMaxBytes = 16384;
// Deepest nesting accepted in an event's JSON (the event object itself is 1).
inline constexpr std::size_t kAuditEventMaxDepth = common::json::kDefaultMaxDepth;

// Refusal texts.
inline constexpr std::string_view kAuditInvalidToolName = "監査イベントのtoolNameが不正です";
// "監査イベントの{member}が大きすぎます"
std::string audit_detection_too_large(std::string_view member);

// Tab, line feed and carriage return become one space each; every other control
// character (U+0000-001F, U+007F-009F) is dropped; the result stops after
// `max_chars` Unicode scalar values. Nothing is trimmed. Ill-formed UTF-8 units
// become U+FFFD, so the result is always valid UTF-8.
std::string sanitize_audit_text(std::string_view text, std::size_t max_chars);

// The event's integer member clamped to 0 ... 4294967295; 0 when the member is
// missing, not an integer (fractions and exponents included) or beyond the
// signed 64-bit range.
std::int64_t bounded_nonnegative(const common::json::Json& event, std::string_view member);

// The event's string member cleaned to `max_chars`; none when missing, not a
// string, or empty after cleaning.
std::optional<std::string> bounded_optional_string(const common::json::Json& event, std::string_view member,
                                                   std::size_t max_chars);

// A detection report: none when the member is missing or null; otherwise its
// compact JSON text with object keys sorted. Longer than 16,384 bytes (or nested
// deeper than an event may be) refuses the event with
// "監査イベントの{member}が大きすぎます".
std::expected<std::optional<std::string>, std::string> optional_json(const common::json::Json& event,
                                                                     std::string_view member);

// Decodes the text of an audit marker (URL-safe Base64 without padding) and
// parses it as one JSON value, refusing nesting deeper than kAuditEventMaxDepth.
// The error text is the decoder's or the JSON reader's.
std::expected<common::json::Json, std::string> decode_audit_event(std::string_view base64url_text);

// The signed-in owner: only when the setting activeProfile is exactly
// "organization" and oidcIssuer and authSubject are both non-empty; its
// organisation is organizationProfile's string member organizationSlug.
// The caller holds the connection's lock.
std::expected<std::optional<AuditOwner>, std::string> read_audit_owner(Connection& connection);

// Checks, cleans and stores one event on a connection whose lock the caller
// holds: true when stored, false when dropped (no "__" in toolName, an empty
// part, or no MCP connection with that key), or the refusal text. toolName is
// the connection key, "__" and the tool's name, which may hold "__" itself: the
// key is the event's connectionKey when toolName starts with it and "__",
// else the longest key of a known connection that toolName so starts with (the
// connection the sidecar routes that name to).
std::expected<bool, std::string> store_proxy_audit(Connection& connection, const common::json::Json& event,
                                                   const common::time::Clock& clock = common::time::system_clock());

// The same through the shared handle: what needs no database (the tool name)
// is decided before the handle's lock is taken, then the event is stored under
// that lock. The one intake entry that takes the lock itself.
std::expected<bool, std::string> record_proxy_audit(DesktopDatabase& database, const common::json::Json& event,
                                                    const common::time::Clock& clock = common::time::system_clock());

// The owner's PENDING and FAILED rows below the retry limit not tried since
// `since`, oldest first, at most `limit` (clamped to 1 ... 100), as the upload's
// request body (the installation identifier is created on first use). Changes
// nothing else.
std::expected<AuditSyncBatch, std::string> pending_audit_sync_batch_since(Connection& connection,
                                                                           const AuditOwner& owner,
                                                                           std::int64_t limit,
                                                                           std::optional<std::string_view> since);

// For a batch the manager accepted: the sent rows named in `rejected` get
// Rejected, the other sent rows Synced, all in one transaction.
std::expected<void, std::string> finish_audit_sync_with_rejections(
    Connection& connection, std::span<const std::int64_t> sent, std::span<const std::int64_t> rejected,
    const common::time::Clock& clock = common::time::system_clock());

// Deletes every unsent row not stamped with the signed-in owner (rows without an
// owner included); nothing without an owner. Returns the number deleted.
std::expected<std::int64_t, std::string> discard_unsent_audit_of_other_owners(Connection& connection);

// The selection of a batch: ?1 the limit, ?2 kAuditRetryLimit, ?3 the time the
// upload run began (or NULL), ?4 and ?5 the owner's issuer and subject.
inline constexpr std::string_view kAuditBatchSelectionSql =
    "SELECT id,server_id,connection_name,client_name,client_version,transport_type,tool_name,method,"
    "is_success,duration_ms,input_bytes,output_bytes,error_code,error_summary,created_at,catalog_id,"
    "http_status FROM audit_log WHERE sync_status IN ('PENDING','FAILED') AND retry_count < ?2 AND "
    "(?3 IS NULL OR last_sync_tried_at IS NULL OR last_sync_tried_at < ?3) AND owner_issuer = ?4 AND "
    "owner_subject = ?5 ORDER BY created_at,id LIMIT ?1";

// Creates, when missing, the index through which the batch selection finds the
// unsent rows of one owner in their order; rows leave it once uploaded. Without
// it every batch reads the whole table, whose uploaded rows are kept for ever.
// Run by DesktopDatabase::open_path after the schema is current.
std::expected<void, std::string> ensure_audit_indexes(Connection& connection);

// Marks the rows (ids that match no row are ignored; none: nothing is run). The
// caller holds the lock.
std::expected<void, std::string> apply_audit_sync_outcome(
    Connection& connection, std::span<const std::int64_t> ids, AuditSyncOutcome outcome,
    const common::time::Clock& clock = common::time::system_clock());

// Puts `text`, cleaned to `max_chars`, under `key` when it is present and not
// empty after cleaning; otherwise leaves the record as it is.
void insert_optional(common::json::Json& record, std::string_view key, const std::optional<std::string>& text,
                     std::size_t max_chars);

}  // namespace halvix::infrastructure::sqlite
