// Codex's config.toml: the document's edits keep the user's bytes, the
// conversions between JSON and TOML, the desired entries, endpoints and
// conflicts, and the rewriting of MCP server tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "application/tool_config/codex.hpp"
#include "platform/toml/document.hpp"
#include "test_support.hpp"

namespace halvix::application::tool_config {
namespace {

namespace toml = platform::toml;
using codex::CodexConfig;
using common::json::Json;
using common::json::strict_equal;

// Reads an expected file from the golden/codex directory below HALVIX_TESTS_DIR, a path the build
// supplies as a macro.
std::string golden(std::string_view name) {
    return tool_config_test::read_file(std::filesystem::path(HALVIX_TESTS_DIR) / "application" / "tool_config" /
                                       "golden" / "codex" / name);
}

// Inserts '\r' before every '\n', so "a\nb\n" becomes "a\r\nb\r\n". The input must be LF-only,
// since an existing "\r\n" would become "\r\r\n".
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Parses text for a test. On failure it records a non-fatal failure with the parser's message and
// returns an empty document, so the test continues and fails on its text comparisons.
CodexConfig parsed(std::string_view text) {
    auto document = CodexConfig::parse(text);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error());
    return document ? std::move(*document) : CodexConfig();
}

// Renders the document. A render failure is recorded and turns into an empty string, so the byte
// comparison that follows fails too.
std::string text_of(const CodexConfig& document) {
    auto text = document.render();
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

// A policy that desired_values accepts: the http endpoint is https and the protocol is present,
// which desired_values requires.
std::map<std::string, Json> policy_values() {
    return {{"otel.environment", "prod"},
            {"otel.log_user_prompt", true},
            {"otel.exporter.otlp-http.endpoint", "https://collector.example/v1/logs"},
            {"otel.exporter.otlp-http.protocol", "binary"}};
}

// ---- Golden documents -----------------------------------------------------------

TEST(CodexGolden, ApplyingAndRevertingKeepsEveryUntouchedByte) {
    // Every golden comparison runs once with LF and once with CRLF line endings, to show that
    // edits keep whichever ending the file uses.
    for (bool windows : {false, true}) {
        SCOPED_TRACE(windows ? "CRLF" : "LF");
        auto convert = [&](std::string text) { return windows ? crlf(text) : text; };
        const std::string input = convert(golden("config.toml"));
        auto document = parsed(input);
        // Rendering right after parsing gives the input back unchanged, so every later difference
        // from a golden file comes from the edits alone.
        EXPECT_EQ(text_of(document), input);

        // The token goes into the headers entry, which is why the applied golden file contains it.
        auto desired = codex::desired_values(policy_values(), "device-token");
        ASSERT_TRUE(desired.has_value()) << desired.error();
        document.clear_conflicts(desired->entries);
        EXPECT_EQ(text_of(document), convert(golden("config.cleared.toml")));

        // Each set is read back with strict_equal, which also tells an integer from a float, so
        // each value must keep its kind through the TOML text.
        for (const auto& [key, value] : desired->entries) {
            auto set = document.set(key, value);
            ASSERT_TRUE(set.has_value()) << key << ": " << set.error();
            auto back = document.get(key);
            ASSERT_TRUE(back.has_value()) << key;
            EXPECT_TRUE(strict_equal(*back, value)) << key << ": " << back->dump();
        }
        EXPECT_EQ(text_of(document), convert(golden("config.applied.toml")));

        // Setting the same values again changes nothing.
        for (const auto& [key, value] : desired->entries) ASSERT_TRUE(document.set(key, value).has_value());
        EXPECT_EQ(text_of(document), convert(golden("config.applied.toml")));

        // Each http key is removed twice: remove is true once and then false. Removing the last of
        // them also prunes the emptied exporter tables, so otel.exporter is gone afterwards.
        for (auto key : {codex::kOtlpHttpEndpoint, codex::kOtlpHttpHeaders, codex::kOtlpHttpProtocol}) {
            EXPECT_TRUE(document.remove(key)) << key;
            EXPECT_FALSE(document.remove(key)) << key;
        }
        EXPECT_EQ(text_of(document), convert(golden("config.reverted.toml")));
        EXPECT_FALSE(document.get("otel.exporter").has_value());
    }
}

TEST(CodexGolden, ReplacingServerTables) {
    // beta's "env" is null. TOML has no null, so that member is left out of the written table
    // rather than refusing the server.
    const std::map<std::string, Json> servers{
        {"alpha", Json::parse(R"({"command":"alpha-mcp","args":["--stdio"]})")},
        {"beta", Json::parse(R"({"command":"halvix","args":["--mcp-proxy"],"env":null})")},
        {"inline", Json::parse(R"({"url":"https://x.example/mcp","headers":{"A":"1"}})")},
        {"added", Json::parse(R"({"type":"http","url":"http://127.0.0.1:33420/mcp"})")}};
    // The same server map is replayed on LF and CRLF versions of the golden input.
    for (bool windows : {false, true}) {
        SCOPED_TRACE(windows ? "CRLF" : "LF");
        auto convert = [&](std::string text) { return windows ? crlf(text) : text; };
        const std::string input = convert(golden("servers.toml"));
        const std::string expected = convert(golden("servers.replaced.toml"));

        // A changed server is rewritten in its old place with its header
        // comment, one no longer listed disappears, a new one is appended.
        auto replaced = codex::replace_server_tables(input, "mcp_servers", servers);
        ASSERT_TRUE(replaced.has_value()) << replaced.error();
        EXPECT_EQ(*replaced, expected);

        // Equal content returns the text byte for byte.
        auto again = codex::replace_server_tables(expected, "mcp_servers", servers);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(*again, expected);

        // The servers read back as they were given (null members left out).
        auto document = parsed(*replaced);
        auto list = document.get("mcp_servers");
        ASSERT_TRUE(list.has_value());
        // The expected list is the input with each "env" member erased. Erasing from servers that
        // lack one changes nothing, so only beta differs from what was given.
        Json expected_list = Json::object();
        for (const auto& [name, server] : servers) {
            expected_list[name] = server;
            expected_list[name].erase("env");
        }
        EXPECT_TRUE(strict_equal(*list, expected_list)) << list->dump();
    }
}

// ---- The document's operations --------------------------------------------------

TEST(CodexDocEdits, ParseKeepsTheTextAndRefusesInvalidToml) {
    // Texts with no final newline, trailing spaces, CRLF endings, comments and blank lines all
    // render back byte for byte.
    for (std::string text : {std::string(""), std::string("# only a comment"), std::string("a = 1\r\nb = 'x'  "),
                             std::string("# mine\nmodel = \"o3\"  # note\n\n[otel]\nenvironment = 'dev'\n")}) {
        EXPECT_EQ(text_of(parsed(text)), text);
    }
    // A missing value gives a non-empty message. A key given twice, a doubled equals sign and a
    // table header given twice are each refused as well.
    auto invalid = CodexConfig::parse("[otel]\nenvironment = \n");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_FALSE(invalid.error().empty());
    EXPECT_FALSE(CodexConfig::parse("a = 1\na = 2\n").has_value());
    EXPECT_FALSE(CodexConfig::parse("a = = 1").has_value());
    EXPECT_FALSE(CodexConfig::parse("[a]\n[a]\n").has_value());
}

TEST(CodexDocEdits, SetEdits) {
    struct Case {
        const char* input;
        const char* key;
        Json value;
        const char* expected;
    };
    // A created table gets a header only where a value sits. Setting
    // otel.exporter.otlp-http.endpoint on empty text writes one [otel.exporter.otlp-http] header
    // and no [otel] or [otel.exporter]. A parent created later goes before its existing child,
    // separated by a blank line. A replaced literal string is written back as a basic string,
    // while a string holding a backslash is written as a literal string. An unsigned value above
    // the largest int64 is written as a float.
    const Case cases[] = {
        // New implicit tables get a header only where values sit.
        {"", "otel.exporter.otlp-http.endpoint", "https://c.example",
         "[otel.exporter.otlp-http]\nendpoint = \"https://c.example\"\n"},
        {"[otel.exporter.otlp-http]\nendpoint = \"https://c.example\"\n", "otel.environment", "prod",
         "[otel]\nenvironment = \"prod\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://c.example\"\n"},
        {"model = \"o3\"\n", "otel.log_user_prompt", true, "model = \"o3\"\n\n[otel]\nlog_user_prompt = true\n"},
        {"model = \"o3\"\n", "otel.exporter.otlp-http.endpoint", "https://c.example",
         "model = \"o3\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://c.example\"\n"},
        {"model = \"o3\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://c.example\"\n", "otel.environment", "prod",
         "model = \"o3\"\n\n[otel]\nenvironment = \"prod\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://c.example\"\n"},
        // A value replaced in place keeps its spacing and comment.
        {"[otel]\nenvironment   =  \"dev\"    # by hand\nx = 1\n", "otel.environment", "prod",
         "[otel]\nenvironment   =  \"prod\"    # by hand\nx = 1\n"},
        {"[otel]\r\nenvironment = 'dev' # c\r\n", "otel.environment", "prod",
         "[otel]\r\nenvironment = \"prod\" # c\r\n"},
        // Inline tables stay inline, also when tables are created inside them.
        {"[otel]\nexporter = { otlp-http = { endpoint = \"https://old.example\" } }  # inline\n",
         "otel.exporter.otlp-http.endpoint", "https://new.example",
         "[otel]\nexporter = { otlp-http = { endpoint = \"https://new.example\" } }  # inline\n"},
        {"[otel]\nexporter = { otlp-http = { endpoint = \"https://e.example\" } }\n",
         "otel.exporter.otlp-http.protocol", "binary",
         "[otel]\nexporter = { otlp-http = { endpoint = \"https://e.example\", protocol = \"binary\" } }\n"},
        {"[otel]\nexporter = { otlp-http = { endpoint = \"https://b.example\" } }\n", "otel.exporter.otlp-http.headers",
         Json{{"Authorization", "Bearer t"}},
         "[otel]\nexporter = { otlp-http = { endpoint = \"https://b.example\", headers = { Authorization = \"Bearer t\" } } "
         "}\n"},
        {"[otel]\nexporter = { otlp-http = { endpoint = \"e\" } }\n", "otel.exporter.extra.x", 1,
         "[otel]\nexporter = { otlp-http = { endpoint = \"e\" }, extra = { x = 1 } }\n"},
        {"[otel]\nexporter = {}\n", "otel.exporter.otlp-http.endpoint", "https://e.example",
         "[otel]\nexporter = { otlp-http = { endpoint = \"https://e.example\" } }\n"},
        {"otel = { }\n", "otel.exporter.otlp-http.headers", Json{{"Authorization", "Bearer t"}},
         "otel = { exporter = { otlp-http = { headers = { Authorization = \"Bearer t\" } } } }\n"},
        // Dotted keys are tables too.
        {"otel.environment = \"dev\"\n", "otel.environment", "prod", "otel.environment = \"prod\"\n"},
        {"otel.environment = \"dev\"\n", "otel.log_user_prompt", false,
         "otel.environment = \"dev\"\notel.log_user_prompt = false\n"},
        // A table under the last key is replaced by the value.
        {"[otel.exporter]\nx = 1\n", "otel.exporter", "none", "[otel]\nexporter = \"none\"\n"},
        // Numbers keep their kind.
        {"", "n", 5, "n = 5\n"},
        {"", "n", 5.0, "n = 5.0\n"},
        {"", "n", std::uint64_t{9223372036854775808u}, "n = 9.223372036854776e+18\n"},
        {"", "a", Json::array({1, "x", Json::array()}), "a = [1, \"x\", []]\n"},
        {"", "path", "C:\\tools", "path = 'C:\\tools'\n"},
    };
    // Each case sets one key on parsed input, compares the whole text and then reads the key back.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " / " + c.key);
        auto document = parsed(c.input);
        auto set = document.set(c.key, c.value);
        ASSERT_TRUE(set.has_value()) << set.error();
        EXPECT_EQ(text_of(document), c.expected);
        auto back = document.get(c.key);
        ASSERT_TRUE(back.has_value());
        // A value above the int64 maximum cannot stay an integer in TOML, so it reads back as a
        // float, and only its kind is checked.
        if (c.value.is_number_unsigned() && c.value.get<std::uint64_t>() > 9223372036854775807u) {
            EXPECT_TRUE(back->is_number_float());
        } else {
            EXPECT_TRUE(strict_equal(*back, c.value)) << back->dump();
        }
    }
    // Tables made by one set are read back whole.
    auto document = parsed("model = \"o3\"\n");
    ASSERT_TRUE(document.set("otel.exporter.otlp-http.endpoint", "https://c.example").has_value());
    EXPECT_TRUE(strict_equal(*document.get("otel.exporter"),
                             Json::parse(R"({"otlp-http": {"endpoint": "https://c.example"}})")));
}

// 5 and 5.0 stay an integer and a float through set, get and a render-and-parse round trip, and
// strict_equal tells them apart.
TEST(CodexDocEdits, IntegersAndFloatsStayApart) {
    CodexConfig document;
    ASSERT_TRUE(document.set("a", 5).has_value());
    ASSERT_TRUE(document.set("b", 5.0).has_value());
    auto a = document.get("a");
    auto b = document.get("b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->is_number_integer());
    EXPECT_TRUE(b->is_number_float());
    EXPECT_EQ(a->get<std::int64_t>(), 5);
    EXPECT_EQ(b->get<double>(), 5.0);
    EXPECT_FALSE(strict_equal(*a, *b));
    // The kinds survive the written text.
    auto back = parsed(text_of(document));
    EXPECT_TRUE(back.get("a")->is_number_integer());
    EXPECT_TRUE(back.get("b")->is_number_float());
}

// A set fails when a key on the path holds a string, an array or an array of tables, or when the
// value holds null at any depth. Each failure leaves both the text and the get result as they
// were.
TEST(CodexDocEdits, FailedSetLeavesTheDocumentUnchanged) {
    struct Case {
        const char* input;
        const char* key;
        Json value;
        const char* error;
    };
    const Case cases[] = {
        {"otel = \"x\"  # text\n", "otel.environment", "prod", "otel.environment の途中に表ではない値があります"},
        {"[otel]\r\nexporter = \"none\"\r\n", "otel.exporter.otlp-http.endpoint", "https://e.example",
         "otel.exporter.otlp-http.endpoint の途中に表ではない値があります"},
        {"[[otel]]\nx = 1\n", "otel.environment", "prod", "otel.environment の途中に表ではない値があります"},
        {"otel = [1, 2]\n", "otel.environment", "prod", "otel.environment の途中に表ではない値があります"},
        {"", "otel.exporter.otlp-http.endpoint", nullptr, "TOML には null を書けません"},
        {"[otel]\nenvironment = \"dev\"\n", "otel.environment", Json::array({1, nullptr}),
         "TOML には null を書けません"},
        {"[otel]\nenvironment = \"dev\"\n", "otel.environment", Json{{"a", nullptr}}, "TOML には null を書けません"},
        {"[otel]\nenvironment = \"dev\"\n", "otel.environment", nullptr, "TOML には null を書けません"},
        {"[otel]\nenvironment = \"dev\"\n", "otel.x", Json::parse(R"({"a": [1, null]})"), "TOML には null を書けません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " / " + c.key);
        auto document = parsed(c.input);
        auto before = document.get(c.key);
        auto set = document.set(c.key, c.value);
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), c.error);
        EXPECT_EQ(text_of(document), c.input);
        EXPECT_EQ(document.get(c.key), before);
    }
    // No empty tables are left behind by a refused value.
    CodexConfig document;
    ASSERT_FALSE(document.set("otel.exporter.otlp-http.endpoint", nullptr).has_value());
    EXPECT_FALSE(document.get("otel").has_value());
}

TEST(CodexDocEdits, GetReadsEveryKindOfItem) {
    // The parsed text covers datetimes, special floats, mixed arrays, dotted keys, arrays of
    // tables and nested inline tables.
    auto document = parsed(
        "when = 1979-05-27T07:32:00Z\n"
        "day = 1979-05-27\n"
        "ratio = nan\n"
        "big = inf\n"
        "mixed = [1, 2.5, \"x\", { a = true }]\n"
        "otel.environment = \"dev\"\n"
        "\n"
        "[[profiles]]\n"
        "name = \"a\"\n"
        "[[profiles]]\n"
        "name = \"b\"\n"
        "\n"
        "[servers.s]\n"
        "args = []\n"
        "env = { K = 'v', nested.x = 1 }\n");
    struct Case {
        const char* key;
        std::optional<Json> expected;
    };
    // Dates and datetimes read back as their text, and nan and inf read back as null, since JSON
    // has no such numbers. Arrays of tables become arrays of objects, and dotted keys or inline
    // tables become nested objects. A path that runs through a string, an array, an array of
    // tables or a missing table gives nullopt.
    const Case cases[] = {
        {"when", Json("1979-05-27T07:32:00Z")},
        {"day", Json("1979-05-27")},
        {"ratio", Json(nullptr)},
        {"big", Json(nullptr)},
        {"mixed", Json::parse(R"([1, 2.5, "x", {"a": true}])")},
        {"otel", Json::parse(R"({"environment": "dev"})")},
        {"otel.environment", Json("dev")},
        {"profiles", Json::parse(R"([{"name": "a"}, {"name": "b"}])")},
        {"servers", Json::parse(R"({"s": {"args": [], "env": {"K": "v", "nested": {"x": 1}}}})")},
        {"servers.s.env.nested.x", Json(1)},
        {"servers.s.env.K", Json("v")},
        {"missing", std::nullopt},
        {"otel.environment.x", std::nullopt},
        {"profiles.name", std::nullopt},
        {"servers.s.args.x", std::nullopt},
        {"servers.missing.x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto value = document.get(c.key);
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        if (value) {
            EXPECT_TRUE(strict_equal(*value, *c.expected)) << value->dump();
        }
    }
}

TEST(CodexDocEdits, RemoveClearsEmptiedParents) {
    struct Case {
        const char* input;
        const char* key;
        bool removed;
        const char* expected;
    };
    // Removing the last value prunes every parent table it empties, up to the root, together with
    // the blank line before it. A parent that still holds values stays, and so does a sibling such
    // as otlp-grpc. An inline table that becomes empty is removed as a whole item, with its
    // comment. A missing key or a path through a non-table reports false and leaves the text
    // alone.
    const Case cases[] = {
        {"[otel.exporter.otlp-http]\nendpoint = \"https://e.example\"\n", "otel.exporter.otlp-http.endpoint", true,
         ""},
        {"model = 1\n\n[otel.exporter.otlp-http]\nendpoint = \"https://e.example\"\n", "otel.exporter.otlp-http.endpoint",
         true, "model = 1\n"},
        {"model = 1\n\n[otel]\nenvironment = \"dev\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://e.example\"\n",
         "otel.exporter.otlp-http.endpoint", true, "model = 1\n\n[otel]\nenvironment = \"dev\"\n"},
        {"[otel]\nenvironment = \"dev\"\nexporter = { otlp-http = { endpoint = \"https://e.example\" } }\n",
         "otel.exporter.otlp-http.endpoint", true, "[otel]\nenvironment = \"dev\"\n"},
        {"[otel]\nexporter = { otlp-http = { endpoint = \"x\" } }\nenvironment = \"p\"\n", "otel.exporter.otlp-http.endpoint",
         true, "[otel]\nenvironment = \"p\"\n"},
        {"[otel]\nexporter = { otlp-http = { endpoint = \"https://e.example\", protocol = \"binary\" } }\n",
         "otel.exporter.otlp-http.endpoint", true, "[otel]\nexporter = { otlp-http = { protocol = \"binary\" } }\n"},
        {"x = 1\notel = { exporter = { otlp-http = { endpoint = \"e\" } } }\n", "otel.exporter.otlp-http.endpoint",
         true, "x = 1\n"},
        {"otel.environment = \"dev\"\nmodel = 1\n", "otel.environment", true, "model = 1\n"},
        // A dotted table goes with its last line; the emptied table around it too.
        {"[otel]\nenvironment = \"d\"\n\n[otel.exporter]\notlp-http.endpoint = \"x\"\n",
         "otel.exporter.otlp-http.endpoint", true, "[otel]\nenvironment = \"d\"\n"},
        {"[otel]\r\nenvironment = \"dev\" # c\r\nlog_user_prompt = true\r\n", "otel.environment", true,
         "[otel]\r\nlog_user_prompt = true\r\n"},
        {"[otel.exporter.otlp-http]\nendpoint = \"e\"\n\n[otel.exporter.otlp-grpc]\nendpoint = \"g\"\n",
         "otel.exporter.otlp-http.endpoint", true, "[otel.exporter.otlp-grpc]\nendpoint = \"g\"\n"},
        {"[otel]\nenvironment = \"dev\"\n", "otel.log_user_prompt", false, "[otel]\nenvironment = \"dev\"\n"},
        {"otel = \"x\"\n", "otel.environment", false, "otel = \"x\"\n"},
        {"[otel]\nenvironment = \"prod\"\n", "otel.environment.deeper", false, "[otel]\nenvironment = \"prod\"\n"},
        {"", "otel.exporter.otlp-http.endpoint", false, ""},
        {"[otel]\n", "otel", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " / " + c.key);
        auto document = parsed(c.input);
        EXPECT_EQ(document.remove(c.key), c.removed);
        EXPECT_EQ(text_of(document), c.expected);
        // After each case the key reads as absent, whether remove found it or not.
        EXPECT_FALSE(document.get(c.key).has_value());
    }
    // Tables created empty by the document itself go too.
    CodexConfig document;
    ASSERT_TRUE(document.set("otel.exporter.otlp-http.endpoint", "https://e.example").has_value());
    ASSERT_TRUE(document.remove("otel.exporter.otlp-http.endpoint"));
    EXPECT_EQ(text_of(document), "");
    EXPECT_FALSE(document.get("otel").has_value());
}

TEST(CodexDocEdits, Endpoints) {
    using List = std::vector<std::pair<std::string, Json>>;
    struct Case {
        const char* input;
        List expected;
    };
    // endpoints lists otel.exporter.<name>.endpoint values with otlp-http before otlp-grpc,
    // whatever their order in the text. A non-string endpoint is still reported. An exporter that
    // is a string, an array or an array of tables is reported under otel.exporter itself. An empty
    // inline exporter, or an otel that is not a table, reports nothing.
    const Case cases[] = {
        {"", {}},
        {"otel = 1\n", {}},
        {"[otel.exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n\n[otel.exporter.otlp-http]\nendpoint = "
         "\"https://h.example\"\n",
         {{"otel.exporter.otlp-http.endpoint", "https://h.example"},
          {"otel.exporter.otlp-grpc.endpoint", "https://g.example"}}},
        {"[otel]\nexporter = { otlp-http = { endpoint = 42 } }\n", {{"otel.exporter.otlp-http.endpoint", 42}}},
        {"[otel]\nexporter = \"none\"\n", {{"otel.exporter", "none"}}},
        {"[otel]\nexporter = [1]\n", {{"otel.exporter", Json::array({1})}}},
        {"[[otel.exporter]]\nx = 1\n", {{"otel.exporter", Json::parse(R"([{"x": 1}])")}}},
        {"otel = { exporter = { } }\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto found = parsed(c.input).endpoints();
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].first, c.expected[i].first);
            EXPECT_TRUE(strict_equal(found[i].second, c.expected[i].second)) << found[i].second.dump();
        }
    }
}

TEST(CodexDocEdits, ClearConflicts) {
    // Two desired sets: one names the http endpoint, the other touches no exporter.
    const DesiredEntries http{{"otel.exporter.otlp-http.endpoint", "https://h.example"}};
    const DesiredEntries other{{"otel.environment", "prod"}};
    struct Case {
        const char* input;
        const DesiredEntries* desired;
        const char* expected;
    };
    // With the http endpoint desired, everything else under otel.exporter goes: the grpc table, a
    // non-table exporter with its comment, and other members of an inline exporter. The http table
    // keeps members such as protocol. With no exporter desired, the exporter is left alone.
    // Endpoints of metrics_exporter or trace_exporter on a loopback host at port 33419 go in
    // either case, with or without a path. The same host on another port, an https address or a
    // bare number stays.
    const Case cases[] = {
        {"[otel.exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n\n[otel.exporter.otlp-http]\nendpoint = "
         "\"https://h.example\"\n",
         &http, "[otel.exporter.otlp-http]\nendpoint = \"https://h.example\"\n"},
        {"[otel.exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n", &other,
         "[otel.exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n"},
        {"[otel.exporter.otlp-grpc]\nendpoint = \"https://g.example\"\n\n[otel.exporter.otlp-http]\nprotocol = \"json\"\n",
         &http, "[otel.exporter.otlp-http]\nprotocol = \"json\"\n"},
        {"[otel]\nenvironment = \"dev\"\nexporter = \"none\"  # off\n", &http, "[otel]\nenvironment = \"dev\"\n"},
        {"[otel]\nexporter = \"none\"\n", &other, "[otel]\nexporter = \"none\"\n"},
        {"[otel]\nexporter = { otlp-grpc = { endpoint = \"g\" }, otlp-http = { endpoint = \"h\" }, x = 1 }\n", &http,
         "[otel]\nexporter = { otlp-http = { endpoint = \"h\" } }\n"},
        // The legacy local collector goes whatever is desired; other addresses stay.
        {"[otel]\nenvironment = \"dev\"\n\n[otel.metrics_exporter.otlp-http]\nendpoint = "
         "\"http://127.0.0.1:33419/v1/metrics\"\n",
         &other, "[otel]\nenvironment = \"dev\"\n"},
        {"[otel.trace_exporter.otlp-http]\nendpoint = \"http://localhost:33419\"\nprotocol = \"json\"\n", &other,
         "[otel.trace_exporter.otlp-http]\nprotocol = \"json\"\n"},
        {"[otel.metrics_exporter.otlp-http]\nendpoint = \"http://localhost:33419/v1/metrics\"\n\n"
         "[otel.trace_exporter.otlp-http]\nendpoint = \"https://traces.example\"\n",
         &other, "[otel.trace_exporter.otlp-http]\nendpoint = \"https://traces.example\"\n"},
        {"[otel.metrics_exporter.otlp-http]\nendpoint = \"http://127.0.0.1:4318\"\n", &http,
         "[otel.metrics_exporter.otlp-http]\nendpoint = \"http://127.0.0.1:4318\"\n"},
        {"[otel.metrics_exporter.otlp-http]\nendpoint = 33419\n", &other,
         "[otel.metrics_exporter.otlp-http]\nendpoint = 33419\n"},
        {"otel = \"x\"\n", &http, "otel = \"x\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto document = parsed(c.input);
        document.clear_conflicts(*c.desired);
        EXPECT_EQ(text_of(document), c.expected);
    }
}

// ---- Desired entries --------------------------------------------------------------

TEST(CodexDesiredEntries, KeysHeadersAndEndpoint) {
    // Keys under otlp-grpc are ignored. The headers entry is added although the policy has none,
    // as a table whose Authorization is "Bearer " followed by the token.
    auto desired = codex::desired_values({{"otel.environment", "prod"},
                                          {"otel.exporter.otlp-grpc.endpoint", "https://g.example"},
                                          {"otel.exporter.otlp-http.protocol", "binary"},
                                          {"otel.log_user_prompt", true}},
                                         "tok");
    ASSERT_TRUE(desired.has_value()) << desired.error();
    EXPECT_EQ(desired->ignored_keys, std::vector<std::string>{"otel.exporter.otlp-grpc.endpoint"});
    EXPECT_EQ(desired->entries, (DesiredEntries{{"otel.environment", "prod"},
                                                {"otel.exporter.otlp-http.headers", {{"Authorization", "Bearer tok"}}},
                                                {"otel.exporter.otlp-http.protocol", "binary"},
                                                {"otel.log_user_prompt", true}}));

    // The policy's own headers are replaced; ignored keys come in key order.
    auto replaced = codex::desired_values({{"otel.exporter.otlp-http.headers", "x"},
                                           {"z", 1},
                                           {"model", "o3"},
                                           {"otel.exporter.otlp-http.endpoint", "http://127.0.0.1:4318/v1/logs"},
                                           {"otel.exporter.otlp-http.protocol", "json"}},
                                          "");
    // An empty token still yields the header, with a trailing space after "Bearer". The three
    // entries are headers, endpoint and protocol, and ignored keys are sorted.
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(replaced->ignored_keys, (std::vector<std::string>{"model", "z"}));
    EXPECT_EQ(replaced->entries.at("otel.exporter.otlp-http.headers"), (Json{{"Authorization", "Bearer "}}));
    EXPECT_EQ(replaced->entries.size(), 3u);

    const std::string refused = "方針の送信先（otel.exporter.otlp-http.endpoint）が https の URL ではないため、書き込みませんでした";
    // Refused endpoints: a number, plain http to a non-loopback host including a private address,
    // text that is not a URL, null, and https carrying a user name with or without a password.
    for (const Json& endpoint : {Json(4318), Json("http://collector.example"), Json("http://10.0.0.5:4318"),
                                 Json("not a url"), Json(nullptr), Json("https://user@collector.example"),
                                 Json("https://u:p@h.example")}) {
        SCOPED_TRACE(endpoint.dump());
        auto result = codex::desired_values({{"otel.exporter.otlp-http.endpoint", endpoint}}, "tok");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), refused);
    }
    EXPECT_TRUE(codex::desired_values({{"otel.exporter.otlp-http.endpoint", "http://127.0.0.1:4318"},
                                       {"otel.exporter.otlp-http.protocol", "binary"}},
                                      "tok")
                    .has_value());
    // Only the http endpoint is checked.
    EXPECT_TRUE(codex::desired_values({{"otel.exporter.otlp-grpc.endpoint", 1}, {"otel.exporter.otlp-http.protocol", "json"}},
                                      "tok")
                    .has_value());
}

TEST(CodexDesiredEntries, ValuesCodexCannotLoadAreRefusedByName) {
    // Codex refuses its whole configuration over any of these, so none is written.
    const Json protocol = Json("binary");
    struct Case {
        std::map<std::string, Json> values;
        std::string error;
    };
    // The protocol must be present and a string the check accepts; "binary" passes here and "json"
    // elsewhere. log_user_prompt must be a boolean and environment a string. The message names the
    // key and shows its value as JSON, so a string appears quoted.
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
        auto refused = codex::desired_values(c.values, "tok");
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), c.error);
    }
}

// ---- Conversions -------------------------------------------------------------------

TEST(CodexConversions, JsonToToml) {
    struct Case {
        Json json;
        const char* toml;  // nullptr: refused with the null text
    };
    // Unsigned values up to the int64 maximum stay integers, and larger ones become floats. An
    // integral float keeps ".0". A string with a backslash becomes a literal string, and other
    // strings become basic strings with escaped quotes. Objects become inline tables with their
    // keys sorted. A null anywhere, even nested, refuses the whole value.
    const Case cases[] = {
        {true, "true"},
        {-3, "-3"},
        {std::uint64_t{9223372036854775807u}, "9223372036854775807"},
        {std::uint64_t{18446744073709551615u}, "1.8446744073709552e+19"},
        {0.5, "0.5"},
        {2.0, "2.0"},
        {"a \"quoted\" text", "\"a \\\"quoted\\\" text\""},
        {"C:\\tools", "'C:\\tools'"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json::parse(R"({"b": [1, {"c": "d"}], "a": 1})"), "{ a = 1, b = [1, { c = \"d\" }] }"},
        {nullptr, nullptr},
        {Json::array({1, nullptr}), nullptr},
        {Json::parse(R"({"a": {"b": null}})"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.dump());
        auto value = codex::json_to_toml(c.json);
        if (c.toml == nullptr) {
            ASSERT_FALSE(value.has_value());
            EXPECT_EQ(value.error(), "TOML には null を書けません");
            continue;
        }
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(toml::format_value(*value), c.toml);
    }
}

TEST(CodexConversions, TomlToJson) {
    // The decoded text covers every scalar kind, including -nan, a local time and an offset
    // datetime.
    auto decoded = toml::decode(
        "s = \"x\"\ni = -7\nf = 1.5\nn = -nan\nb = false\n"
        "t = 07:32:00.5\nd = 1979-05-27T00:32:00-07:00\n"
        "a = [[1], []]\nit = { z = 1, a = { b = 2 } }\n");
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    auto json = codex::table_like_to_json(*decoded);
    // -nan reads as null, times and datetimes read as their text, integers keep their integer
    // kind, and an inline table's keys come out sorted.
    EXPECT_TRUE(strict_equal(json, Json::parse(R"({"s": "x", "i": -7, "f": 1.5, "n": null, "b": false,
        "t": "07:32:00.5", "d": "1979-05-27T00:32:00-07:00", "a": [[1], []], "it": {"a": {"b": 2}, "z": 1}})")))
        << json.dump();
    EXPECT_TRUE(json["i"].is_number_integer());
    // Infinity reads as null. 2.0 stays a float, so an integer 2 is not strictly equal to a float
    // 2.0.
    EXPECT_TRUE(codex::value_to_json(toml::Value(std::numeric_limits<double>::infinity())).is_null());
    EXPECT_TRUE(strict_equal(codex::value_to_json(toml::Value(2.0)), Json(2.0)));
    EXPECT_FALSE(strict_equal(codex::value_to_json(toml::Value(2)), Json(2.0)));

    // Standard tables read the same way.
    auto document = toml::Document::parse("[t]\nx = 1\n[t.u]\ny = 'z'\n[[t.v]]\n");
    ASSERT_TRUE(document.has_value());
    auto table = document->root().get("t")->as_table();
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(strict_equal(codex::table_like_to_json(*table), Json::parse(R"({"x": 1, "u": {"y": "z"}, "v": [{}]})")));
}

// ---- MCP server tables ----------------------------------------------------------------

TEST(CodexServerTableEdits, Edits) {
    // In the input texts alpha lists command before args; rewritten tables sort their keys, so
    // args comes first in the output.
    const Json alpha = Json::parse(R"({"command": "a", "args": []})");
    struct Case {
        const char* input;
        std::map<std::string, Json> servers;
        const char* expected;
    };
    // A new or rewritten server table writes its keys sorted. A new one is appended after a blank
    // line, and when the input has no final newline the output ends without one too. An inline or
    // non-table mcp_servers item is deleted and replaced by standard tables at the end. An equal
    // inline server stays. A changed inline server is cut from [mcp_servers] and appended as its
    // own table. Integer 1 and float 1.0 differ, so that server is rewritten.
    const Case cases[] = {
        // The set-up the configuration writer's self-test uses.
        {"preserved = true\n\n[mcp_servers.replace]\ncommand = \"old\"\nargs = []\n\n[mcp_servers.remove]\n"
         "command = \"old\"\nargs = []\n",
         {{"add", Json::parse(R"({"type": "http", "url": "http://127.0.0.1:33420/mcp"})")},
          {"replace", Json::parse(R"({"command": "halvix", "args": ["--mcp-proxy"]})")}},
         "preserved = true\n\n[mcp_servers.replace]\nargs = [\"--mcp-proxy\"]\ncommand = \"halvix\"\n\n"
         "[mcp_servers.add]\ntype = \"http\"\nurl = \"http://127.0.0.1:33420/mcp\"\n"},
        {"", {{"alpha", alpha}}, "[mcp_servers.alpha]\nargs = []\ncommand = \"a\"\n"},
        {"", {}, ""},
        {"model = \"o3\"", {{"alpha", alpha}}, "model = \"o3\"\n\n[mcp_servers.alpha]\nargs = []\ncommand = \"a\""},
        // Other kinds of item under the key are replaced.
        {"mcp_servers = { alpha = { command = \"a\", args = [] } }\nx = 1\n", {{"alpha", alpha}},
         "x = 1\n\n[mcp_servers.alpha]\nargs = []\ncommand = \"a\"\n"},
        {"mcp_servers = \"none\"\n", {{"alpha", alpha}}, "[mcp_servers.alpha]\nargs = []\ncommand = \"a\"\n"},
        // An equal inline server stays inline; a changed one becomes a table.
        {"[mcp_servers]\nalpha = { command = \"a\", args = [] }  # inline\n", {{"alpha", alpha}},
         "[mcp_servers]\nalpha = { command = \"a\", args = [] }  # inline\n"},
        {"[mcp_servers]\nalpha = { command = \"old\" }\n", {{"alpha", alpha}},
         "[mcp_servers]\n\n[mcp_servers.alpha]\nargs = []\ncommand = \"a\"\n"},
        // An integer never equals a float.
        {"[mcp_servers.alpha]\nn = 1\n", {{"alpha", Json{{"n", 1.0}}}}, "[mcp_servers.alpha]\nn = 1.0\n"},
        {"[mcp_servers.alpha]\nn = 1\n", {{"alpha", Json{{"n", 1}}}}, "[mcp_servers.alpha]\nn = 1\n"},
        // Equal standard tables stay as they are, comments included; a changed one is
        // rewritten under its own header, a new one goes last.
        {"model = \"o3\"\n\n# alpha server\n[mcp_servers.alpha]  # first\ncommand = \"alpha\"\nargs = [\"--x\"]\n\n"
         "[mcp_servers.beta]\ncommand = \"beta\"\n\n[mcp_servers.gone]\ncommand = \"old\"\n",
         {{"alpha", Json::parse(R"({"command": "alpha", "args": ["--x"]})")},
          {"beta", Json::parse(R"({"command": "beta"})")},
          {"gone", Json::parse(R"({"command": "old"})")}},
         "model = \"o3\"\n\n# alpha server\n[mcp_servers.alpha]  # first\ncommand = \"alpha\"\nargs = [\"--x\"]\n\n"
         "[mcp_servers.beta]\ncommand = \"beta\"\n\n[mcp_servers.gone]\ncommand = \"old\"\n"},
        {"model = \"o3\"\n\n# alpha server\n[mcp_servers.alpha]  # first\ncommand = \"alpha\"\nargs = [\"--x\"]\n\n"
         "[mcp_servers.beta]\ncommand = \"beta\"\n\n[mcp_servers.gone]\ncommand = \"old\"\n",
         {{"alpha", Json::parse(R"({"command": "halvix", "args": ["--mcp-proxy"], "env": null})")},
          {"beta", Json::parse(R"({"command": "beta"})")},
          {"new", Json::parse(R"({"url": "http://127.0.0.1:33420/mcp"})")}},
         "model = \"o3\"\n\n# alpha server\n[mcp_servers.alpha]  # first\nargs = [\"--mcp-proxy\"]\ncommand = \"halvix\"\n\n"
         "[mcp_servers.beta]\ncommand = \"beta\"\n\n[mcp_servers.new]\nurl = \"http://127.0.0.1:33420/mcp\"\n"},
        {"mcp_servers = 1\n", {}, ""},
        // Removing every server.
        {"a = 1\n\n# servers\n[mcp_servers.x]\ncommand = \"x\"\n", {}, "a = 1\n"},
        // Every server replaced: the list they alone made is made again.
        {"a = 1\n\n[mcp_servers.x]\ncommand = \"x\"\n[mcp_servers.x.env]\nK = \"v\"\n", {{"alpha", alpha}},
         "a = 1\n\n[mcp_servers.alpha]\nargs = []\ncommand = \"a\"\n"},
        {"a = 1\nmcp_servers.x.command = \"x\"\n[otel]\ne = 1\n", {{"alpha", alpha}},
         "a = 1\n[otel]\ne = 1\n\n[mcp_servers.alpha]\nargs = []\ncommand = \"a\"\n"},
        // An equal value that is not an object is left alone.
        {"[mcp_servers]\nodd = 1\n", {{"odd", 1}}, "[mcp_servers]\nodd = 1\n"},
    };
    // Equal tables keep their text and comments. A changed one keeps its place, its header comment
    // and the comment above it. A server that is no longer listed is deleted along with the
    // comment above it, its sub-tables and its dotted-key form. An empty map also removes a
    // non-table item under the key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto replaced = codex::replace_server_tables(c.input, "mcp_servers", c.servers);
        ASSERT_TRUE(replaced.has_value()) << replaced.error();
        EXPECT_EQ(*replaced, c.expected);
    }
}

TEST(CodexServerTableEdits, Failures) {
    // An unclosed header fails the parse. The message is a fixed prefix followed by the parser's
    // own detail, which must be non-empty.
    auto invalid = codex::replace_server_tables("[mcp_servers\n", "mcp_servers", {});
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(invalid.error().starts_with("TOMLの解析に失敗しました: ")) << invalid.error();
    EXPECT_GT(invalid.error().size(), std::string("TOMLの解析に失敗しました: ").size());

    // A server that is not an object is refused, and the message names it.
    auto not_object = codex::replace_server_tables("", "mcp_servers", {{"bad", Json::array()}});
    ASSERT_FALSE(not_object.has_value());
    EXPECT_EQ(not_object.error(), "MCP entryが不正です: bad");

    // A null inside an array refuses the whole edit. A null member of a server is dropped instead,
    // leaving a header with no keys.
    auto null_inside = codex::replace_server_tables(
        "", "mcp_servers", {{"s", Json::parse(R"({"command": "x", "args": ["a", null]})")}});
    ASSERT_FALSE(null_inside.has_value());
    EXPECT_EQ(null_inside.error(), "TOML には null を書けません");

    auto null_member = codex::replace_server_tables("", "mcp_servers", {{"s", Json::parse(R"({"command": null})")}});
    ASSERT_TRUE(null_member.has_value()) << null_member.error();
    EXPECT_EQ(*null_member, "[mcp_servers.s]\n");
}

}  // namespace
}  // namespace halvix::application::tool_config
