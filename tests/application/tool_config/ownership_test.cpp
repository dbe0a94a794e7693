// Ownership tracking: canonical JSON and fingerprints, the records in a real
// database file, and the decisions on a document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/tool_config/claude.hpp"
#include "application/tool_config/gemini.hpp"
#include "application/tool_config/ownership.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/fresh_database.hpp"
#include "test_support.hpp"

namespace halvix::application::tool_config::ownership {
namespace {

using common::json::Json;
using infrastructure::sqlite::DesktopDatabase;
using infrastructure::sqlite::Transaction;
using tool_config_test::TempDir;

// Wraps the library parser for table building: a parse failure is logged as a non-fatal failure
// naming the input, and a null Json is returned so the surrounding array can still be built and
// the other cases still run.
Json parse(std::string_view text) {
    auto value = common::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : Json();
}

// ---- Canonical JSON -------------------------------------------------------

struct CanonicalCase {
    // The input value; the string below is the exact byte sequence canonical_json must produce for
    // it, with no tolerance for spacing or digit differences.
    Json value;
    std::string_view text;
};

// Fixes the canonical text byte for byte. Integers print exactly, including the full uint64 and
// int64 extremes. Floats print in decimal from 0.0001 up to 1e14 and switch to exponent form at
// 0.00001 and 1e15. NaN becomes null. The DEL byte and '/' pass through unescaped. A stray 0xff
// byte becomes the UTF-8 replacement character. Keys sort by raw bytes, so "" < "B" < "Z" < "a" <
// "é". In the last vector, parsed -0 is an integer and prints 0, while 1e2 is a float and prints
// 100.0.
TEST(CanonicalJsonTest, FrozenVectors) {
    const CanonicalCase cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "true"},
        {Json(false), "false"},
        {Json(0u), "0"},
        {Json(1u), "1"},
        {Json(-1), "-1"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        // Floats always carry a decimal point or an exponent.
        {Json(1.0), "1.0"},
        {Json(-1.0), "-1.0"},
        {Json(0.0), "0.0"},
        {Json(-0.0), "-0.0"},
        {Json(100.0), "100.0"},
        {Json(0.1), "0.1"},
        {Json(0.1 + 0.2), "0.30000000000000004"},
        {Json(123.456), "123.456"},
        {Json(2.5), "2.5"},
        {Json(0.0001), "0.0001"},
        {Json(0.00001), "1e-05"},
        {Json(0.000123), "0.000123"},
        {Json(0.0000123), "1.23e-05"},
        {Json(1e14), "100000000000000.0"},
        {Json(123456789012345.6), "123456789012345.6"},
        {Json(1e15), "1e+15"},
        {Json(1.5e15), "1.5e+15"},
        {Json(12345678901234567.0), "1.2345678901234568e+16"},
        {Json(1.5e300), "1.5e+300"},
        {Json(-2e-300), "-2e-300"},
        {Json(5e-324), "5e-324"},
        {Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {Json(std::nan("")), "null"},
        // Strings: only '"', '\' and control characters are escaped.
        {Json("prod"), "\"prod\""},
        {Json(""), "\"\""},
        {Json("a\"b\\c/d"), "\"a\\\"b\\\\c/d\""},
        {Json("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\""},
        {Json(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\""},
        {Json("é 日本 \xF0\x9F\x98\x80"), "\"é 日本 \xF0\x9F\x98\x80\""},
        {Json("bad\xff"), "\"bad\xEF\xBF\xBD\""},
        // Containers, no white space, members in byte order.
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {parse(R"({"b": 1, "a": [true, null, {"d": "x", "c": 2.5}]})"), R"({"a":[true,null,{"c":2.5,"d":"x"}],"b":1})"},
        {parse(R"({"é": 1, "a": 2, "Z": 3, "B": 4, "": 5})"), R"({"":5,"B":4,"Z":3,"a":2,"é":1})"},
        {parse(R"([1, 1.0, -0, 1e2, "1"])"), R"([1,1.0,0,100.0,"1"])"},
    };
    // EXPECT rather than ASSERT, so every mismatching vector is reported in one run. The compact
    // dump of the input is attached so a failure shows which value was being encoded.
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_json(c.value), c.text) << common::json::dump_compact(c.value);
    }
}

// Each sample must survive a round trip through the canonical text. The text has to parse back as
// a float and not an integer, and it has to yield the identical double. This means the printer
// emits enough digits to round-trip, as in 1.0 / 3.0.
TEST(CanonicalJsonTest, FloatsReadBackToTheSameValue) {
    const double samples[] = {1.0,   0.1,     1.0 / 3.0, 2.0 / 3.0, 1e15,   1e-5,   123456.789,
                              1e-7,  9.99e14, 1e21,      6.02e23,   -1e-10, 4.5e-8, 3.14159265358979};
    for (double d : samples) {
        auto back = common::json::parse(canonical_json(Json(d)));
        ASSERT_TRUE(back.has_value());
        // The forced ".0" or exponent is what makes this hold. Without it, 1.0 would print as "1"
        // and read back as an integer, which fingerprints differently from the float.
        ASSERT_TRUE(back->is_number_float()) << canonical_json(Json(d));
        EXPECT_EQ(back->get<double>(), d) << canonical_json(Json(d));
    }
}

// ---- Fingerprints ---------------------------------------------------------

TEST(FingerprintTest, FrozenVectors) {
    // One frozen digest: the tool, the dotted or env-style key, and the value together determine
    // the hex string.
    struct Case {
        Tool tool;
        std::string_view key;
        Json value;
        std::string_view hex;
    };
    // These digests pin the whole pipeline of tool name, key and canonical value text. Any change
    // to canonical_json or to how the inputs are combined shows up here. The last two cases differ
    // only in 1.0 versus 1, so the float/integer distinction reaches the digest.
    const Case cases[] = {
        {Tool::Codex, "otel.environment", Json("prod"),
         "7f963a29c33bdf8bf9a5b914ce01009acaef765519f69f0bb5077b044fc78c87"},
        {Tool::GeminiCli, "otel.environment", Json("prod"),
         "398ab9efe1ac31d3b110a7eb207b1691a60ff3c6bec5635d4617b023875525fe"},
        {Tool::ClaudeCode, "OTEL_METRICS_EXPORTER", Json("otlp"),
         "1770fe99a6e489861855e26efd5dadf4bc7deae323da439930d32b8b538b1689"},
        {Tool::GeminiCli, "telemetry.otlpHeaders", parse(R"({"Authorization": "Bearer tok"})"),
         "208a8c334b72d8d2e6bc7a92bd10b286e8d935d8329c07cbef1569a2de22fb5b"},
        {Tool::Codex, "otel.log_user_prompt", Json(1.0),
         "01cc0d17d20607a2760937f12336a05787577e34df6112f0646fcaa593db7d11"},
        {Tool::Codex, "otel.log_user_prompt", Json(1),
         "9292c2c958dff567e68b0fbc86191ca4874bb3aef0b11fde3a03b4996cfd7d1e"},
    };
    // The key is streamed on failure so the failing vector can be identified without printing the
    // digest inputs.
    for (const auto& c : cases) EXPECT_EQ(fingerprint(c.tool, c.key, c.value), c.hex) << c.key;
}

// a and b are the same object with members and nested members in another order; canonical sorting
// makes their digests equal. Integer 1 and float 1.0 differ because their canonical texts differ
// ("1" versus "1.0"). Signed 1 and unsigned 1u both print "1" and so match. The tool and the key
// each change the digest on their own.
TEST(FingerprintTest, StableAcrossMemberOrderButNotAcrossKinds) {
    const Json a = parse(R"({"x": 1, "y": {"q": [1, 2], "p": "s"}})");
    const Json b = parse(R"({"y": {"p": "s", "q": [1, 2]}, "x": 1})");
    EXPECT_EQ(fingerprint(Tool::GeminiCli, "k", a), fingerprint(Tool::GeminiCli, "k", b));
    EXPECT_NE(fingerprint(Tool::Codex, "k", Json(1)), fingerprint(Tool::Codex, "k", Json(1.0)));
    EXPECT_EQ(fingerprint(Tool::Codex, "k", Json(1)), fingerprint(Tool::Codex, "k", Json(1u)));
    EXPECT_NE(fingerprint(Tool::Codex, "k", Json("v")), fingerprint(Tool::GeminiCli, "k", Json("v")));
    EXPECT_NE(fingerprint(Tool::Codex, "k", Json("v")), fingerprint(Tool::Codex, "k2", Json("v")));
    // The digest is rendered as 64 characters of hex.
    EXPECT_EQ(fingerprint(Tool::Codex, "k", Json("v")).size(), 64u);
}

// endpoint_text returns a JSON string's contents raw, with no quotes or escaping, so a space stays
// a space. Every other kind goes through the compact canonical form, which sorts object members as
// shown in the last case.
TEST(EndpointTextTest, StringsAsThemselvesOthersCompact) {
    EXPECT_EQ(endpoint_text(Json("https://x.example/a b")), "https://x.example/a b");
    EXPECT_EQ(endpoint_text(Json(4318)), "4318");
    EXPECT_EQ(endpoint_text(Json(nullptr)), "null");
    EXPECT_EQ(endpoint_text(parse(R"({"b": "x", "a": [1, true]})")), R"({"a":[1,true],"b":"x"})");
}

// ---- Records in a database file --------------------------------------------

class RecordsTest : public ::testing::Test {
protected:
    // Rows of the ownership table as "tool|key|fingerprint|written_at".
    std::vector<std::string> rows(Connection& c) {
        // The columns are joined with '|' so each row compares as one string against the expected
        // vectors. ORDER BY tool, key makes the row order deterministic regardless of insertion
        // order. The tool column holds the tool's text name, such as "codex" or "claude-code".
        auto stmt = c.prepare(
            "SELECT tool || '|' || key || '|' || fingerprint || '|' || written_at FROM tool_config_ownership "
            "ORDER BY tool, key");
        EXPECT_TRUE(stmt);
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(stmt->column_text(0));
        return out;
    }

    // Each test gets its own freshly created database. fresh_ must stay declared before db_,
    // because db_'s initializer reads fresh_.db().
    test_support::FreshDatabase fresh_;
    DesktopDatabase* db_ = &fresh_.db();
    // A fake clock, so the written_at and recorded_at texts in the expectations are exact. Tests
    // move it only by calling advance.
    common::time::FakeClock clock_{common::time::from_unix_seconds(1767323045)};  // 2026-01-02T03:04:05Z
};

// A save replaces one tool's rows as a whole. The second Codex save drops "b", rewrites "a" with a
// new fingerprint, adds "c", and stamps both with the advanced time. The claude-code row keeps its
// first timestamp. Whole-second times are written with no fraction and a +00:00 offset.
TEST_F(RecordsTest, SaveReplacesTheToolsRowsAndLoadReadsThemBack) {
    auto locked = db_->lock();
    Connection& c = locked.connection();
    ASSERT_TRUE(save_records(c, Tool::Codex, {{"b", "fb"}, {"a", "fa"}}, clock_));
    ASSERT_TRUE(save_records(c, Tool::ClaudeCode, {{"K", "fk"}}, clock_));
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(save_records(c, Tool::Codex, {{"c", "fc"}, {"a", "fa2"}}, clock_));

    EXPECT_EQ(rows(c), (std::vector<std::string>{"claude-code|K|fk|2026-01-02T03:04:05+00:00",
                                                 "codex|a|fa2|2026-01-02T03:04:06+00:00",
                                                 "codex|c|fc|2026-01-02T03:04:06+00:00"}));
    // load_records returns a key-to-fingerprint map holding only the requested tool's rows.
    auto loaded = load_records(c, Tool::Codex);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, (OwnershipRecords{{"a", "fa2"}, {"c", "fc"}}));
    // A tool with no rows loads as an empty map, not as an error.
    EXPECT_EQ(*load_records(c, Tool::GeminiCli), OwnershipRecords{});

    // An empty map deletes and inserts nothing.
    ASSERT_TRUE(save_records(c, Tool::Codex, {}, clock_));
    // Saving an empty map for Codex removes every Codex row and leaves other tools alone.
    EXPECT_EQ(rows(c), std::vector<std::string>{"claude-code|K|fk|2026-01-02T03:04:05+00:00"});
    // save_records does not leave a transaction open when called outside one.
    EXPECT_FALSE(c.in_transaction());
}

// A key holding SQL text with quotes and comment marks, and a non-ASCII key, both round-trip
// unchanged. Loading afterwards also shows the table still exists, so the keys reach SQLite as
// bound values.
TEST_F(RecordsTest, KeysAreBoundNotSpliced) {
    auto locked = db_->lock();
    Connection& c = locked.connection();
    const OwnershipRecords odd = {{"a'; DROP TABLE tool_config_ownership; --", "f1"}, {"日本.キー", "f2"}};
    ASSERT_TRUE(save_records(c, Tool::GeminiCli, odd, clock_));
    EXPECT_EQ(*load_records(c, Tool::GeminiCli), odd);
}

// The temporary trigger aborts the insert of key "boom" partway through a save. The save's delete
// and any inserts that ran before the abort are undone together, so the earlier "a" and "b" rows
// survive unchanged. The error text is the message given to RAISE.
TEST_F(RecordsTest, FailedInsertLeavesThePreviousRows) {
    auto locked = db_->lock();
    Connection& c = locked.connection();
    ASSERT_TRUE(save_records(c, Tool::Codex, {{"a", "fa"}, {"b", "fb"}}, clock_));
    // A TEMP trigger is visible only on this connection and disappears with it, so it cannot leak
    // into other tests.
    ASSERT_TRUE(c.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tool_config_ownership "
                                "WHEN NEW.key = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto saved = save_records(c, Tool::Codex, {{"a", "new"}, {"boom", "x"}, {"c", "fc"}}, clock_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "refused");
    EXPECT_EQ(*load_records(c, Tool::Codex), (OwnershipRecords{{"a", "fa"}, {"b", "fb"}}));
    EXPECT_FALSE(c.in_transaction());
}

// Inside a caller's transaction, save_records and save_foreign_endpoint nest instead of
// committing. The caller stays in its transaction afterward, and its rollback discards both
// writes.
TEST_F(RecordsTest, SavepointNestsInTheCallersTransaction) {
    auto locked = db_->lock();
    Connection& c = locked.connection();
    {
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(save_records(c, Tool::Codex, {{"a", "fa"}}, clock_));
        ASSERT_TRUE(save_foreign_endpoint(c, Tool::Codex, std::string("https://other.example"), clock_));
        EXPECT_TRUE(c.in_transaction());
        tx->rollback();
    }
    EXPECT_EQ(*load_records(c, Tool::Codex), OwnershipRecords{});
    EXPECT_EQ(*load_foreign_endpoint(c, Tool::Codex), std::nullopt);
}

// Each tool has at most one foreign endpoint: saving again replaces it, and saving nullopt deletes
// it. Other tools' rows are not touched. recorded_at keeps milliseconds, so 1.5 s past the start
// prints with a ".500" fraction, unlike the whole-second written_at texts above.
TEST_F(RecordsTest, ForeignEndpointIsStoredReplacedAndDeleted) {
    auto locked = db_->lock();
    Connection& c = locked.connection();
    EXPECT_EQ(*load_foreign_endpoint(c, Tool::ClaudeCode), std::nullopt);
    ASSERT_TRUE(save_foreign_endpoint(c, Tool::ClaudeCode, std::string("https://a.example"), clock_));
    clock_.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(save_foreign_endpoint(c, Tool::ClaudeCode, std::string("https://b.example"), clock_));
    ASSERT_TRUE(save_foreign_endpoint(c, Tool::GeminiCli, std::string("g"), clock_));
    EXPECT_EQ(*load_foreign_endpoint(c, Tool::ClaudeCode), std::optional<std::string>("https://b.example"));
    EXPECT_EQ(*c.query_optional_text("SELECT recorded_at FROM tool_config_foreign_endpoint WHERE tool = ?1",
                                     "claude-code"),
              std::optional<std::string>("2026-01-02T03:04:06.500+00:00"));
    ASSERT_TRUE(save_foreign_endpoint(c, Tool::ClaudeCode, std::nullopt, clock_));
    EXPECT_EQ(*load_foreign_endpoint(c, Tool::ClaudeCode), std::nullopt);
    EXPECT_EQ(*load_foreign_endpoint(c, Tool::GeminiCli), std::optional<std::string>("g"));
}

// ---- Decisions on a document --------------------------------------------------

claude::ClaudeSettings claude_doc(std::string_view text) {
    // A parse failure is reported with the input text, and default settings are returned so the
    // caller can carry on. The "missing file" reconcile case relies on an empty string parsing
    // successfully here.
    auto doc = claude::ClaudeSettings::parse(text);
    EXPECT_TRUE(doc) << text;
    return doc ? std::move(*doc) : claude::ClaudeSettings();
}

// Records claiming the given values were written.
OwnershipRecords owned(Tool tool, const std::map<std::string, Json>& written) {
    // Builds records with the same fingerprint function the code under test uses, so expectations
    // can be written as plain values rather than digests.
    OwnershipRecords records;
    for (const auto& [key, value] : written) records[key] = fingerprint(tool, key, value);
    return records;
}

// A key counts as edited when its current value no longer fingerprints to the record, or when it
// is absent. Here B changed and C is gone, while A and D still match. Results come back in key
// order.
TEST(OwnedKeysTest, EditedRemovedAndKept) {
    constexpr Tool t = Tool::ClaudeCode;
    auto doc = claude_doc(R"({"env": {"A": "1", "B": "changed", "D": "4"}, "other": true})");
    const auto records = owned(t, {{"A", Json("1")}, {"B", Json("2")}, {"C", Json("3")}, {"D", Json("4")}});

    EXPECT_EQ(edited_keys(doc, t, records), (std::vector<std::string>{"B", "C"}));
    // The same value under another tool's name is not the system's.
    EXPECT_EQ(edited_keys(doc, Tool::GeminiCli, records), (std::vector<std::string>{"A", "B", "C", "D"}));

    // With only A desired, owned keys that are no longer desired are dropped only if they still
    // hold what was written. D goes, the edited B stays, and the absent C needs nothing. The call
    // returns whether the document changed, so a repeat returns false.
    auto dropped = doc;
    EXPECT_TRUE(remove_dropped_keys(dropped, t, {{"A", Json("1")}}, records));
    EXPECT_EQ(*dropped.render(), "{\n  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"changed\"\n  },\n  \"other\": true\n}\n");
    EXPECT_FALSE(remove_dropped_keys(dropped, t, {{"A", Json("1")}}, records));

    // RemoveOutcome reads as removed keys, kept edited keys, and whether the document changed. A
    // and D still match and are removed; B is kept because it was edited. A second pass has
    // nothing left to remove but still reports B.
    auto reverted = doc;
    EXPECT_EQ(remove_owned(reverted, t, records), (RemoveOutcome{{"A", "D"}, {"B"}, true}));
    EXPECT_EQ(*reverted.render(), "{\n  \"env\": {\n    \"B\": \"changed\"\n  },\n  \"other\": true\n}\n");
    EXPECT_EQ(remove_owned(reverted, t, records), (RemoveOutcome{{}, {"B"}, false}));
}

// One reconcile scenario for Claude Code settings. The first group of fields is the input; the
// second group is what the outcome and the document must look like afterward.
struct ReconcileCase {
    std::string name{};
    std::string file{};                            // the settings file before
    std::map<std::string, Json> written{};         // what the records say was written
    // A foreign endpoint remembered from an earlier overwrite, passed straight to reconcile.
    std::optional<std::string> stored_foreign{};
    std::map<std::string, Json> desired{};
    bool overwrite = false;
    OnUserEdit rule = OnUserEdit::Revert;
    // Expected:
    ToolState state = ToolState::Configured;
    // The expected user-facing message, compared exactly; nullopt when reconcile reports none.
    std::optional<std::string> detail{};
    std::optional<std::string> foreign{};
    // The endpoint reconcile asks the caller to persist; set only when an overwrite actually
    // displaced a foreign value.
    std::optional<std::string> store{};
    std::map<std::string, Json> records{};         // key -> value whose fingerprint is kept
    bool changed = false;
    std::string env_after{};                       // compact "env" after, "-" when absent
};

const std::string kEp = "OTEL_EXPORTER_OTLP_ENDPOINT";
const std::string kLogsEp = "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT";
const std::string kHdr = "OTEL_EXPORTER_OTLP_HEADERS";
const std::string kMx = "OTEL_METRICS_EXPORTER";
// The endpoint the policy wants. An existing endpoint with this value is not treated as foreign.
const Json kOurs("https://otel.example.com");
const Json kAuth("Authorization=Bearer tok");

std::vector<ReconcileCase> reconcile_cases() {
    // The usual desired set is endpoint, headers and metrics exporter. DesiredEntries is built
    // from this map, so entries arrive in key order.
    const std::map<std::string, Json> desired = {{kEp, kOurs}, {kHdr, kAuth}, {kMx, Json("otlp")}};
    // A file already holding exactly the desired values.
    const std::string in_place =
        R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com", "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok", "OTEL_METRICS_EXPORTER": "otlp"}})";
    // The compact "env" text expected whenever all three desired keys end up holding our values.
    const std::string all_ours =
        R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"https://otel.example.com","OTEL_EXPORTER_OTLP_HEADERS":"Authorization=Bearer tok","OTEL_METRICS_EXPORTER":"otlp"})";
    // The user changed only the metrics exporter, from "otlp" to "none".
    const std::string edited =
        R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com", "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok", "OTEL_METRICS_EXPORTER": "none"}})";
    // The user deleted the endpoint key. A deletion counts as an edit just like a changed value.
    const std::string deleted =
        R"({"env": {"OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok", "OTEL_METRICS_EXPORTER": "otlp"}})";
    // Another endpoint plus a logs endpoint. Without overwrite, nothing is written and the old
    // records are returned as they were. With overwrite, the first endpoint is stored and the logs
    // endpoint is cleared as a conflicting key. Loopback endpoints on the port the legacy case
    // uses are not foreign, and are replaced along with the traces endpoint. Port 4318 is foreign.
    // In the REPORT case with a changed desired endpoint, the user's value is reported as foreign
    // but not stored, and only the newly desired exporter gains a record.
    const std::string foreign_file =
        R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "https://other.example", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT": "https://logs.example"}})";
    return {
        {
            .name = "first application on a missing file",
            .desired = desired,
            .records = desired,
            .changed = true,
            .env_after = all_ours,
        },
        {
            .name = "owned keys unchanged",
            .file = in_place,
            .written = desired,
            .desired = desired,
            .records = desired,
            .env_after = all_ours,
        },
        {
            .name = "user edit, REVERT",
            .file = edited,
            .written = desired,
            .desired = desired,
            .state = ToolState::Reverted,
            .detail = "書き換えられた設定を書き戻しました（OTEL_METRICS_EXPORTER）",
            .records = desired,
            .changed = true,
            .env_after = all_ours,
        },
        {
            .name = "user edit, REPORT",
            .file = edited,
            .written = desired,
            .desired = desired,
            .rule = OnUserEdit::Report,
            .state = ToolState::UserEdited,
            .detail = "書き換えられた設定を書き戻していません（OTEL_METRICS_EXPORTER）",
            .records = desired,  // the edited key keeps its old fingerprint
            .env_after = R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"https://otel.example.com","OTEL_EXPORTER_OTLP_HEADERS":"Authorization=Bearer tok","OTEL_METRICS_EXPORTER":"none"})",
        },
        {
            .name = "deleted key, REVERT",
            .file = deleted,
            .written = desired,
            .desired = desired,
            .state = ToolState::Reverted,
            .detail = "書き換えられた設定を書き戻しました（OTEL_EXPORTER_OTLP_ENDPOINT）",
            .records = desired,
            .changed = true,
            .env_after = all_ours,
        },
        {
            .name = "deleted key, REPORT",
            .file = deleted,
            .written = desired,
            .desired = desired,
            .rule = OnUserEdit::Report,
            .state = ToolState::UserEdited,
            .detail = "書き換えられた設定を書き戻していません（OTEL_EXPORTER_OTLP_ENDPOINT）",
            .records = desired,
            .env_after = R"({"OTEL_EXPORTER_OTLP_HEADERS":"Authorization=Bearer tok","OTEL_METRICS_EXPORTER":"otlp"})",
        },
        // The user changed the endpoint and the policy moved it as well: still an edit.
        {
            .name = "edited endpoint whose desired value changed, REPORT",
            .file = R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "https://mine.example", "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok"}})",
            .written = {{kEp, kOurs}, {kHdr, kAuth}},
            .desired = {{kEp, Json("https://new.example.com")}, {kHdr, kAuth}, {kMx, Json("otlp")}},
            .rule = OnUserEdit::Report,
            .state = ToolState::UserEdited,
            .detail = "書き換えられた設定を書き戻していません（OTEL_EXPORTER_OTLP_ENDPOINT）",
            .foreign = "https://mine.example",
            .records = {{kEp, kOurs}, {kHdr, kAuth}, {kMx, Json("otlp")}},
            .changed = true,
            .env_after = R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"https://mine.example","OTEL_EXPORTER_OTLP_HEADERS":"Authorization=Bearer tok","OTEL_METRICS_EXPORTER":"otlp"})",
        },
        {
            .name = "foreign endpoint, no overwrite",
            .file = foreign_file,
            .written = {{"OLD", Json("x")}},
            .desired = desired,
            .state = ToolState::ExistingConfigDetected,
            .detail = "ほかの送信先が設定されているため、書き込みませんでした",
            .foreign = "https://other.example",  // the first in the document's order
            .records = {{"OLD", Json("x")}},
            .env_after = R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"https://other.example","OTEL_EXPORTER_OTLP_LOGS_ENDPOINT":"https://logs.example"})",
        },
        {
            .name = "foreign endpoint, overwrite",
            .file = foreign_file,
            .desired = desired,
            .overwrite = true,
            .state = ToolState::Overwritten,
            .detail = "ほかの送信先を上書きしました",
            .foreign = "https://other.example",
            .store = "https://other.example",
            .records = desired,
            .changed = true,
            .env_after = all_ours,  // the logs endpoint is cleared as a conflict
        },
        {
            .name = "legacy local collector is not foreign",
            .file = R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:33419/v1", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "http://localhost:33419"}})",
            .desired = desired,
            .records = desired,
            .changed = true,
            .env_after = all_ours,
        },
        {
            .name = "local collector on another port is foreign",
            .file = R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:4318"}})",
            .desired = desired,
            .state = ToolState::ExistingConfigDetected,
            .detail = "ほかの送信先が設定されているため、書き込みませんでした",
            .foreign = "http://127.0.0.1:4318",
            .env_after = R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"http://127.0.0.1:4318"})",
        },
        {
            .name = "unowned endpoint already holding the desired value",
            .file = R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com"}})",
            .desired = desired,
            .records = desired,
            .changed = true,
            .env_after = all_ours,
        },
        {
            .name = "stored foreign endpoint keeps the tool overwritten",
            .file = in_place,
            .written = desired,
            .stored_foreign = "https://before.example",
            .desired = desired,
            .state = ToolState::Overwritten,
            .detail = "ほかの送信先を上書きしました",
            .foreign = "https://before.example",
            .records = desired,
            .env_after = all_ours,
        },
        {
            .name = "REVERT with a stored foreign endpoint",
            .file = edited,
            .written = desired,
            .stored_foreign = "https://before.example",
            .desired = desired,
            .state = ToolState::Reverted,
            .detail = "書き換えられた設定を書き戻しました（OTEL_METRICS_EXPORTER）",
            .foreign = "https://before.example",
            .records = desired,
            .changed = true,
            .env_after = all_ours,
        },
        // A foreign endpoint in a key the system does not own neither shows nor blocks.
        {
            .name = "REPORT with edits and an unowned foreign endpoint",
            .file = R"({"env": {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT": "https://logs.example", "OTEL_METRICS_EXPORTER": "none"}})",
            .written = {{kMx, Json("otlp")}},
            .desired = desired,
            .rule = OnUserEdit::Report,
            .state = ToolState::UserEdited,
            .detail = "書き換えられた設定を書き戻していません（OTEL_METRICS_EXPORTER）",
            .records = desired,
            .changed = true,
            .env_after = R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"https://otel.example.com","OTEL_EXPORTER_OTLP_HEADERS":"Authorization=Bearer tok","OTEL_EXPORTER_OTLP_LOGS_ENDPOINT":"https://logs.example","OTEL_METRICS_EXPORTER":"none"})",
        },
        {
            .name = "dropped keys: untouched removed, changed kept, both forgotten",
            .file = R"({"env": {"OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok", "OTEL_LOG_USER_PROMPTS": "1", "OTEL_METRICS_EXPORTER": "mine"}})",
            .written = {{kHdr, kAuth}, {"OTEL_LOG_USER_PROMPTS", Json("1")}, {kMx, Json("otlp")}},
            .desired = {{kHdr, kAuth}},
            .records = {{kHdr, kAuth}},
            .changed = true,
            .env_after = R"({"OTEL_EXPORTER_OTLP_HEADERS":"Authorization=Bearer tok","OTEL_METRICS_EXPORTER":"mine"})",
        },
    };
}

// Each case runs on a fresh document, because reconcile edits the document in place. The
// document's "env" object afterward is compared to the expected compact text.
TEST(ReconcileTest, Table) {
    constexpr Tool t = Tool::ClaudeCode;
    for (const auto& c : reconcile_cases()) {
        SCOPED_TRACE(c.name);
        auto doc = claude_doc(c.file);
        DesiredEntries desired(c.desired.begin(), c.desired.end());
        // The records going in are fingerprints of what the case says was written. The stored
        // foreign endpoint, the overwrite flag and the edit rule pass through unchanged.
        auto outcome = reconcile(doc, t, desired, owned(t, c.written), c.stored_foreign, c.overwrite, c.rule);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->state, c.state);
        EXPECT_EQ(outcome->detail, c.detail);
        EXPECT_EQ(outcome->foreign_endpoint, c.foreign);
        EXPECT_EQ(outcome->store_foreign_endpoint, c.store);
        // Expected records are given as values and turned into fingerprints the same way. An
        // edited key that keeps its old fingerprint therefore still matches the value originally
        // written.
        EXPECT_EQ(outcome->records, owned(t, c.records));
        EXPECT_EQ(outcome->changed, c.changed);
        auto env = doc.root().find("env");
        // An absent "env" is rendered as "-" so a missing object can be told apart from an empty
        // one.
        EXPECT_EQ(env == doc.root().end() ? std::string("-") : common::json::dump_compact(*env), c.env_after);
    }
}

TEST(ReconcileTest, OnlyTheFirstForeignEndpointInDocumentOrderCounts) {
    // Gemini CLI lists otlpEndpoint, then target, then outfile, whatever the file order.
    auto doc = gemini::GeminiSettings::parse(
        R"({"telemetry": {"outfile": "/tmp/t.log", "target": "gcp", "otlpEndpoint": "https://other.example"}})");
    ASSERT_TRUE(doc);
    // The desired target equals the file's target, so that key is neither foreign nor a conflict;
    // only the endpoint differs.
    const DesiredEntries desired = {{"telemetry.otlpEndpoint", kOurs}, {"telemetry.target", Json("gcp")}};
    // With overwrite set and no records, reconcile replaces the foreign endpoint and asks for it
    // to be stored.
    auto outcome = reconcile(*doc, Tool::GeminiCli, desired, {}, std::nullopt, true, OnUserEdit::Revert);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->state, ToolState::Overwritten);
    EXPECT_EQ(outcome->store_foreign_endpoint, std::optional<std::string>("https://other.example"));
    // The outfile is a conflict of the desired endpoint and goes.
    EXPECT_EQ(common::json::dump_compact(doc->root()),
              R"({"telemetry":{"otlpEndpoint":"https://otel.example.com","target":"gcp"}})");
}

// When "env" holds a string, setting a desired key fails. The outcome's error is exactly the
// Claude settings constant, with no ownership-specific wording added.
TEST(ReconcileTest, SetErrorEndsWithTheDocumentsText) {
    auto doc = claude_doc(R"({"env": "not an object"})");
    auto outcome = reconcile(doc, Tool::ClaudeCode, {{kMx, Json("otlp")}}, {}, std::nullopt, false, OnUserEdit::Revert);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), claude::kEnvNotObject);
}

}  // namespace
}  // namespace halvix::application::tool_config::ownership
