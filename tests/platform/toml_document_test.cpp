// The format-preserving TOML editor: every edit keeps the bytes it does not
// touch, and an edit that fails leaves the document as it was.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/toml/document.hpp"

namespace toml = halvix::platform::toml;

namespace {

std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

toml::Document parse(std::string_view text) {
    auto doc = toml::Document::parse(text);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
    return doc ? std::move(*doc) : toml::Document();
}

// The table under a dotted path of keys (standard or inline).
toml::TableRef table_at(toml::Document& doc, std::string_view dotted) {
    toml::TableRef t = doc.root();
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        auto item = t.get_mut(dotted.substr(start, dot - start));
        EXPECT_TRUE(item.has_value()) << dotted;
        auto next = item->as_table_mut();
        EXPECT_TRUE(next.has_value()) << dotted;
        t = *next;
        start = dot + 1;
    }
    return t;
}

toml::Table implicit_table() {
    toml::Table t;
    t.set_implicit(true);
    return t;
}

const char* const kCodexConfig =
    "# Codex settings\n"
    "model = \"o3\"   # default model\n"
    "\n"
    "[otel]\n"
    "environment  =   \"dev\"    # env\n"
    "log_user_prompt=false\n"
    "exporter = { otlp-http = { endpoint = \"https://a.example\" } }\n"
    "\n"
    "[mcp_servers.alpha]   # first server\n"
    "command = \"alpha\"\n"
    "args = [ \"--x\",\n"
    "  \"--y\" ]\n"
    "\n"
    "# beta server\n"
    "[mcp_servers.beta]\n"
    "command = \"beta\"\n"
    "[mcp_servers.beta.env]\n"
    "TOKEN = \"t\"\n"
    "\n"
    "# trailing comment";

}  // namespace

TEST(TomlDocument, ReadingKeepsEveryByte) {
    for (std::string text : {std::string(kCodexConfig), crlf(kCodexConfig), std::string("\xEF\xBB\xBF" "a = 1"),
                             std::string(""), std::string("  \n\t# only a comment\r\n")}) {
        auto doc = parse(text);
        EXPECT_EQ(doc.text(), text);
        EXPECT_EQ(doc.render(), text);
    }
}

TEST(TomlDocument, EditsOfACrlfDocumentKeepUntouchedBytes) {
    auto doc = parse(crlf(kCodexConfig));
    std::string expected = kCodexConfig;
    auto step = [&](const std::string& from, const std::string& to) {
        std::size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
        EXPECT_EQ(doc.text(), crlf(expected));
    };

    // A value replaced with the old value's decoration keeps the spacing and comment.
    auto otel = table_at(doc, "otel");
    toml::Value env("prod");
    env.set_decor(otel.get("environment")->decor());
    ASSERT_TRUE(otel.insert("environment", env));
    step("\"dev\"    # env", "\"prod\"    # env");

    // Without it, the value takes the default decoration.
    ASSERT_TRUE(doc.root().insert("model", "gpt-5"));
    step("model = \"o3\"   # default model", "model = \"gpt-5\"");

    // A new key comes after the last key of its table.
    ASSERT_TRUE(otel.insert("service", "codex"));
    step("exporter = { otlp-http = { endpoint = \"https://a.example\" } }\n",
         "exporter = { otlp-http = { endpoint = \"https://a.example\" } }\nservice = \"codex\"\n");

    // Removing a key keeps its neighbours.
    ASSERT_EQ(otel.remove("log_user_prompt"), true);
    step("log_user_prompt=false\n", "");

    // Inline tables are edited in place and stay inline.
    auto http = table_at(doc, "otel.exporter.otlp-http");
    EXPECT_TRUE(http.is_inline());
    ASSERT_TRUE(http.insert("protocol", "binary"));
    step("\"https://a.example\" }", "\"https://a.example\", protocol = \"binary\" }");

    // A new implicit table has no text until it holds a value; then only the
    // innermost table gets a header, before the trailing comment.
    ASSERT_TRUE(doc.root().insert("profiles", implicit_table()));
    EXPECT_EQ(doc.text(), crlf(expected));
    ASSERT_TRUE(table_at(doc, "profiles").insert("fast", implicit_table()));
    EXPECT_EQ(doc.text(), crlf(expected));
    EXPECT_TRUE(table_at(doc, "profiles.fast").is_implicit());
    ASSERT_TRUE(table_at(doc, "profiles.fast").insert("model", "o4-mini"));
    step("TOKEN = \"t\"\n", "TOKEN = \"t\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n");

    // Removing a table takes its comment, its body and the tables below it.
    ASSERT_EQ(table_at(doc, "mcp_servers").remove("beta"), true);
    step("\n# beta server\n[mcp_servers.beta]\ncommand = \"beta\"\n[mcp_servers.beta.env]\nTOKEN = \"t\"\n", "");
    EXPECT_EQ(doc.text().find("\r\r"), std::string::npos);
}

TEST(TomlDocument, ReplacingATableCanKeepItsPlaceAndDecoration) {
    auto doc = parse(kCodexConfig);
    auto servers = table_at(doc, "mcp_servers");
    auto replace = [&](const std::string& name, std::vector<std::pair<std::string, toml::Value>> values) {
        toml::Table table;
        if (auto old = servers.get(name); old && old->kind() == toml::ItemKind::Table) {
            table.set_position(old->as_table()->position());
            table.set_decor(old->as_table()->decor());
        }
        for (auto& [key, value] : values) table.insert(key, value);
        return servers.insert(name, table);
    };
    ASSERT_TRUE(replace("alpha", {{"command", toml::Value("halvix")},
                                  {"args", toml::Value(toml::Value::Array{toml::Value("--mcp-proxy")})}}));
    ASSERT_TRUE(replace("beta", {{"command", toml::Value("b2")}}));
    ASSERT_TRUE(replace("gamma", {{"url", toml::Value("http://127.0.0.1:33420/mcp")}}));
    EXPECT_EQ(doc.text(),
              "# Codex settings\n"
              "model = \"o3\"   # default model\n"
              "\n"
              "[otel]\n"
              "environment  =   \"dev\"    # env\n"
              "log_user_prompt=false\n"
              "exporter = { otlp-http = { endpoint = \"https://a.example\" } }\n"
              "\n"
              "[mcp_servers.alpha]   # first server\n"
              "command = \"halvix\"\n"
              "args = [\"--mcp-proxy\"]\n"
              "\n"
              "# beta server\n"
              "[mcp_servers.beta]\n"
              "command = \"b2\"\n"
              "\n"
              "[mcp_servers.gamma]\n"
              "url = \"http://127.0.0.1:33420/mcp\"\n"
              "\n"
              "# trailing comment");

    // A table that was only implicit gives its place to the new one.
    auto implicit = parse("[a.b.c]\nx = 1\n\n[z]\ny = 2\n");
    toml::Table table;
    table.set_position(implicit.root().get("a")->as_table()->position());
    table.insert("k", 1);
    ASSERT_TRUE(implicit.root().insert("a", table));
    EXPECT_EQ(implicit.text(), "[a]\nk = 1\n\n[z]\ny = 2\n");
}

TEST(TomlDocument, RemoveKeepsNeighbours) {
    struct Case {
        const char* input;
        const char* table;  // dotted path, "" for the root
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"a = 1\n# about b\nb = 2\nc = 3\n", "", "b", "a = 1\nc = 3\n"},
        {"a = 1\nb = 2", "", "b", "a = 1"},
        {"a = 1\nb = 2", "", "a", "b = 2"},
        {"a = 1 # one\r\n\r\n[t]\r\nx = 1\r\n", "", "a", "[t]\r\nx = 1\r\n"},
        {"t = { a = 1, b = 2, c = 3 }\n", "t", "a", "t = { b = 2, c = 3 }\n"},
        {"t = { a = 1, b = 2, c = 3 }\n", "t", "b", "t = { a = 1, c = 3 }\n"},
        {"t = { a = 1, b = 2, c = 3 }\n", "t", "c", "t = { a = 1, b = 2 }\n"},
        {"t = { a = 1 }\n", "t", "a", "t = {}\n"},
        {"t = { a.x = 1, b = 2, a.y = 3 }\n", "t", "a", "t = { b = 2 }\n"},
        {"a.b = 1\nc = 2\na.d = 3\n", "", "a", "c = 2\n"},
        {"[s]\nx = 1\n\n[s.t]\ny = 2\n\n[u]\nz = 3\n\n[s.v]\nw = 4\n", "", "s", "[u]\nz = 3\n"},
        {"[[p]]\nn = 1\n\n[[p]]\nn = 2\n\n[q]\n", "", "p", "[q]\n"},
        {"[x]\na = 1\n# comment at the end of x\n[y]\nb = 2\n", "x", "a", "[x]\n# comment at the end of x\n[y]\nb = 2\n"},
        {"[t]\na = [\n  1,\n  2,\n]\nb = 1\n", "t", "a", "[t]\nb = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto doc = parse(c.input);
        auto t = std::string(c.table).empty() ? doc.root() : table_at(doc, c.table);
        auto removed = t.remove(c.key);
        ASSERT_TRUE(removed.has_value()) << removed.error();
        EXPECT_TRUE(*removed);
        EXPECT_EQ(doc.text(), c.expected);
        EXPECT_EQ(t.remove(c.key), false);
    }
}

TEST(TomlDocument, InsertPlacesNewItems) {
    struct Case {
        const char* input;
        const char* table;
        const char* key;
        toml::Item item;
        const char* expected;
    };
    toml::Table server;
    server.insert("command", "x");
    toml::Table element;
    element.insert("n", 3);
    const Case cases[] = {
        {"", "", "a", 1, "a = 1\n"},
        {"x = 1", "", "a", 1, "x = 1\na = 1"},
        {"[t]", "t", "a", 1, "[t]\na = 1"},
        {"# header\n[t]\nx = 1\n", "", "a", 1, "a = 1\n# header\n[t]\nx = 1\n"},
        {"[t]\nx = 1\n", "", "a", 1, "a = 1\n\n[t]\nx = 1\n"},
        {"[t]\nx = 1\n\n[u]\ny = 2\n", "t", "z", true, "[t]\nx = 1\nz = true\n\n[u]\ny = 2\n"},
        {"fruit.apple = 1\nother = 2\n", "fruit", "pear", 2, "fruit.apple = 1\nfruit.pear = 2\nother = 2\n"},
        {"t = {}\n", "t", "a", "b", "t = { a = \"b\" }\n"},
        {"t = { x.y = 1, z = 2 }\n", "t.x", "w", 3, "t = { x.y = 1, x.w = 3, z = 2 }\n"},
        {"[[p]]\nn = 1\n[[p]]\nn = 2\n", "", "p", toml::ArrayOfTables{element},
         "[[p]]\nn = 3\n"},
        {"[a.b]\nx = 1\n", "a", "y", 2, "[a]\ny = 2\n\n[a.b]\nx = 1\n"},
        {"[s.a]\nx = 1\n\n[other]\ny = 2\n", "s", "b", server,
         "[s.a]\nx = 1\n\n[s.b]\ncommand = \"x\"\n\n[other]\ny = 2\n"},
        {"[s.a]\nx = 1\n[other]\ny = 2\n", "s", "b", server,
         "[s.a]\nx = 1\n\n[s.b]\ncommand = \"x\"\n\n[other]\ny = 2\n"},
        {"[fruit]\napple.color = 1\n\n[fruit.banana]\n", "fruit.apple", "texture", server,
         "[fruit]\napple.color = 1\n\n[fruit.apple.texture]\ncommand = \"x\"\n\n[fruit.banana]\n"},
        {"x = 1\n", "", "p", toml::ArrayOfTables{element, element}, "x = 1\n\n[[p]]\nn = 3\n\n[[p]]\nn = 3\n"},
        {"a = 1\n", "", "a", server, "[a]\ncommand = \"x\"\n"},
        {"[t]\na = 1\n", "t", "a", toml::Value(toml::InlineTable{}), "[t]\na = {}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto doc = parse(c.input);
        auto t = std::string(c.table).empty() ? doc.root() : table_at(doc, c.table);
        auto inserted = t.insert(c.key, c.item);
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
        EXPECT_EQ(doc.text(), c.expected);
    }
}

TEST(TomlDocument, ImplicitTablesGetHeadersOnlyWhenTheyHoldValues) {
    toml::Document doc;
    ASSERT_TRUE(doc.root().insert("otel", implicit_table()));
    ASSERT_TRUE(table_at(doc, "otel").insert("exporter", implicit_table()));
    ASSERT_TRUE(table_at(doc, "otel.exporter").insert("otlp-http", implicit_table()));
    EXPECT_EQ(doc.text(), "");
    EXPECT_EQ(doc.root().keys(), std::vector<std::string>{"otel"});
    EXPECT_TRUE(table_at(doc, "otel.exporter.otlp-http").empty());

    ASSERT_TRUE(table_at(doc, "otel.exporter.otlp-http").insert("endpoint", "https://collector.example"));
    EXPECT_EQ(doc.text(), "[otel.exporter.otlp-http]\nendpoint = \"https://collector.example\"\n");

    ASSERT_TRUE(table_at(doc, "otel").insert("environment", "prod"));
    EXPECT_EQ(doc.text(),
              "[otel]\nenvironment = \"prod\"\n\n[otel.exporter.otlp-http]\nendpoint = \"https://collector.example\"\n");

    // Without values of its own, an implicit table's header goes again.
    ASSERT_EQ(table_at(doc, "otel").remove("environment"), true);
    EXPECT_EQ(doc.text(), "[otel.exporter.otlp-http]\nendpoint = \"https://collector.example\"\n");

    // Emptied, the tables stay (empty, without text) until removed.
    auto http = table_at(doc, "otel.exporter.otlp-http");
    ASSERT_EQ(http.remove("endpoint"), true);
    EXPECT_EQ(doc.text(), "");
    EXPECT_TRUE(http.valid());
    EXPECT_TRUE(http.empty());
    ASSERT_EQ(table_at(doc, "otel.exporter").remove("otlp-http"), true);
    EXPECT_TRUE(table_at(doc, "otel.exporter").empty());
    ASSERT_EQ(doc.root().remove("otel"), true);
    EXPECT_TRUE(doc.root().empty());

    // Tables named only by a header below them read as implicit.
    auto parsed = parse("[a.b]\nx = 1\n");
    EXPECT_TRUE(parsed.root().get("a")->as_table()->is_implicit());
    EXPECT_FALSE(table_at(parsed, "a.b").is_implicit());
}

TEST(TomlDocument, FailedEditsLeaveTheDocumentUnchanged) {
    const std::string text = crlf(kCodexConfig);
    auto doc = parse(text);
    auto otel = table_at(doc, "otel");
    auto http = table_at(doc, "otel.exporter.otlp-http");

    EXPECT_FALSE(otel.get_mut("environment")->set_decor(toml::Decor{std::nullopt, std::string("oops")}));
    EXPECT_FALSE(otel.get_mut("environment")->set_decor(toml::Decor{std::string("\n"), std::nullopt}));
    toml::Value bad("v");
    bad.set_decor(toml::Decor{std::nullopt, std::string(" not a comment")});
    EXPECT_FALSE(otel.insert("environment", bad));
    EXPECT_FALSE(http.insert("nested", toml::Table{}));
    EXPECT_FALSE(otel.insert("list", toml::ArrayOfTables{}));
    EXPECT_FALSE(doc.root().set_decor(toml::Decor{std::string("# x\n"), std::nullopt}));
    EXPECT_FALSE(doc.root().get_mut("mcp_servers")->as_table_mut()->set_position(0));
    EXPECT_FALSE(table_at(doc, "mcp_servers.alpha").set_decor(toml::Decor{std::string("x"), std::nullopt}));
    toml::Table header_comment;
    header_comment.set_decor(toml::Decor{std::string("not a comment\n"), std::nullopt});
    EXPECT_FALSE(doc.root().insert("new", header_comment));
    EXPECT_EQ(doc.text(), text);

    // A handle whose table has gone fails instead of writing elsewhere.
    auto beta = table_at(doc, "mcp_servers.beta");
    ASSERT_EQ(table_at(doc, "mcp_servers").remove("beta"), true);
    std::string after = doc.text();
    EXPECT_FALSE(beta.valid());
    EXPECT_FALSE(beta.insert("command", "x"));
    EXPECT_EQ(beta.remove("command"), false);
    EXPECT_EQ(doc.text(), after);
}

TEST(TomlDocument, KindsKeysPositionsAndDecorations) {
    auto doc = parse(
        "a = 1\n"
        "b.c = \"x\"\n"
        "d = { e = 1.5, f.g = true }\n"
        "\n"
        "# about t\n"
        "[t]  # t\n"
        "when = 1979-05-27T07:32:00Z\n"
        "list = [1, 2]\n"
        "\n"
        "[[p]]\n"
        "[[p]]\n"
        "q = 1\n"
        "[u.v]\n");
    auto root = doc.root();
    EXPECT_EQ(root.keys(), (std::vector<std::string>{"a", "b", "d", "t", "p", "u"}));
    EXPECT_EQ(root.get("a")->kind(), toml::ItemKind::Value);
    EXPECT_EQ(root.get("a")->value_kind(), toml::ValueKind::Integer);
    EXPECT_EQ(root.get("b")->kind(), toml::ItemKind::Table);
    EXPECT_TRUE(root.get("b")->as_table()->is_dotted());
    EXPECT_EQ(root.get("d")->kind(), toml::ItemKind::Value);
    EXPECT_EQ(root.get("d")->value_kind(), toml::ValueKind::InlineTable);
    EXPECT_EQ(root.get("d")->as_table()->keys(), (std::vector<std::string>{"e", "f"}));
    EXPECT_EQ(root.get("d")->as_table()->get("f")->value_kind(), toml::ValueKind::InlineTable);
    EXPECT_EQ(root.get("d")->as_table()->get("e")->value_kind(), toml::ValueKind::Float);
    EXPECT_EQ(root.get("t")->kind(), toml::ItemKind::Table);
    EXPECT_EQ(root.get("p")->kind(), toml::ItemKind::ArrayOfTables);
    EXPECT_EQ(root.get("p")->array_size(), 2u);
    EXPECT_TRUE(root.get("p")->array_element(0)->empty());
    EXPECT_EQ(root.get("p")->array_element(1)->keys(), std::vector<std::string>{"q"});
    EXPECT_FALSE(root.get("missing"));
    EXPECT_FALSE(root.contains("missing"));

    auto t = root.get("t")->as_table();
    EXPECT_EQ(t->get("when")->value_kind(), toml::ValueKind::DateTime);
    EXPECT_EQ(toml::to_string(*t->get("when")->value()->as_datetime()), "1979-05-27T07:32:00Z");
    EXPECT_EQ(t->get("list")->value_kind(), toml::ValueKind::Array);
    EXPECT_EQ(t->decor(), (toml::Decor{std::string("\n# about t\n"), std::string("  # t")}));
    EXPECT_EQ(root.get("a")->decor(), (toml::Decor{std::string(" "), std::string("")}));
    EXPECT_EQ(root.position(), 0u);
    EXPECT_EQ(t->position(), 1u);
    EXPECT_EQ(root.get("p")->array_element(1)->position(), 3u);
    EXPECT_EQ(root.get("u")->as_table()->position(), 4u);
    EXPECT_TRUE(root.get("u")->as_table()->is_implicit());
    EXPECT_FALSE(root.get("b")->as_table()->position());

    auto value = root.get("d")->as_table()->get("e")->value();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_float(), 1.5);
    EXPECT_EQ(value->decor(), (toml::Decor{std::string(" "), std::string("")}));
}

TEST(TomlDocument, TablesCanBeMoved) {
    auto doc = parse("[a]\nx = 1\n\n[b]\ny = 2\n\n[c]\nz = 3\n");
    ASSERT_TRUE(table_at(doc, "c").set_position(1));
    EXPECT_EQ(doc.text(), "[a]\nx = 1\n\n[c]\nz = 3\n\n[b]\ny = 2\n");
    ASSERT_TRUE(table_at(doc, "a").set_position(10));
    EXPECT_EQ(doc.text(), "[c]\nz = 3\n\n[b]\ny = 2\n[a]\nx = 1\n");
}

TEST(TomlDocument, NewValuesAreWrittenInTheirDefaultForm) {
    struct Case {
        toml::Value value;
        const char* text;
    };
    toml::InlineTable inline_table;
    inline_table.insert("a", 1);
    inline_table.insert("b c", toml::Value(toml::Value::Array{}));
    const Case cases[] = {
        {toml::Value("plain"), "\"plain\""},
        {toml::Value("say \"hi\""), "\"say \\\"hi\\\"\""},
        {toml::Value("C:\\path"), "'C:\\path'"},
        {toml::Value("it's C:\\path"), "\"it's C:\\\\path\""},
        {toml::Value("line\nnext\ttab\x01"), "\"line\\nnext\\ttab\\u0001\""},
        {toml::Value("日本語"), "\"日本語\""},
        {toml::Value(5), "5"},
        {toml::Value(-9223372036854775807LL - 1), "-9223372036854775808"},
        {toml::Value(5.0), "5.0"},
        {toml::Value(0.1), "0.1"},
        {toml::Value(-0.0), "-0.0"},
        {toml::Value(1e300), "1e+300"},
        {toml::Value(INFINITY), "inf"},
        {toml::Value(-INFINITY), "-inf"},
        {toml::Value(NAN), "nan"},
        {toml::Value(true), "true"},
        {toml::Value(toml::Value::Array{toml::Value(1), toml::Value("a")}), "[1, \"a\"]"},
        {toml::Value(inline_table), "{ a = 1, \"b c\" = [] }"},
        {toml::Value(toml::InlineTable{}), "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toml::format_value(c.value), c.text);
        // Written into a document, each reads back as the same value.
        toml::Document doc;
        ASSERT_TRUE(doc.root().insert("k", c.value));
        auto back = doc.root().get("k")->value();
        ASSERT_TRUE(back);
        if (c.value.as_float() && std::isnan(*c.value.as_float())) {
            EXPECT_TRUE(std::isnan(*back->as_float()));
        } else {
            EXPECT_EQ(*back, c.value) << c.text;
        }
    }
    EXPECT_EQ(toml::format_key("a-b_1"), "a-b_1");
    EXPECT_EQ(toml::format_key("a.b"), "\"a.b\"");
    EXPECT_EQ(toml::format_key(""), "\"\"");
    // An integer and a float of the same size are different values.
    EXPECT_FALSE(toml::Value(5) == toml::Value(5.0));
}

TEST(TomlDocument, DateTimesAreWrittenAsTomlWritesThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"1979-05-27 07:32:00z", "1979-05-27T07:32:00Z"},
        {"1979-05-27T00:32:00.999999-07:00", "1979-05-27T00:32:00.999999-07:00"},
        {"1979-05-27T00:32:00.500+00:00", "1979-05-27T00:32:00.5+00:00"},
        {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
        {"1979-05-27", "1979-05-27"},
        {"07:32:00.1234567891", "07:32:00.123456789"},
    };
    for (const auto& [input, output] : cases) {
        auto dt = toml::parse_datetime(input);
        ASSERT_TRUE(dt) << input;
        EXPECT_EQ(toml::to_string(*dt), output);
    }
    EXPECT_FALSE(toml::parse_datetime("1979-02-30"));
    EXPECT_FALSE(toml::parse_datetime("07:32"));
}

namespace {
// x = {a.a.a.a.a.a.a.a = {a.a.a.a.a.a.a.a = ... 1 ... }}
std::string nested_dotted(int levels) {
    std::string text = "x = ";
    for (int i = 0; i < levels; ++i) text += "{a.a.a.a.a.a.a.a = ";
    text += "1";
    for (int i = 0; i < levels; ++i) text += "}";
    return text;
}
}  // namespace

TEST(TomlDocument, ParseErrorsSayWhere) {
    auto doc = toml::Document::parse("a = 1\n[t]\nb = \n");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "TOML parse error at line 3, column 5: expected a value");
    auto dup = toml::decode("a = 1\na = 2\n");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "TOML parse error at line 2, column 1: duplicate key a");

    // Hostile nesting is refused, not followed.
    std::string deep_key = "a";
    for (int i = 0; i < 100000; ++i) deep_key += ".a";
    for (const std::string& text : {"x = " + std::string(100000, '['), "x = " + std::string(100000, '{'),
                                    deep_key + " = 1", "[" + deep_key + "]",
                                    nested_dotted(30)}) {
        EXPECT_FALSE(toml::decode(text));
    }
    EXPECT_TRUE(toml::decode(nested_dotted(5)));
}

TEST(TomlDocument, CopiesAreIndependent) {
    auto doc = parse("a = 1\n");
    ASSERT_TRUE(doc.root().insert("t", implicit_table()));
    toml::Document copy = doc;
    ASSERT_TRUE(copy.root().insert("b", 2));
    EXPECT_EQ(doc.text(), "a = 1\n");
    EXPECT_EQ(copy.text(), "a = 1\nb = 2\n");
    EXPECT_TRUE(copy.root().contains("t"));
}

TEST(TomlDocument, DecorationsAndImplicitMarksCanBeSet) {
    auto doc = parse("[a]\nx = 1 # c\n\n[b]\n");
    ASSERT_TRUE(table_at(doc, "a").set_decor(toml::Decor{std::string("# about a\n"), std::string("  # header")}));
    EXPECT_EQ(doc.text(), "# about a\n[a]  # header\nx = 1 # c\n\n[b]\n");
    ASSERT_TRUE(table_at(doc, "a").get_mut("x")->set_decor(toml::Decor{std::nullopt, std::string("   # changed")}));
    EXPECT_EQ(doc.text(), "# about a\n[a]  # header\nx = 1   # changed\n\n[b]\n");

    ASSERT_TRUE(table_at(doc, "b").set_implicit(true));
    EXPECT_EQ(doc.text(), "# about a\n[a]  # header\nx = 1   # changed\n");
    EXPECT_EQ(doc.root().keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(table_at(doc, "b").is_implicit());
    ASSERT_TRUE(table_at(doc, "b").set_implicit(false));
    EXPECT_EQ(doc.text(), "# about a\n[a]  # header\nx = 1   # changed\n\n[b]\n");
    EXPECT_FALSE(table_at(doc, "b").is_implicit());

    // Elements of an array of tables are tables like the others.
    auto aot = parse("[[p]]\nn = 1\n[[p]]\nn = 2\n");
    auto second = aot.root().get_mut("p")->array_element_mut(1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(aot.root().get_mut("p")->array_element_mut(0)->insert("m", 5));
    ASSERT_TRUE(second->insert("sub", toml::Table{}));
    EXPECT_EQ(aot.text(), "[[p]]\nn = 1\nm = 5\n[[p]]\nn = 2\n\n[p.sub]\n");
    EXPECT_EQ(second->keys(), (std::vector<std::string>{"n", "sub"}));
}
