// The Codex configuration document: format-preserving edits through the document
// interface, the JSON/TOML conversions, the desired values and the MCP server tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "application/tool_config/codex.hpp"

namespace halvix::application::tool_config::codex {
namespace {

using common::json::Json;

// Parses the text and records a test failure carrying the parse error if parsing fails. It then
// returns an empty document, so the test fails on its own checks instead of crashing on a missing
// value.
CodexConfig doc_of(std::string_view text) {
    auto doc = CodexConfig::parse(text);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error());
    return doc ? std::move(*doc) : CodexConfig();
}

// Dereferences the render result unchecked, so it assumes rendering succeeds for every document
// these tests build.
std::string text_of(const CodexConfig& doc) { return *doc.render(); }

// Dereferences the parse result unchecked; only fixed, well-formed JSON literals are passed in.
Json parse_json(std::string_view text) { return *common::json::parse(text); }

// A round trip must give back the same bytes, including comments, spacing and quote styles, and an
// empty input renders as empty. A syntax error and a table header defined twice are both rejected
// at parse time.
TEST(CodexConfigDoc, ParseKeepsEveryByteAndRefusesBadToml) {
    const std::string text = "# mine\nmodel = \"o3\"  # note\n\n[otel]\nenvironment = 'dev'\n";
    EXPECT_EQ(text_of(doc_of(text)), text);
    EXPECT_EQ(text_of(doc_of("")), "");
    EXPECT_FALSE(CodexConfig::parse("a = = 1"));
    EXPECT_FALSE(CodexConfig::parse("[a]\n[a]\n"));
}

// Setting a dotted key whose tables do not exist adds a header for the deepest table only, after a
// blank line; the parent tables stay implicit.
TEST(CodexConfigDoc, SetCreatesImplicitTables) {
    auto doc = doc_of("model = \"o3\"\n");
    ASSERT_TRUE(doc.set("otel.exporter.otlp-http.endpoint", Json("https://c.example")));
    EXPECT_EQ(text_of(doc), "model = \"o3\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://c.example\"\n");
    // Once otel gets a key of its own, its header goes before the deeper otel.exporter.otlp-http
    // table rather than at the end of the text.
    ASSERT_TRUE(doc.set("otel.environment", Json("prod")));
    EXPECT_EQ(text_of(doc),
              "model = \"o3\"\n\n[otel]\nenvironment = \"prod\"\n\n[otel.exporter.otlp-http]\n"
              "endpoint = \"https://c.example\"\n");
    // The implicit otel.exporter table has no header of its own, yet get still returns its nested
    // contents as an object.
    EXPECT_EQ(doc.get("otel.exporter"), parse_json(R"({"otlp-http": {"endpoint": "https://c.example"}})"));
}

// Values already inside inline tables are edited in place, keeping the padding around "=", the
// trailing comment and the inline layout. A new key such as headers is appended inside the same
// inline table, and its object value is written inline too.
TEST(CodexConfigDoc, SetKeepsInlineTablesAndDecoration) {
    auto doc = doc_of(
        "[otel]\nenvironment  =   \"dev\"    # where\n"
        "exporter = { otlp-http = { endpoint = \"https://a.example\" } }\n");
    ASSERT_TRUE(doc.set("otel.environment", Json("prod")));
    ASSERT_TRUE(doc.set("otel.exporter.otlp-http.endpoint", Json("https://b.example")));
    ASSERT_TRUE(doc.set("otel.exporter.otlp-http.headers", parse_json(R"({"Authorization": "Bearer t"})")));
    EXPECT_EQ(text_of(doc),
              "[otel]\nenvironment  =   \"prod\"    # where\n"
              "exporter = { otlp-http = { endpoint = \"https://b.example\", headers = { Authorization = \"Bearer t\" } } }\n");
    // New tables inside an inline table are inline as well.
    ASSERT_TRUE(doc.set("otel.exporter.extra.x", Json(1)));
    // Only the fragment is checked, so where the new extra table lands among the inline keys is
    // not fixed by this test.
    EXPECT_NE(text_of(doc).find("extra = { x = 1 }"), std::string::npos) << text_of(doc);
}

// A scalar where the path needs a table makes set fail with an error naming the full key, and the
// text is left unchanged.
TEST(CodexConfigDoc, SetRefusals) {
    const std::string text = "otel = \"off\"\n";
    auto doc = doc_of(text);
    auto refused = doc.set("otel.environment", Json("prod"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "otel.environment の途中に表ではない値があります");
    EXPECT_EQ(text_of(doc), text);

    auto other = doc_of("[otel]\nenvironment = \"dev\"\n");
    // TOML has no null, so null is refused whether it is the value itself or nested in an array
    // inside an object. A refused set leaves the text untouched.
    auto null_value = other.set("otel.environment", Json(nullptr));
    ASSERT_FALSE(null_value);
    EXPECT_EQ(null_value.error(), "TOML には null を書けません");
    EXPECT_FALSE(other.set("otel.x", parse_json(R"({"a": [1, null]})")));
    EXPECT_EQ(text_of(other), "[otel]\nenvironment = \"dev\"\n");
}

// Integers and floats must stay distinct through TOML: 5.0 is written with a decimal point, so it
// reads back as a float, and strict_equal tells it apart from 5.
TEST(CodexConfigDoc, IntegersAndFloatsStayApart) {
    auto doc = doc_of("");
    ASSERT_TRUE(doc.set("a.int", Json(5)));
    ASSERT_TRUE(doc.set("a.float", Json(5.0)));
    // The largest uint64 does not fit TOML's signed 64-bit integers, so it is written as a float
    // in shortest round-trip form.
    ASSERT_TRUE(doc.set("a.big", Json(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_EQ(text_of(doc), "[a]\nint = 5\nfloat = 5.0\nbig = 1.8446744073709552e+19\n");
    auto back = doc_of(text_of(doc));
    EXPECT_TRUE(back.get("a.int")->is_number_integer());
    EXPECT_TRUE(back.get("a.float")->is_number_float());
    EXPECT_FALSE(common::json::strict_equal(*back.get("a.int"), *back.get("a.float")));
}

// TOML-only kinds are converted to JSON: a datetime becomes its text, nan becomes null because
// JSON has no NaN, and an array of tables becomes an array of objects.
TEST(CodexConfigDoc, GetConvertsEveryKind) {
    auto doc = doc_of(
        "when = 1979-05-27T07:32:00Z\nnan = nan\nlist = [1, \"two\", { three = 3.0 }]\n"
        "[[p]]\nname = \"a\"\n[[p]]\nname = \"b\"\n"
        "[t.u]\nv = true\n");
    EXPECT_EQ(doc.get("when"), Json("1979-05-27T07:32:00Z"));
    EXPECT_EQ(doc.get("nan"), Json(nullptr));
    EXPECT_EQ(doc.get("list"), parse_json(R"([1, "two", {"three": 3.0}])"));
    EXPECT_EQ(doc.get("p"), parse_json(R"([{"name": "a"}, {"name": "b"}])"));
    EXPECT_EQ(doc.get("t"), parse_json(R"({"u": {"v": true}})"));
    EXPECT_EQ(doc.get("t.u.v"), Json(true));
    // Paths are walked only through tables, so any key below an array, whether of tables or of
    // plain values, yields nullopt.
    EXPECT_EQ(doc.get("p.name"), std::nullopt);  // an array of tables is not walked
    EXPECT_EQ(doc.get("list.x"), std::nullopt);
    EXPECT_EQ(doc.get("missing"), std::nullopt);
}

// Removing the only key of a table also removes that table, any parents left empty and the blank
// line before them, so no empty headers remain.
TEST(CodexConfigDoc, RemoveClearsEmptiedTables) {
    auto only = doc_of("model = 1\n\n[otel.exporter.otlp-http]\nendpoint = \"https://a.example\"\n");
    EXPECT_TRUE(only.remove("otel.exporter.otlp-http.endpoint"));
    EXPECT_EQ(text_of(only), "model = 1\n");
    EXPECT_EQ(only.get("otel"), std::nullopt);

    // A parent that still holds other keys is kept; only the emptied descendants go.
    auto with_env = doc_of("[otel]\nenvironment = \"prod\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://a.example\"\n");
    EXPECT_TRUE(with_env.remove("otel.exporter.otlp-http.endpoint"));
    EXPECT_EQ(text_of(with_env), "[otel]\nenvironment = \"prod\"\n");
    EXPECT_EQ(with_env.get("otel"), parse_json(R"({"environment": "prod"})"));

    // The same pruning works inside inline tables: the exporter key disappears once its nested
    // inline table is empty.
    auto inline_doc = doc_of("[otel]\nexporter = { otlp-http = { endpoint = \"x\" } }\nenvironment = \"p\"\n");
    EXPECT_TRUE(inline_doc.remove("otel.exporter.otlp-http.endpoint"));
    EXPECT_EQ(text_of(inline_doc), "[otel]\nenvironment = \"p\"\n");

    // remove returns false both for a missing key and for a path that runs through a scalar.
    EXPECT_FALSE(with_env.remove("otel.nothing"));
    EXPECT_FALSE(with_env.remove("otel.environment.deeper"));
}

TEST(CodexConfigDoc, EndpointsInFixedOrder) {
    auto doc = doc_of(
        "[otel]\nexporter = \"none\"\n");
    // A string exporter is reported under otel.exporter itself rather than as an endpoint.
    EXPECT_EQ(doc.endpoints(), (std::vector<std::pair<std::string, Json>>{{"otel.exporter", Json("none")}}));

    auto both = doc_of(
        "[otel.exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n"
        "[otel.exporter.otlp-http]\nendpoint = \"https://h.example\"\n");
    // The http endpoint is listed before the grpc one even though the grpc table comes first in
    // the text, so the order comes from the code, not the document.
    EXPECT_EQ(both.endpoints(),
              (std::vector<std::pair<std::string, Json>>{{"otel.exporter.otlp-http.endpoint", Json("https://h.example")},
                                                         {"otel.exporter.otlp-grpc.endpoint", Json("https://g.example")}}));
}

TEST(CodexConfigDoc, ClearConflicts) {
    const DesiredEntries http = {{"otel.exporter.otlp-http.endpoint", Json("https://ours.example")}};
    const DesiredEntries other = {{"otel.environment", Json("prod")}};
    const std::string grpc =
        "[otel.exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n\n"
        "[otel.exporter.otlp-http]\nprotocol = \"json\"\n";

    auto doc = doc_of(grpc);
    // Desired entries without an exporter endpoint leave the exporter tables untouched.
    doc.clear_conflicts(other);
    EXPECT_EQ(text_of(doc), grpc);
    // With an http endpoint desired, the grpc table and its blank line are removed, while other
    // keys of the http table, here protocol, are kept.
    doc.clear_conflicts(http);
    EXPECT_EQ(text_of(doc), "[otel.exporter.otlp-http]\nprotocol = \"json\"\n");

    auto text_exporter = doc_of("[otel]\nexporter = \"none\"\nenvironment = \"dev\"\n");
    text_exporter.clear_conflicts(other);
    EXPECT_EQ(text_of(text_exporter), "[otel]\nexporter = \"none\"\nenvironment = \"dev\"\n");
    // A string exporter also conflicts with a desired http endpoint and is removed; sibling keys
    // stay.
    text_exporter.clear_conflicts(http);
    EXPECT_EQ(text_of(text_exporter), "[otel]\nenvironment = \"dev\"\n");

    auto legacy = doc_of(
        "[otel.metrics_exporter.otlp-http]\nendpoint = \"http://localhost:33419/v1/metrics\"\n\n"
        "[otel.trace_exporter.otlp-http]\nendpoint = \"https://traces.example\"\n");
    // Even with no endpoint desired, the metrics exporter pointing at localhost is dropped, while
    // the trace exporter with a remote endpoint stays.
    legacy.clear_conflicts(other);
    EXPECT_EQ(text_of(legacy), "[otel.trace_exporter.otlp-http]\nendpoint = \"https://traces.example\"\n");
}

TEST(CodexDesiredValues, KeysHeadersAndEndpoint) {
    auto desired = desired_values({{"otel.environment", Json("prod")},
                                   {"otel.exporter.otlp-grpc.endpoint", Json("https://g.example")},
                                   {"otel.log_user_prompt", Json(true)},
                                   {"otel.exporter.otlp-http.protocol", Json("json")},
                                   {"otel.exporter.otlp-http.headers", Json("ignored")}},
                                  "tok");
    ASSERT_TRUE(desired) << desired.error();
    // The grpc endpoint is not accepted and is reported in ignored_keys. The given headers value
    // is replaced by an Authorization header built from the token ("Bearer tok"), and the entries
    // come out sorted by key.
    EXPECT_EQ(desired->ignored_keys, std::vector<std::string>{"otel.exporter.otlp-grpc.endpoint"});
    EXPECT_EQ(desired->entries, (DesiredEntries{{"otel.environment", Json("prod")},
                                                {"otel.exporter.otlp-http.headers", Json{{"Authorization", "Bearer tok"}}},
                                                {"otel.exporter.otlp-http.protocol", Json("json")},
                                                {"otel.log_user_prompt", Json(true)}}));

    // The http endpoint must be an https URL, so a number, a plain http URL to a non-loopback
    // address and a URL with user credentials all get the same error.
    for (const Json& bad : {Json(4318), Json("http://10.0.0.5:4318"), Json("https://u:p@h.example")}) {
        auto refused = desired_values({{"otel.exporter.otlp-http.endpoint", bad}}, "tok");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "方針の送信先（otel.exporter.otlp-http.endpoint）が https の URL ではないため、書き込みませんでした");
    }
    // Plain http is accepted when the host is a loopback address.
    EXPECT_TRUE(desired_values({{"otel.exporter.otlp-http.endpoint", Json("http://127.0.0.1:4318")},
                                {"otel.exporter.otlp-http.protocol", Json("binary")}},
                               "tok"));
}

TEST(CodexDesiredValues, ValuesCodexCannotLoadAreRefusedByName) {
    // Codex refuses its whole configuration over any of these, so none is written.
    const Json protocol = Json("binary");
    struct Case {
        std::map<std::string, Json> values;
        std::string error;
    };
    // Refusals cover: a missing protocol, a rejected protocol string, a non-string protocol, a
    // boolean key given as a string, and a string key given as a number. Each error names the key
    // and, if present, its value as written in TOML.
    const std::vector<Case> cases = {
        {{}, "Codex が読めない設定になるため、書き込みませんでした（otel.exporter.otlp-http.protocol がありません）"},
        {{{"otel.exporter.otlp-http.protocol", Json("grpc")}},
         "Codex が読めない設定になるため、書き込みませんでした（otel.exporter.otlp-http.protocol = \"grpc\"）"},
        {{{"otel.exporter.otlp-http.protocol", Json(true)}},
         "Codex が読めない設定になるため、書き込みませんでした（otel.exporter.otlp-http.protocol = true）"},
        {{{"otel.exporter.otlp-http.protocol", protocol}, {"otel.log_user_prompt", Json("false")}},
         "Codex が読めない設定になるため、書き込みませんでした（otel.log_user_prompt = \"false\"）"},
        {{{"otel.exporter.otlp-http.protocol", protocol}, {"otel.environment", Json(5)}},
         "Codex が読めない設定になるため、書き込みませんでした（otel.environment = 5）"},
    };
    for (const auto& c : cases) {
        auto refused = desired_values(c.values, "tok");
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), c.error);
    }
}

TEST(CodexServerTables, ReplaceKeepsWhatIsUnchanged) {
    const std::string text =
        "model = \"o3\"\n\n"
        "# alpha server\n[mcp_servers.alpha]  # first\ncommand = \"alpha\"\nargs = [\"--x\"]\n\n"
        "[mcp_servers.beta]\ncommand = \"beta\"\n\n"
        "[mcp_servers.gone]\ncommand = \"old\"\n";
    const std::map<std::string, Json> same = {
        {"alpha", parse_json(R"({"command": "alpha", "args": ["--x"]})")},
        {"beta", parse_json(R"({"command": "beta"})")},
        {"gone", parse_json(R"({"command": "old"})")}};
    // When every table already matches the map, the text comes back byte for byte, comments and
    // blank lines included.
    EXPECT_EQ(replace_server_tables(text, "mcp_servers", same), text);

    const std::map<std::string, Json> changed = {
        {"alpha", parse_json(R"({"command": "halvix", "args": ["--mcp-proxy"], "env": null})")},
        {"beta", parse_json(R"({"command": "beta"})")},
        {"new", parse_json(R"({"url": "http://127.0.0.1:33420/mcp"})")}};
    // A changed table keeps its header, the comment above it and its header comment, and its body
    // is rewritten with keys sorted and null-valued keys dropped. Unchanged tables stay as they
    // are, tables missing from the map are removed, and new ones are appended.
    auto replaced = replace_server_tables(text, "mcp_servers", changed);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(*replaced,
              "model = \"o3\"\n\n"
              "# alpha server\n[mcp_servers.alpha]  # first\nargs = [\"--mcp-proxy\"]\ncommand = \"halvix\"\n\n"
              "[mcp_servers.beta]\ncommand = \"beta\"\n\n"
              "[mcp_servers.new]\nurl = \"http://127.0.0.1:33420/mcp\"\n");

    auto fresh = replace_server_tables("", "mcp_servers", {{"a", parse_json(R"({"command": "x"})")}});
    ASSERT_TRUE(fresh) << fresh.error();
    // From empty text, the first table is written without a leading blank line.
    EXPECT_EQ(*fresh, "[mcp_servers.a]\ncommand = \"x\"\n");

    // A root key holding a non-table value is removed; with an empty map nothing replaces it, so
    // the text becomes empty.
    EXPECT_EQ(replace_server_tables("mcp_servers = 1\n", "mcp_servers", {}), std::string(""));
}

TEST(CodexServerTables, Errors) {
    auto bad_toml = replace_server_tables("a = ", "mcp_servers", {});
    ASSERT_FALSE(bad_toml);
    // Invalid TOML fails with a fixed prefix followed by the parser's message, so only the prefix
    // is checked.
    EXPECT_TRUE(bad_toml.error().starts_with("TOMLの解析に失敗しました: ")) << bad_toml.error();

    auto not_object = replace_server_tables("", "mcp_servers", {{"s", Json("x")}});
    ASSERT_FALSE(not_object);
    // An entry that is not a JSON object is refused, and the error names the entry.
    EXPECT_EQ(not_object.error(), "MCP entryが不正です: s");

    auto null_inside = replace_server_tables("", "mcp_servers", {{"s", parse_json(R"({"args": [null]})")}});
    ASSERT_FALSE(null_inside);
    // A null inside an entry's array is refused with the same message that set uses.
    EXPECT_EQ(null_inside.error(), "TOML には null を書けません");
}

}  // namespace
}  // namespace halvix::application::tool_config::codex
