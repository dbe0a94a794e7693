/*
 * Table-driven tests of the audit intake. Each event's JSON is encoded as URL-safe Base64, decoded
 * by decode_audit_event and stored by record_proxy_audit against the fixture's connections. The
 * outcome is checked as one of four: a stored row with given column values, a silent drop, a
 * refusal with its message, or a decode failure. Further tests cover the marker encoding, bounds
 * on events built in process, owner resolution from settings, and transactions: each event in its
 * own, joining the caller's, seeing earlier changes and waiting for another writer. The last tests
 * cover text sanitizing and sync outcome codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/audit_fixtures.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;
using common::json::Json;

// The event text with "toolName":"github__create_issue" and further members.
std::string ev(const std::string& members = "") {
    // ev("\"a\":1") gives {"toolName":"github__create_issue","a":1}. With no members it gives
    // {"toolName":"github__create_issue"}; the comma is added only when members are given.
    return std::string(R"({"toolName":"github__create_issue")") + (members.empty() ? "" : ",") + members + "}";
}
// A JSON string literal.
std::string js(const std::string& text) { return Json(text).dump(); }
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}
// nested_arrays(2) gives "[[]]", so depth counts arrays and not characters.
std::string nested_arrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }
// SQL literal of a text, as quote() gives it.
std::string q(const std::string& text) { return "'" + text + "'"; }

const std::string kBadTool = "監査イベントのtoolNameが不正です";

// Stored means the call succeeded with true and one new row. Dropped means success with false and
// no row. Refused means an error text and no row. Undecodable means the decoder fails, so nothing
// is stored.
enum class Result { Stored, Dropped, Refused, Undecodable };

struct IntakeCase {
    std::string name;
    std::string event;  // JSON text, sent as the child sends it (URL-safe Base64)
    Result result;
    // Each expected value is compared with quote() of the column, so NULL and '' stay distinct. A
    // column containing "(" is an expression and is compared as written.
    std::vector<std::pair<std::string, std::string>> columns = {};  // column -> quote(value)
    std::string refusal = "";
};

// Routing, traced: for "a__b__c__d" the keys "a" and "a__b" both come before a "__", and the
// longer one wins, leaving "c__d". "a__x__y" matches only "a". A given connectionKey that ends
// just before a "__" wins, even over a longer match. A given key that is not a prefix, not text or
// empty falls back to the longest match. Given "github__x" for "github__x__y", no connection
// matches, so the event is dropped.
std::vector<IntakeCase> intake_cases() {
    // Status: on success the status is stored as 200 whatever the event says. On failure 403 is
    // kept, while 404, 403.0 and a missing status become 500; only JSON true counts as success.
    // Counters accept only JSON integers: negatives, fractions, exponent forms, text and booleans
    // give 0. Integers above this value, up to the largest signed 64-bit value, are clamped to it,
    // and anything larger gives 0.
    const std::string max_u32 = "4294967295";
    // Text rules, traced: tab, LF and CR become spaces; other C0 and C1 controls and DEL are
    // removed, while U+00A0 stays. Limits count scalar values that remain after removal: 100 for
    // client name, 50 for version, 32 for the policies, 255 for the tool and 500 for the summary.
    // An empty or fully removed client name becomes NULL, but the summary stays ''. A tool that
    // cleans to nothing is dropped.
    return {
        {"every member",
         ev(R"("durationMs":1234,"inputBytes":10,"outputBytes":20,"isSuccess":true,"httpStatus":500,)"
            R"("errorSummary":"","clientName":"claude-code","clientVersion":"2.1.0",)"
            R"("piiDetections":{"z":[1,2],"a":{"y":true,"b":null}},"responsePiiDetections":null,)"
            R"("piiPolicy":"MASK","responsePiiPolicy":"DETECT_ONLY","notAMember":"ignored")"),
         Result::Stored,
         {{"server_id", "7"},
          {"tool_name", "'create_issue'"},
          {"method", "'tools/call'"},
          {"transport_type", "'STDIO'"},
          {"duration_ms", "1234"},
          {"input_bytes", "10"},
          {"output_bytes", "20"},
          {"is_success", "1"},
          {"http_status", "200"},
          {"error_summary", "''"},
          {"client_name", "'claude-code'"},
          {"client_version", "'2.1.0'"},
          {"pii_detections", R"('{"a":{"b":null,"y":true},"z":[1,2]}')"},
          {"response_pii_detections", "NULL"},
          {"pii_policy", "'MASK'"},
          {"response_pii_policy", "'DETECT_ONLY'"},
          {"sync_status", "'PENDING'"},
          {"connection_name", "'GitHub'"},
          {"catalog_id", "'cat-github'"},
          {"created_at", "'2026-03-04T05:06:07+00:00'"},
          {"owner_issuer", q(kIssuer)},
          {"owner_subject", q(kSubject)},
          {"owner_organization", "'acme'"},
          {"retry_count", "0"},
          {"synced_at", "NULL"},
          {"last_sync_tried_at", "NULL"},
          {"error_code", "NULL"},
          {"detail", "NULL"}}},
        {"only the tool name", ev(), Result::Stored,
         {{"duration_ms", "0"}, {"input_bytes", "0"}, {"output_bytes", "0"}, {"is_success", "0"},
          {"http_status", "500"}, {"error_summary", "NULL"}, {"client_name", "NULL"}, {"client_version", "NULL"},
          {"pii_detections", "NULL"}, {"response_pii_detections", "NULL"}, {"pii_policy", "NULL"},
          {"response_pii_policy", "NULL"}}},

        // Connection keys: the key the call was routed to when the event names it
        // (a prefix of the tool name followed by "__"), else the longest known key
        // the tool name starts with, followed by "__"; tool names may hold "__".
        {"key with __ inside", R"({"toolName":"a__b__c"})", Result::Stored,
         {{"server_id", "9"}, {"tool_name", "'c'"}, {"connection_name", "'AB'"}}},
        {"tool with __ inside, key given", R"({"toolName":"github__lookup__by_id","connectionKey":"github"})",
         Result::Stored, {{"server_id", "7"}, {"tool_name", "'lookup__by_id'"}, {"connection_name", "'GitHub'"}}},
        {"tool with __ inside, no key given", R"({"toolName":"github__lookup__by_id"})", Result::Stored,
         {{"server_id", "7"}, {"tool_name", "'lookup__by_id'"}, {"connection_name", "'GitHub'"}}},
        {"longest known key", R"({"toolName":"a__b__c__d"})", Result::Stored,
         {{"server_id", "9"}, {"tool_name", "'c__d'"}}},
        {"shorter known key", R"({"toolName":"a__x__y"})", Result::Stored,
         {{"server_id", "11"}, {"tool_name", "'x__y'"}, {"connection_name", "'A'"}}},
        {"shorter key given", R"({"toolName":"a__b__c","connectionKey":"a"})", Result::Stored,
         {{"server_id", "11"}, {"tool_name", "'b__c'"}}},
        {"given key not a prefix", R"({"toolName":"github__x__y","connectionKey":"docs-eu"})", Result::Stored,
         {{"server_id", "7"}, {"tool_name", "'x__y'"}}},
        {"given key not followed by __", R"({"toolName":"github__x","connectionKey":"git"})", Result::Stored,
         {{"server_id", "7"}, {"tool_name", "'x'"}}},
        {"given key the whole name", R"({"toolName":"github__x","connectionKey":"github__x"})", Result::Stored,
         {{"server_id", "7"}, {"tool_name", "'x'"}}},
        {"given key not text", R"({"toolName":"github__x__y","connectionKey":7})", Result::Stored,
         {{"server_id", "7"}, {"tool_name", "'x__y'"}}},
        {"given key empty", R"({"toolName":"github__x","connectionKey":""})", Result::Stored,
         {{"server_id", "7"}, {"tool_name", "'x'"}}},
        {"given key of no connection", R"({"toolName":"github__x__y","connectionKey":"github__x"})",
         Result::Dropped},
        {"given key leaves no tool", R"({"toolName":"github__","connectionKey":"github"})", Result::Dropped},
        {"given key, tool of control characters", R"({"toolName":"github__\u0001","connectionKey":"github"})",
         Result::Dropped},
        {"disabled custom server", R"({"toolName":"internal-prod__query"})", Result::Stored,
         {{"server_id", "8"}, {"transport_type", "'STREAMABLE_HTTP'"}, {"connection_name", "'Internal (prod)'"},
          {"catalog_id", "NULL"}}},
        {"official server, other slug", R"({"toolName":"docs-eu__search"})", Result::Stored,
         {{"server_id", "10"}, {"connection_name", "'Docs EU'"}}},
        {"seeded connection", R"({"toolName":"context7__resolve-library-id"})", Result::Stored,
         {{"server_id", "1"}, {"tool_name", "'resolve-library-id'"}}},
        {"tab and line feed in tool", R"({"toolName":"github__a\tb\nc"})", Result::Stored,
         {{"tool_name", "'a b c'"}}},
        {"no tool after __", R"({"toolName":"github__"})", Result::Dropped},
        {"no key before __", R"({"toolName":"__create_issue"})", Result::Dropped},
        {"no __", R"({"toolName":"github"})", Result::Dropped},
        {"empty tool name", R"({"toolName":""})", Result::Dropped},
        {"unknown connection", R"({"toolName":"nobody__x"})", Result::Dropped},
        {"key compared exactly", R"({"toolName":"GitHub__x"})", Result::Dropped},
        {"slug of an official server without that connection", R"({"toolName":"docs__search"})", Result::Dropped},
        {"tool of control characters only", R"({"toolName":"github__\u0001\u007f\u0085"})", Result::Dropped},
        {"tool name missing", R"({"durationMs":1})", Result::Refused, {}, kBadTool},
        {"tool name a number", R"({"toolName":42})", Result::Refused, {}, kBadTool},
        {"tool name null", R"({"toolName":null})", Result::Refused, {}, kBadTool},
        {"tool name an array", R"({"toolName":["github__x"]})", Result::Refused, {}, kBadTool},
        {"event an array", R"(["github__x"])", Result::Refused, {}, kBadTool},
        {"event a string", R"("github__x")", Result::Refused, {}, kBadTool},

        // Success and status.
        {"success wins over status", ev(R"("isSuccess":true,"httpStatus":500)"), Result::Stored,
         {{"is_success", "1"}, {"http_status", "200"}}},
        {"failure with 404", ev(R"("isSuccess":false,"httpStatus":404)"), Result::Stored,
         {{"is_success", "0"}, {"http_status", "500"}}},
        {"failure with 403", ev(R"("isSuccess":false,"httpStatus":403)"), Result::Stored, {{"http_status", "403"}}},
        {"failure with 403.0", ev(R"("isSuccess":false,"httpStatus":403.0)"), Result::Stored,
         {{"http_status", "500"}}},
        {"success as text", ev(R"("isSuccess":"true","httpStatus":403)"), Result::Stored,
         {{"is_success", "0"}, {"http_status", "403"}}},
        {"success as 1", ev(R"("isSuccess":1)"), Result::Stored, {{"is_success", "0"}, {"http_status", "500"}}},

        // Bounded numbers.
        {"negative", ev(R"("durationMs":-5)"), Result::Stored, {{"duration_ms", "0"}}},
        {"above 32 bits", ev(R"("durationMs":4294967296)"), Result::Stored, {{"duration_ms", max_u32}}},
        {"largest kept", ev(R"("inputBytes":4294967295)"), Result::Stored, {{"input_bytes", max_u32}}},
        {"largest signed 64-bit", ev(R"("outputBytes":9223372036854775807)"), Result::Stored,
         {{"output_bytes", max_u32}}},
        {"beyond signed 64-bit", ev(R"("durationMs":9223372036854775808)"), Result::Stored, {{"duration_ms", "0"}}},
        {"beyond 64 bits", ev(R"("durationMs":99999999999999999999999)"), Result::Stored, {{"duration_ms", "0"}}},
        {"most negative", ev(R"("durationMs":-9223372036854775808)"), Result::Stored, {{"duration_ms", "0"}}},
        {"fraction", ev(R"("durationMs":12.5)"), Result::Stored, {{"duration_ms", "0"}}},
        {"exponent", ev(R"("durationMs":1e3)"), Result::Stored, {{"duration_ms", "0"}}},
        {"number as text", ev(R"("durationMs":"12")"), Result::Stored, {{"duration_ms", "0"}}},
        {"boolean", ev(R"("outputBytes":true)"), Result::Stored, {{"output_bytes", "0"}}},

        // Texts: cleaned, cut after a number of scalar values, never split inside one.
        {"control characters", ev(R"("errorSummary":"a\tb\nc\rd\u0001e\u007ff\u0085g\u00a0h\u009fi\u001f")"),
         Result::Stored, {{"error_summary", "'a b c defg\u00a0hi'"}}},
        {"summary of control characters kept empty", ev(R"("errorSummary":"\u0000\u0002")"), Result::Stored,
         {{"error_summary", "''"}}},
        {"summary not text", ev(R"("errorSummary":42)"), Result::Stored, {{"error_summary", "NULL"}}},
        {"long client name", ev("\"clientName\":" + js(std::string(150, 'n'))), Result::Stored,
         {{"client_name", q(std::string(100, 'n'))}}},
        {"empty client name", ev(R"("clientName":"")"), Result::Stored, {{"client_name", "NULL"}}},
        {"client name of control characters", ev(R"("clientName":"\u0001\u0002")"), Result::Stored,
         {{"client_name", "NULL"}}},
        {"client name of a tab", ev(R"("clientName":"\t")"), Result::Stored, {{"client_name", "' '"}}},
        {"client name not text", ev(R"("clientName":{"a":1})"), Result::Stored, {{"client_name", "NULL"}}},
        {"two-byte characters cut", ev("\"clientVersion\":" + js(repeat("é", 60))), Result::Stored,
         {{"client_version", q(repeat("é", 50))}}},
        {"cut before the second of two", ev("\"clientVersion\":" + js(std::string(49, 'v') + "日本語")),
         Result::Stored, {{"client_version", q(std::string(49, 'v') + "日")}}},
        {"four-byte characters cut", ev("\"clientName\":" + js(repeat("😀", 120))), Result::Stored,
         {{"client_name", q(repeat("😀", 100))}}},
        {"dropped characters do not count", ev("\"piiPolicy\":" + js(std::string(10, '\x01') + std::string(40, 'p'))),
         Result::Stored, {{"pii_policy", q(std::string(32, 'p'))}}},
        {"response policy cut", ev("\"responsePiiPolicy\":" + js(std::string(33, 'r'))), Result::Stored,
         {{"response_pii_policy", q(std::string(32, 'r'))}}},
        {"long tool name", R"({"toolName":"github__)" + repeat("ツ", 300) + "\"}", Result::Stored,
         {{"tool_name", q(repeat("ツ", 255))}}},
        {"a megabyte of summary", ev("\"errorSummary\":" + js(std::string(1'000'000, 'e'))), Result::Stored,
         {{"error_summary", q(std::string(500, 'e'))}}},

        // Detection reports.
        {"report exactly at the limit", ev(R"("piiDetections":{"k":")" + std::string(16376, 'x') + "\"}"),
         Result::Stored, {{"length(pii_detections)", "16384"}}},
        {"report one byte over", ev(R"("piiDetections":{"k":")" + std::string(16377, 'x') + "\"}"),
         Result::Refused, {}, "監査イベントのpiiDetectionsが大きすぎます"},
        {"response report over", ev(R"("responsePiiDetections":)" + js(std::string(20000, 'x'))), Result::Refused,
         {}, "監査イベントのresponsePiiDetectionsが大きすぎます"},
        {"first report over is named",
         ev(R"("responsePiiDetections":)" + js(std::string(20000, 'x')) + R"(,"piiDetections":)" +
            js(std::string(20000, 'x'))),
         Result::Refused, {}, "監査イベントのpiiDetectionsが大きすぎます"},
        {"report of 100,000 numbers", ev(R"("piiDetections":[)" + repeat("1,", 99'999) + "1]"), Result::Refused,
         {}, "監査イベントのpiiDetectionsが大きすぎます"},
        {"report as a scalar", ev(R"("piiDetections":5,"responsePiiDetections":"s")"), Result::Stored,
         {{"pii_detections", "'5'"}, {"response_pii_detections", R"('"s"')"}}},
        {"report keeps non-ASCII text", ev(R"("piiDetections":{"type":"氏名"})"), Result::Stored,
         {{"pii_detections", R"('{"type":"氏名"}')"}}},

        // Nesting: the event object is level 1; 64 levels are read, 65 are not.
        {"deepest nesting read", ev("\"piiDetections\":" + nested_arrays(63)), Result::Stored,
         {{"pii_detections", q(nested_arrays(63))}}},
        {"nesting one level deeper", ev("\"piiDetections\":" + nested_arrays(64)), Result::Undecodable},
        {"hundred thousand levels", ev("\"piiDetections\":" + nested_arrays(100'000)), Result::Undecodable},
    };
}

// Reports are limited to 16384 serialized bytes: {"k":" plus 16376 x plus "} is exactly 16384, and
// one more byte is refused with the member named. When both reports are over, piiDetections is
// named, even though it comes second in the event. Nesting: the event object is one level, so 63
// nested arrays inside it are read and 64 are not. All cases share one database.
TEST_F(AuditStoreTest, IntakeOfEvents) {
    for (const IntakeCase& c : intake_cases()) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = count("SELECT COUNT(*) FROM audit_log");
        // Encoding first and then decoding the marker text follows the same path a line from the
        // child takes.
        auto event = decode_audit_event(common::encoding::base64url_encode(c.event));
        // A decode failure ends the case before record_proxy_audit is called, so no row can
        // appear.
        if (c.result == Result::Undecodable) {
            EXPECT_FALSE(event.has_value());
            continue;
        }
        ASSERT_TRUE(event.has_value()) << event.error();
        // The fake clock gives every stored row the same created_at, which the first case checks.
        auto stored = record_proxy_audit(db(), *event, clock_);
        switch (c.result) {
            case Result::Stored: {
                ASSERT_TRUE(stored.has_value()) << stored.error();
                EXPECT_TRUE(*stored);
                ASSERT_EQ(count("SELECT COUNT(*) FROM audit_log"), before + 1);
                for (const auto& [column, expected] : c.columns) {
                    // Each check reads the newest row. Ids grow with every insert, so that row is
                    // the one this case just added.
                    const std::string sql = (column.find('(') == std::string::npos ? "SELECT quote(" + column + ")"
                                                                                    : "SELECT " + column) +
                                            " FROM audit_log WHERE id=(SELECT max(id) FROM audit_log)";
                    EXPECT_EQ(text(sql), expected) << column;
                }
                break;
            }
            // A drop is not an error: the call succeeds with false and the row count is unchanged.
            case Result::Dropped:
                ASSERT_TRUE(stored.has_value()) << stored.error();
                EXPECT_FALSE(*stored);
                EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), before);
                break;
            case Result::Refused:
                // A refusal returns the message the reader logs. The table is left as it was.
                ASSERT_FALSE(stored.has_value());
                EXPECT_EQ(stored.error(), c.refusal);
                EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), before);
                break;
            case Result::Undecodable:
                break;
        }
    }
}

TEST_F(AuditStoreTest, MarkerTextMustBeUrlSafeBase64WithoutPadding) {
    const std::string event = R"({"toolName":"github__xy"})";
    ASSERT_TRUE(decode_audit_event(common::encoding::base64url_encode(event)));
    // The event is 25 bytes, so standard Base64 leaves one byte over and appends two "=". The
    // decoder refuses padding as well as the "+" and "/" of the standard alphabet.
    const std::string padded = common::encoding::base64_encode(event);  // ends in "="
    ASSERT_NE(padded.find('='), std::string::npos);
    EXPECT_FALSE(decode_audit_event(padded));
    EXPECT_FALSE(decode_audit_event(""));
    EXPECT_FALSE(decode_audit_event("a+b/"));
    // Trailing white space after the value is allowed; other text is not.
    EXPECT_TRUE(decode_audit_event(common::encoding::base64url_encode(event + " \n")));
    EXPECT_FALSE(decode_audit_event(common::encoding::base64url_encode(event + "x")));
}

TEST_F(AuditStoreTest, ValuesBuiltInProcessAreBoundedToo) {
    // A report nested far deeper than any decoded event: refused, not walked
    // recursively.
    Json deep = Json::array();
    // tip always points at the innermost array, and each new array is pushed into it. After
    // 200,000 steps the report is far deeper than the decoder's 64 levels.
    Json* tip = &deep;
    for (int i = 0; i < 200'000; ++i) {
        tip->push_back(Json::array());
        tip = &tip->back();
    }
    Json event = Json::object();
    event["toolName"] = "github__create_issue";
    event["responsePiiDetections"] = std::move(deep);
    auto stored = record_proxy_audit(db(), event, clock_);
    ASSERT_FALSE(stored.has_value());
    // The refusal for depth carries the same message as the one for size.
    EXPECT_EQ(stored.error(), "監査イベントのresponsePiiDetectionsが大きすぎます");

    // Ill-formed UTF-8 is stored as U+FFFD, one per ill-formed unit.
    Json odd = Json::object();
    // "\xff" is one ill-formed unit and the trailing "\xc3" another, giving two replacements.
    // "\xe3\x81" is one truncated sequence, giving a single replacement.
    odd["toolName"] = "github__bad\xff\xc3";
    odd["clientName"] = "x\xe3\x81";
    ASSERT_TRUE(record_proxy_audit(db(), odd, clock_).value_or(false));
    EXPECT_EQ(text("SELECT tool_name || '|' || client_name FROM audit_log"), "bad\uFFFD\uFFFD|x\uFFFD");
    // The refused deep event added nothing, so this table holds only the row with ill-formed text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST_F(AuditStoreTest, StoresWithoutOwnerWhenNobodyIsSignedIn) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;  // value nullptr: deleted
    };
    const std::vector<Case> cases = {
        {"personal profile", {{"activeProfile", "personal"}}},
        {"no profile", {{"activeProfile", nullptr}}},
        {"empty subject", {{"authSubject", ""}}},
        {"no issuer", {{"oidcIssuer", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first signs in fully, organisation included, and then breaks one setting. Any
        // break leaves all three owner columns NULL, even with the organisation profile still
        // present.
        sign_in(kIssuer, kSubject, R"({"organizationSlug":"acme"})");
        for (const auto& [key, value] : c.settings) {
            ASSERT_TRUE(value != nullptr ? db().set_setting(key, value) : db().delete_setting(key));
        }
        ASSERT_TRUE(record_proxy_audit(db(), Json::parse(R"({"toolName":"github__x"})"), clock_).value_or(false));
        EXPECT_EQ(text("SELECT quote(owner_issuer) || quote(owner_subject) || quote(owner_organization) "
                       "FROM audit_log WHERE id=(SELECT max(id) FROM audit_log)"),
                  "NULLNULLNULL");
    }
}

// The owner as a whole is absent unless activeProfile is exactly "organization" (case counts) and
// the issuer and subject are present and non-empty. The organisation alone is absent when its
// profile is missing, empty, not JSON, not an object, or has a slug that is not text. An empty
// slug is kept as "".
TEST_F(AuditStoreTest, CurrentOwner) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;  // value nullptr: deleted
        std::optional<AuditOwner> owner;
    };
    const AuditOwner acme{kIssuer, kSubject, "acme"};
    const AuditOwner no_org{kIssuer, kSubject, std::nullopt};
    const std::vector<Case> cases = {
        {"signed in", {}, acme},
        {"no organisation profile", {{"organizationProfile", nullptr}}, no_org},
        {"profile not JSON", {{"organizationProfile", "{not json"}}, no_org},
        {"slug not text", {{"organizationProfile", R"({"organizationSlug":5})"}}, no_org},
        {"profile not an object", {{"organizationProfile", R"(["acme"])"}}, no_org},
        {"empty slug", {{"organizationProfile", R"({"organizationSlug":""})"}}, AuditOwner{kIssuer, kSubject, ""}},
        {"empty profile setting", {{"organizationProfile", ""}}, no_org},
        {"personal", {{"activeProfile", "personal"}}, std::nullopt},
        {"profile spelt otherwise", {{"activeProfile", "Organization"}}, std::nullopt},
        {"no active profile", {{"activeProfile", nullptr}}, std::nullopt},
        {"empty issuer", {{"oidcIssuer", ""}}, std::nullopt},
        {"no subject", {{"authSubject", nullptr}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(kIssuer, kSubject, R"({"managerUrl":"https://m.example","organizationSlug":"acme"})");
        for (const auto& [key, value] : c.settings) {
            ASSERT_TRUE(value != nullptr ? db().set_setting(key, value) : db().delete_setting(key));
        }
        auto owner = fresh_.held(read_audit_owner);
        ASSERT_TRUE(owner.has_value()) << owner.error();
        EXPECT_EQ(*owner, c.owner);
    }
}

TEST_F(AuditStoreTest, DatabaseFailureRefusesTheEvent) {
    // Removing the table makes the insert fail. The error text, which names the table, comes back
    // as a refusal.
    run("DROP TABLE audit_log");
    auto stored = record_proxy_audit(db(), Json::parse(R"({"toolName":"github__x"})"), clock_);
    ASSERT_FALSE(stored.has_value());
    EXPECT_NE(stored.error().find("audit_log"), std::string::npos) << stored.error();
}

// Each event is one write transaction of its own: whatever the outcome, the handle
// is left with no transaction open, and a stored row is committed (another
// connection sees it at once).
TEST_F(AuditStoreTest, EachEventIsOneTransactionLeftClosed) {
    // A second connection to the same file sees only committed rows, so its count shows whether
    // each event was committed.
    auto other = Connection::open(fresh_.file());
    ASSERT_TRUE(other) << other.error();
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {R"({"toolName":"github__create_issue"})", 1},                                  // stored
        {R"({"toolName":"nobody__x"})", 0},                                             // dropped
        {R"({"toolName":"github__x","piiDetections":")" + std::string(16400, 'a') + "\"}", 0},  // refused
        {R"({"toolName":"github__create_issue","isSuccess":true})", 1},                 // stored again
    };
    for (const auto& [event, added] : cases) {
        // -1 stands for a failed query, which can never equal a real count plus 0 or 1.
        const auto before = other->query_optional_int64("SELECT COUNT(*) FROM audit_log")->value_or(-1);
        (void)record_proxy_audit(db(), Json::parse(event), clock_);
        EXPECT_FALSE(db().with_connection([](Connection& c) { return c.in_transaction(); })) << event;
        EXPECT_EQ(other->query_optional_int64("SELECT COUNT(*) FROM audit_log")->value_or(-1), before + added)
            << event;
    }
}

// On a connection already inside the caller's transaction the event joins it,
// and goes when that transaction is rolled back.
TEST_F(AuditStoreTest, JoinsTheCallersTransaction) {
    const std::int64_t before = count("SELECT COUNT(*) FROM audit_log");
    auto locked = db().lock();
    // The callback stores the event on the caller's connection and then returns an error.
    // in_transaction therefore rolls back, and the stored row goes with it.
    auto result = in_transaction(locked.connection(), [&](Connection& c) -> std::expected<void, std::string> {
        auto stored = store_proxy_audit(c, Json::parse(R"({"toolName":"github__create_issue"})"), clock_);
        // HALVIX_TRY returns the storing error from the callback early, and the transaction is
        // rolled back all the same.
        HALVIX_TRY(stored);
        EXPECT_TRUE(*stored);
        EXPECT_TRUE(c.in_transaction());
        return std::unexpected(std::string("caller gives up"));
    });
    EXPECT_FALSE(result);
    EXPECT_EQ(locked->query_optional_int64("SELECT COUNT(*) FROM audit_log")->value_or(-1), before);
}

// A handle that stores many events reads the connection and the owner again
// whenever the database changed after its last event: through another
// connection (a sign-in, a renamed or removed MCP connection) or through the
// handle itself, also inside the caller's transaction.
TEST_F(AuditStoreTest, EveryEventSeesTheChangesMadeBeforeIt) {
    auto other = Connection::open(fresh_.file());
    ASSERT_TRUE(other) << other.error();
    // The inner lambda captures sql by value, because it runs later, after the temporary argument
    // is gone. other is captured by reference.
    const auto elsewhere = [&](const std::string& sql) {
        return [&, sql] { ASSERT_TRUE(other->execute_batch(sql)) << sql; };
    };
    // Changes made through the fixture's own handle, the one record_proxy_audit uses.
    const auto here = [&](const std::string& sql) { return [&, sql] { run(sql); }; };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string row;  // owner subject, organisation, connection name, catalog id; empty: dropped
        bool in_callers_transaction = false;
    };
    // Changes persist from step to step, so each expected row reflects every earlier step. For
    // example, when the connection comes back it is inserted without a catalog id, so catalog_id
    // is NULL from then on.
    const std::vector<Step> steps = {
        {"nothing changed", [] {}, "'user-1','acme','GitHub','cat-github'"},
        {"nothing changed again", [] {}, "'user-1','acme','GitHub','cat-github'"},
        {"another user signed in elsewhere", elsewhere("UPDATE app_setting SET value='user-2' WHERE key='authSubject'"),
         "'user-2','acme','GitHub','cat-github'"},
        {"connection renamed elsewhere",
         elsewhere("UPDATE mcp_connection SET name='GitHub EE', manager_canonical_catalog_id='cat-2' WHERE id=7"),
         "'user-2','acme','GitHub EE','cat-2'"},
        {"signed out elsewhere", elsewhere("UPDATE app_setting SET value='personal' WHERE key='activeProfile'"),
         "NULL,NULL,'GitHub EE','cat-2'"},
        {"signed in on this handle", here("UPDATE app_setting SET value='organization' WHERE key='activeProfile'"),
         "'user-2','acme','GitHub EE','cat-2'"},
        {"connection removed elsewhere", elsewhere("DELETE FROM mcp_connection WHERE id=7"), ""},
        {"connection back elsewhere",
         elsewhere("INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, transport_type, created_at, "
                   "updated_at) VALUES(7, 7, 2, 'GitHub again', 'github', 'STDIO', 't', 't')"),
         "'user-2','acme','GitHub again',NULL"},
        {"organisation changed in the caller's transaction",
         [] {}, "'user-2','beta','GitHub again',NULL", true},
        {"after the caller's transaction", [] {}, "'user-2','beta','GitHub again',NULL"},
    };
    const std::string last_row =
        "SELECT quote(owner_subject)||','||quote(owner_organization)||','||quote(connection_name)||','||"
        "quote(catalog_id) FROM audit_log WHERE id=(SELECT max(id) FROM audit_log)";
    const Json event = Json::parse(R"({"toolName":"github__create_issue"})");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const std::int64_t before = count("SELECT COUNT(*) FROM audit_log");
        std::expected<bool, std::string> stored;
        // In that step the organisation changes inside a transaction on the same connection, just
        // before the event is stored. The row must show "beta", so the change is seen before
        // commit.
        if (step.in_callers_transaction) {
            auto locked = db().lock();
            auto done = in_transaction(locked.connection(), [&](Connection& c) -> std::expected<void, std::string> {
                auto changed = c.execute(
                    "UPDATE app_setting SET value='{\"organizationSlug\":\"beta\"}' WHERE key='organizationProfile'");
                HALVIX_TRY(changed);
                stored = store_proxy_audit(c, event, clock_);
                return {};
            });
            // The callback returns success, so the transaction commits. The next step then still
            // sees "beta".
            ASSERT_TRUE(done) << done.error();
        } else {
            stored = record_proxy_audit(db(), event, clock_);
        }
        ASSERT_TRUE(stored.has_value()) << stored.error();
        // An empty row means the step expects the event to be dropped, with the call returning
        // false and no new row.
        EXPECT_EQ(*stored, !step.row.empty());
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), before + (step.row.empty() ? 0 : 1));
        if (!step.row.empty()) {
            EXPECT_EQ(text(last_row), step.row);
        }
    }
}

// Another handle writing at the same moment delays the event (within the busy
// time-out) instead of refusing it.
TEST_F(AuditStoreTest, WaitsForAnotherWriter) {
    auto other = Connection::open(fresh_.file());
    ASSERT_TRUE(other) << other.error();
    // BEGIN IMMEDIATE takes the write lock, and the uncommitted insert keeps it held until the
    // thread commits after 200 ms.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE; INSERT INTO app_setting(key, value) VALUES('x', 'y')"));
    std::jthread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(other->execute_batch("COMMIT"));
    });
    // The call has to wait for the lock to be released and then succeed. The jthread joins when
    // the test scope ends.
    auto stored = record_proxy_audit(db(), Json::parse(R"({"toolName":"github__create_issue"})"), clock_);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_TRUE(*stored);
}

TEST(AuditTextTest, Sanitize) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    // Traced: tab, CR and LF each become one space, so "\r\n" gives two. NUL, other controls, DEL
    // and the C1 range are removed, while U+00A0 is kept. Removed characters do not count toward
    // max, so "\x01\x02xy" with max 1 gives "x". max counts characters rather than bytes, as "éé"
    // and the emoji show. An ill-formed byte becomes U+FFFD and counts as one.
    const std::vector<Case> cases = {
        {"", 10, ""},
        {"abc", 0, ""},
        {"  keep  spaces  ", 100, "  keep  spaces  "},
        {"a\tb\r\nc", 100, "a b  c"},
        {std::string("a\0b", 3), 100, "ab"},
        {"\x1f\x7f\xc2\x80\xc2\x9f|\xc2\xa0", 100, "|\xc2\xa0"},
        {"\t\t\t", 2, "  "},
        {"éé", 1, "é"},
        {"😀x", 1, "😀"},
        {"\x01\x02xy", 1, "x"},
        {"a\xffz", 3, "a\uFFFDz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_audit_text(c.in, c.max), c.out) << c.in;
    }
}

TEST(AuditTextTest, OutcomeCodes) {
    // Codes 0, 1 and 2 map to the three outcomes. Any other value, negative ones included, gives
    // no outcome.
    EXPECT_EQ(audit_sync_outcome_from_code(0), AuditSyncOutcome::Synced);
    EXPECT_EQ(audit_sync_outcome_from_code(1), AuditSyncOutcome::Failed);
    EXPECT_EQ(audit_sync_outcome_from_code(2), AuditSyncOutcome::Rejected);
    EXPECT_EQ(audit_sync_outcome_from_code(3), std::nullopt);
    EXPECT_EQ(audit_sync_outcome_from_code(-1), std::nullopt);
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
