// MCP lists in the AI clients' configuration files: client table, reading,
// JSONC handling, writing, and the self-test.
#include "application/tool_config/ai_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.hpp"

namespace halvix::application::tool_config::ai_client {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Json json(const char* text) { return Json::parse(text); }

// ---- Client table -------------------------------------------------------------

TEST(AiClientTable, ResolvesEveryClientBelowTheHomeFolder) {
    struct Case {
        const char* id;
        const char* file;
        const char* key;
        ConfigFormat format;
    };
    const Case cases[] = {
        {"claude-desktop", "Library/Application Support/Claude/claude_desktop_config.json", "mcpServers",
         ConfigFormat::Json},
        {"claude-code", ".claude.json", "mcpServers", ConfigFormat::Json},
        {"cursor", ".cursor/mcp.json", "mcpServers", ConfigFormat::Json},
        {"windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers", ConfigFormat::Json},
        {"cline",
         "Library/Application Support/Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
         "cline_mcp_settings.json",
         "mcpServers", ConfigFormat::Json},
        {"vscode", "Library/Application Support/Code/User/mcp.json", "servers", ConfigFormat::Json},
        {"zed", ".config/zed/settings.json", "context_servers", ConfigFormat::Jsonc},
        {"codex-cli", ".codex/config.toml", "mcp_servers", ConfigFormat::Toml},
    };
    for (const Case& c : cases) {
        auto config = resolve_with_roots(c.id, "/home/u");
        ASSERT_TRUE(config) << c.id;
        EXPECT_EQ(config->path, fs::path("/home/u") / c.file) << c.id;
        EXPECT_EQ(config->mcp_key, c.key) << c.id;
        EXPECT_EQ(config->format, c.format) << c.id;
    }
}

TEST(AiClientTable, OtherIdentifiersAreUnsupported) {
    for (const char* id : {"", "Cursor", "cursor ", "codex", "vs-code"}) {
        auto config = resolve_with_roots(id, "/home/u");
        ASSERT_FALSE(config) << id;
        EXPECT_EQ(config.error(), "現在のOSまたはAIクライアントはサポートされていません") << id;
    }
}

// ---- sanitize_jsonc -----------------------------------------------------------

TEST(SanitizeJsonc, BlanksCommentsAndTrailingCommasOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"({"a": "//not a comment", "b": "/* nor this */"})", R"({"a": "//not a comment", "b": "/* nor this */"})"},
        {"[1,2,]", "[1,2 ]"},
        {"[1, /* c */ 2]", "[1,         2]"},
        {"{\"a\": 1} // tail", "{\"a\": 1}        "},
        {"{\"a\": 1 // note\r\n}", "{\"a\": 1 " + std::string(8, ' ') + "\n}"},
        {"{\"a\": 1 /* x\ny */}", "{\"a\": 1     \n    }"},
        {"[1] /* open\nstill", "[1]        \n     "},  // unterminated: to the end, line feeds kept
        {"/*/ x */1", "        1"},                    // "/*/" does not close the comment
        {"/**/1", "    1"},
        {R"("a\"//b")", R"("a\"//b")"},
        {R"("\\"//x)", R"("\\"   )"},
        {"{\"a\": [1,\n  2,\n ],\n}", "{\"a\": [1,\n  2 \n ] \n}"},
        {"[1, // c\n]", "[1      \n]"},
        {"[1,\t\f\r\n]", "[1 \t\f\r\n]"},
        {"1,  ", "1,  "},  // white space up to the end: the comma stays
        {"[1,x]", "[1,x]"},
        {R"({"k": "a,}/*b*/ //c", "l": "x,]"})", R"({"k": "a,}/*b*/ //c", "l": "x,]"})"},
        {"/* 日本語 */1", std::string(15, ' ') + "1"},
        {"[\"日本\", // コメント\n]", "[\"日本\"  " + std::string(15, ' ') + "\n]"},
    };
    for (const Case& c : cases) {
        const std::string out = sanitize_jsonc(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(out.size(), c.in.size()) << c.in;
    }
}

TEST(SanitizeJsonc, ResultParsesAsTheSameDocument) {
    const std::string text =
        "{\n  // settings\n  \"theme\": \"one // two\", /* x */\n  \"list\": [1, 2,],\n  \"o\": {\"a\": true,},\n}\n";
    auto parsed = common::json::parse(sanitize_jsonc(text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, json(R"({"theme": "one // two", "list": [1, 2], "o": {"a": true}})"));
}

// ---- replace_jsonc_root_value -------------------------------------------------

TEST(ReplaceJsoncRootValue, ReplacesThePresentListAndKeepsTheRest) {
    const std::string old_text =
        "{\n"
        "  // keep me\n"
        "  \"theme\": \"dark\", /* inline */\n"
        "  \"context_servers\": {\n"
        "    // old list comment\n"
        "    \"a\": {\"command\": \"x\", \"args\": []},\n"
        "  },\n"
        "  \"tail\": [1, 2,], // trailing\n"
        "}\n";
    auto out = replace_jsonc_root_value(old_text, "context_servers", json(R"({"b": {"url": "u"}})"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out,
              "{\n"
              "  // keep me\n"
              "  \"theme\": \"dark\", /* inline */\n"
              "  \"context_servers\": {\n"
              "  \"b\": {\n"
              "    \"url\": \"u\"\n"
              "  }\n"
              "},\n"
              "  \"tail\": [1, 2,], // trailing\n"
              "}\n");
}

TEST(ReplaceJsoncRootValue, InsertsAnAbsentKeyByteForByte) {
    struct Case {
        const char* name;
        std::string old_text;
        const char* list;
        std::string expected;
    };
    const Case cases[] = {
        {"after other members", "{\n  \"theme\": \"dark\"\n}\n", R"({"a": {"command": "x", "args": ["y"]}})",
         "{\n  \"theme\": \"dark\"\n,\n  \"context_servers\": {\n    \"a\": {\n      \"args\": [\n        \"y\"\n"
         "      ],\n      \"command\": \"x\"\n    }\n  }\n}\n"},
        {"empty root", "{}", "{}", "{\n  \"context_servers\": {}\n}"},
        {"empty root, list", "{}", R"({"a": {"type": "http"}})",
         "{\n  \"context_servers\": {\n    \"a\": {\n      \"type\": \"http\"\n    }\n  }\n}"},
        {"white space only body", "{ \n\t }", "{}", "{ \n\t \n  \"context_servers\": {}\n}"},
        // A body of comments only is empty; a body ending in a trailing comma gets no second one.
        {"comment only body", "{\n  // nothing yet\n}", "{}", "{\n  // nothing yet\n\n  \"context_servers\": {}\n}"},
        {"trailing comma", "{\n  \"a\": 1,\n}", "{}", "{\n  \"a\": 1,\n\n  \"context_servers\": {}\n}"},
        {"trailing comma and comment", "{\"a\": 1, // c\n}", "{}",
         "{\"a\": 1, // c\n\n  \"context_servers\": {}\n}"},
        {"comment after the root", "{\"a\": 1} // }", "{}", "{\"a\": 1,\n  \"context_servers\": {}\n} // }"},
        {"byte order mark", "\xEF\xBB\xBF{\"a\": 1}", "{}", "\xEF\xBB\xBF{\"a\": 1,\n  \"context_servers\": {}\n}"},
    };
    for (const Case& c : cases) {
        auto out = replace_jsonc_root_value(c.old_text, "context_servers", json(c.list));
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(*out, c.expected) << c.name;
        EXPECT_TRUE(common::json::parse(sanitize_jsonc(*out))) << c.name;
    }
}

TEST(ReplaceJsoncRootValue, MatchesTheKeyOnlyAsAMemberOfTheRoot) {
    struct Case {
        const char* name;
        std::string old_text;
        std::string expected;
    };
    const Case cases[] = {
        {"string value", R"({"name": "context_servers", "x": 1})",
         "{\"name\": \"context_servers\", \"x\": 1,\n  \"context_servers\": {}\n}"},
        {"nested member", R"({"x": {"context_servers": {"keep": 1}}})",
         "{\"x\": {\"context_servers\": {\"keep\": 1}},\n  \"context_servers\": {}\n}"},
        {"nested before the root member", R"({"x": {"context_servers": {"keep": 1}}, "context_servers": {"old": 1}})",
         R"({"x": {"context_servers": {"keep": 1}}, "context_servers": {}})"},
        {"array element", R"({"l": ["context_servers", {"context_servers": []}]})",
         "{\"l\": [\"context_servers\", {\"context_servers\": []}],\n  \"context_servers\": {}\n}"},
        {"escaped quotes in a value", R"({"a": "say \"context_servers\": {}"})",
         "{\"a\": \"say \\\"context_servers\\\": {}\",\n  \"context_servers\": {}\n}"},
        {"inside a comment", "{ /* \"context_servers\": {} */ \"a\": 1 }",
         "{ /* \"context_servers\": {} */ \"a\": 1 ,\n  \"context_servers\": {}\n}"},
        {"escaped name", R"({"context\u005fservers": [1]})", R"({"context\u005fservers": {}})"},
        // The reader keeps the last of repeated members, so that one is replaced.
        {"repeated member", R"({"context_servers": {"a": 1}, "context_servers": {"b": 2}})",
         R"({"context_servers": {"a": 1}, "context_servers": {}})"},
    };
    for (const Case& c : cases) {
        auto out = replace_jsonc_root_value(c.old_text, "context_servers", Json::object());
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(*out, c.expected) << c.name;
    }
}

TEST(ReplaceJsoncRootValue, RefusesMalformedTexts) {
    struct Case {
        std::string old_text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"context_servers"})", "JSONC propertyが不正です"},
        {R"({"context_servers":)", "JSONC valueがありません"},
        {R"({"context_servers": "x"})", "JSONC MCP propertyはobjectである必要があります"},
        {R"({"context_servers": 1})", "JSONC MCP propertyはobjectである必要があります"},
        {R"({"context_servers": null})", "JSONC MCP propertyはobjectである必要があります"},
        {"{\"context_servers\":   ", "JSONC MCP propertyはobjectである必要があります"},
        {"{\"context_servers\": // c\n", "JSONC MCP propertyはobjectである必要があります"},
        {R"({"context_servers": {"a": [1})", "JSONC valueが閉じられていません"},
        {R"({"context_servers": {"a": "}})", "JSONC valueが閉じられていません"},
        {"", "JSONC root objectが不正です"},
        {"[]", "JSONC root objectが不正です"},
        {"[{\"a\": 1}]", "JSONC root objectが不正です"},
        {"// only a comment\n", "JSONC root objectが不正です"},
        {R"({"a": {"b": 1})", "JSONC root objectが不正です"},
        {"{\"a\": 1 // }", "JSONC root objectが不正です"},
    };
    for (const Case& c : cases) {
        auto out = replace_jsonc_root_value(c.old_text, "context_servers", Json::object());
        ASSERT_FALSE(out) << c.old_text;
        EXPECT_EQ(out.error(), c.error) << c.old_text;
    }
}

// ---- read_config --------------------------------------------------------------

class AiClientFiles : public ::testing::Test {
protected:
    ScopedTempDir dir_;

    ClientConfig config(ConfigFormat format, const char* name = "settings.json", const char* key = "servers") {
        return ClientConfig{dir_ / "cfg" / name, key, format};
    }
};

TEST_F(AiClientFiles, ReadsEachFormatAsOneObject) {
    struct Case {
        ConfigFormat format;
        std::string text;
        const char* root;
    };
    const Case cases[] = {
        {ConfigFormat::Json, R"({"b": [1, 2.5, "x"], "a": {"n": null}})", R"({"a": {"n": null}, "b": [1, 2.5, "x"]})"},
        {ConfigFormat::Jsonc, "{\n  // c\n  \"a\": [1,], /* d */\n}\n", R"({"a": [1]})"},
        {ConfigFormat::Toml,
         "a = 1 # c\n[servers.x]\ncommand = \"c\"\nargs = [\"1\"]\nwhen = 1979-05-27T07:32:00Z\nf = 1.5\n"
         "inline = { k = true }\n[[list]]\nv = 1\n",
         R"({"a": 1, "list": [{"v": 1}], "servers": {"x": {"args": ["1"], "command": "c", "f": 1.5,
             "inline": {"k": true}, "when": "1979-05-27T07:32:00Z"}}})"},
        {ConfigFormat::Toml, "nan = nan\n", R"({"nan": null})"},
    };
    for (const Case& c : cases) {
        const ClientConfig cfg = config(c.format);
        write_text(cfg.path, c.text);
        auto read = read_config(cfg);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_TRUE(read->existed);
        EXPECT_EQ(read->text, c.text);
        EXPECT_TRUE(common::json::strict_equal(read->root, json(c.root))) << read->root.dump();
    }
}

TEST_F(AiClientFiles, AbsentAndBlankFilesReadAsEmptyObjects) {
    for (ConfigFormat format : {ConfigFormat::Json, ConfigFormat::Jsonc, ConfigFormat::Toml}) {
        const ClientConfig cfg = config(format);
        fs::remove(cfg.path);
        auto absent = read_config(cfg);
        ASSERT_TRUE(absent) << absent.error();
        EXPECT_FALSE(absent->existed);
        EXPECT_EQ(absent->root, Json::object());
        EXPECT_EQ(absent->text, "");

        write_text(cfg.path, " \n\t\u3000");
        auto blank = read_config(cfg);
        ASSERT_TRUE(blank) << blank.error();
        EXPECT_TRUE(blank->existed);
        EXPECT_EQ(blank->root, Json::object());
        EXPECT_EQ(blank->text, " \n\t\u3000");
    }
}

TEST_F(AiClientFiles, ReadErrorsNameTheFile) {
    struct Case {
        ConfigFormat format;
        std::string text;
        std::string prefix;
    };
    const std::string path = (dir_ / "cfg" / "settings.json").string();
    const Case cases[] = {
        {ConfigFormat::Json, "{", "設定ファイル (" + path + ") のJSON解析に失敗しました: "},
        {ConfigFormat::Json, "{\"a\": 1, // c\n}", "設定ファイル (" + path + ") のJSON解析に失敗しました: "},
        {ConfigFormat::Jsonc, "{\"a\" 1}", "設定ファイル (" + path + ") のJSONC解析に失敗しました: "},
        {ConfigFormat::Toml, "a = ", "設定ファイル (" + path + ") のTOML解析に失敗しました: "},
        {ConfigFormat::Json, "[1]", "設定ファイル (" + path + ") のトップレベルがオブジェクトではありません"},
        {ConfigFormat::Jsonc, "\"x\" // c", "設定ファイル (" + path + ") のトップレベルがオブジェクトではありません"},
    };
    for (const Case& c : cases) {
        const ClientConfig cfg = config(c.format);
        write_text(cfg.path, c.text);
        auto read = read_config(cfg);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().rfind(c.prefix, 0), 0u) << read.error();
        EXPECT_GE(read.error().size(), c.prefix.size());
    }
}

TEST_F(AiClientFiles, UnreadableFilesGiveTheSystemText) {
    const ClientConfig folder = config(ConfigFormat::Json);
    fs::create_directories(folder.path);
    auto read = read_config(folder);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::make_error_code(std::errc::is_a_directory).message());

    const ClientConfig binary = config(ConfigFormat::Json, "binary.json");
    write_text(binary.path, "{\"a\": \"\xff\"}");
    auto bad = read_config(binary);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), std::make_error_code(std::errc::illegal_byte_sequence).message());
}

// ---- write_mcp_config ---------------------------------------------------------

Json request(const char* entries, const char* remove = nullptr) {
    Json r = Json::object();
    r["clientId"] = "cursor";
    r["entries"] = json(entries);
    if (remove != nullptr) r["removeSlugs"] = json(remove);
    return r;
}

TEST_F(AiClientFiles, RejectedRequestsTouchNoFile) {
    struct Case {
        Json request;
        std::string error;
    };
    Json no_client = request("{}");
    no_client.erase("clientId");
    Json numeric_client = request("{}");
    numeric_client["clientId"] = 7;
    Json no_entries = request("{}");
    no_entries.erase("entries");
    Json array_entries = request("{}");
    array_entries["entries"] = Json::array();
    const Case cases[] = {
        {no_client, "clientIdが必要です"},
        {numeric_client, "clientIdが必要です"},
        {Json::array(), "clientIdが必要です"},
        {no_entries, "entriesが不正です"},
        {array_entries, "entriesが不正です"},
        {request(R"({"": {"command": "x", "args": []}})"), "空のMCP slugは指定できません"},
        {request(R"({"a": {"command": "x", "args": []}, "b": {}})"), "MCP entryが不正です: b"},
        {request(R"({"z": {"command": "x", "args": []}, "b": "text"})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"type": "http", "url": "http://localhost:1/mcp"}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"type": "http", "url": "http://127.0.0.1/mcp"}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"type": "http", "url": "http://127.0.0.10:1/mcp"}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"type": "sse", "url": "https://x"}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"type": "http", "url": 5}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"command": "x"}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"command": "x", "args": ["a", 1]}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"command": "", "args": []}})"), "MCP entryが不正です: b"},
        {request(R"({"b": {"command": ["x"], "args": []}})"), "MCP entryが不正です: b"},
        // Checked in slug order: "a" fails before "b".
        {request(R"({"b": {}, "a": {"command": "x"}})"), "MCP entryが不正です: a"},
    };
    const std::string original = "{\"keep\": 1}\n";
    for (const Case& c : cases) {
        for (bool exists : {true, false}) {
            const ClientConfig cfg = config(ConfigFormat::Json);
            fs::remove_all(dir_ / "cfg");
            if (exists) write_text(cfg.path, original);
            auto result = write_mcp_config(cfg, c.request);
            ASSERT_FALSE(result) << c.request.dump();
            EXPECT_EQ(result.error(), c.error) << c.request.dump();
            if (exists) {
                EXPECT_EQ(read_text(cfg.path), original);
                EXPECT_EQ(names_in(dir_ / "cfg"), std::vector<std::string>{"settings.json"});
            } else {
                EXPECT_FALSE(fs::exists(dir_ / "cfg"));
            }
        }
    }
}

TEST_F(AiClientFiles, AcceptsEitherEntryShape) {
    for (const char* entry : {
             R"({"type": "http", "url": "http://127.0.0.1:33420/mcp"})",
             R"({"type": "http", "url": "https://mcp.example/x", "headers": {"a": "b"}})",
             R"({"command": "npx", "args": []})",
             R"({"command": "npx", "args": ["-y", "pkg"], "env": {"K": "V"}})",
             // An HTTP entry with a bad url still passes as a command entry.
             R"({"type": "http", "url": "http://localhost:1", "command": "x", "args": []})",
         }) {
        const ClientConfig cfg = config(ConfigFormat::Json);
        fs::remove_all(dir_ / "cfg");
        Json r = request("{}");
        r["entries"]["s"] = json(entry);
        auto result = write_mcp_config(cfg, r);
        ASSERT_TRUE(result) << entry << ": " << result.error();
        auto read = read_config(cfg);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->root["servers"]["s"], json(entry));  // written as given
    }
}

TEST_F(AiClientFiles, AbsentFileIsCreatedWithTheListOnly) {
    const ClientConfig cfg = config(ConfigFormat::Json, "mcp.json", "mcpServers");
    auto result = write_mcp_config(cfg, request(R"({"b": {"command": "x", "args": ["1"]}, "a": {"type": "http",
                                                     "url": "https://h"}})",
                                                R"(["gone"])"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->path, cfg.path.string());
    EXPECT_EQ(result->backup, std::nullopt);
    EXPECT_EQ(result->added, 2u);
    EXPECT_EQ(result->replaced, 0u);
    EXPECT_EQ(result->removed, 0u);
    EXPECT_EQ(read_text(cfg.path),
              "{\n  \"mcpServers\": {\n    \"a\": {\n      \"type\": \"http\",\n      \"url\": \"https://h\"\n    },\n"
              "    \"b\": {\n      \"args\": [\n        \"1\"\n      ],\n      \"command\": \"x\"\n    }\n  }\n}\n");
    EXPECT_EQ(names_in(dir_ / "cfg"), std::vector<std::string>{"mcp.json"});
}

TEST_F(AiClientFiles, JsonKeepsOtherSettingsAndCounts) {
    const ClientConfig cfg = config(ConfigFormat::Json, "mcp.json", "mcpServers");
    write_text(cfg.path, R"({"zeta": "日本", "mcpServers": {"keep": {"command": "k", "args": []},
        "old": {"command": "o", "args": []}, "both": {"command": "b", "args": []}}, "alpha": [1, 2.0]})");
    // "both" is removed and written again: it counts as added. Non-string slugs are ignored.
    auto result = write_mcp_config(cfg, request(R"({"keep": {"command": "k2", "args": []},
        "both": {"command": "b2", "args": []}, "new": {"command": "n", "args": []}})",
                                                R"(["old", "both", "missing", 5])"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, 2u);
    EXPECT_EQ(result->replaced, 1u);
    EXPECT_EQ(result->removed, 2u);
    ASSERT_TRUE(result->backup);
    EXPECT_EQ(read_text(*result->backup).rfind("{\"zeta\"", 0), 0u);
    EXPECT_EQ(read_text(cfg.path),
              "{\n  \"alpha\": [\n    1,\n    2.0\n  ],\n  \"mcpServers\": {\n"
              "    \"both\": {\n      \"args\": [],\n      \"command\": \"b2\"\n    },\n"
              "    \"keep\": {\n      \"args\": [],\n      \"command\": \"k2\"\n    },\n"
              "    \"new\": {\n      \"args\": [],\n      \"command\": \"n\"\n    }\n  },\n"
              "  \"zeta\": \"日本\"\n}\n");
}

TEST_F(AiClientFiles, NonObjectListIsReplacedAndNonArrayRemovalsIgnored) {
    const ClientConfig cfg = config(ConfigFormat::Json, "mcp.json", "mcpServers");
    write_text(cfg.path, R"({"mcpServers": "nope"})");
    Json r = request(R"({"a": {"command": "x", "args": []}})");
    r["removeSlugs"] = "a";
    auto result = write_mcp_config(cfg, r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, 1u);
    EXPECT_EQ(result->removed, 0u);
    EXPECT_EQ(json(read_text(cfg.path).c_str()), json(R"({"mcpServers": {"a": {"command": "x", "args": []}}})"));
}

TEST_F(AiClientFiles, BlankExistingFileIsBackedUpThenWritten) {
    for (ConfigFormat format : {ConfigFormat::Json, ConfigFormat::Jsonc}) {
        fs::remove_all(dir_ / "cfg");
        const ClientConfig cfg = config(format);
        write_text(cfg.path, "  \n");
        auto result = write_mcp_config(cfg, request(R"({"a": {"command": "x", "args": []}})"));
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->backup);
        EXPECT_EQ(read_text(*result->backup), "  \n");
        EXPECT_EQ(read_text(cfg.path),
                  "{\n  \"servers\": {\n    \"a\": {\n      \"args\": [],\n      \"command\": \"x\"\n    }\n  }\n}\n");
    }
}

TEST_F(AiClientFiles, JsoncKeepsCommentsOutsideTheList) {
    const ClientConfig cfg = config(ConfigFormat::Jsonc, "settings.json", "context_servers");
    write_text(cfg.path,
               "// Zed settings\n{\n  \"theme\": \"One\", // mine\n  \"context_servers\": {\n"
               "    // goes with the list\n    \"old\": {\"command\": \"o\", \"args\": []},\n  },\n"
               "  \"vim_mode\": true,\n}\n");
    auto result = write_mcp_config(cfg, request(R"({"new": {"command": "n", "args": []}})", R"(["old"])"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->removed, 1u);
    EXPECT_EQ(read_text(cfg.path),
              "// Zed settings\n{\n  \"theme\": \"One\", // mine\n  \"context_servers\": {\n"
              "  \"new\": {\n    \"args\": [],\n    \"command\": \"n\"\n  }\n},\n"
              "  \"vim_mode\": true,\n}\n");
}

TEST_F(AiClientFiles, TomlRewritesOnlyTheServerTables) {
    const ClientConfig cfg = config(ConfigFormat::Toml, "config.toml", "mcp_servers");
    write_text(cfg.path,
               "# Codex\nmodel = \"o3\"  # mine\n\n[otel]\nenvironment = \"dev\"\n\n"
               "# kept as is\n[mcp_servers.keep]\ncommand = \"k\"\nargs = [ \"1\" ]\n\n"
               "[mcp_servers.old]\ncommand = \"o\"\nargs = []\n");
    auto result = write_mcp_config(cfg, request(R"({"keep": {"command": "k", "args": ["1"]},
        "new": {"type": "http", "url": "http://127.0.0.1:33420/mcp"}})",
                                                R"(["old"])"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->added, 1u);
    EXPECT_EQ(result->replaced, 1u);
    EXPECT_EQ(result->removed, 1u);
    EXPECT_TRUE(result->backup);
    EXPECT_EQ(read_text(cfg.path),
              "# Codex\nmodel = \"o3\"  # mine\n\n[otel]\nenvironment = \"dev\"\n\n"
              "# kept as is\n[mcp_servers.keep]\ncommand = \"k\"\nargs = [ \"1\" ]\n\n"
              "[mcp_servers.new]\nurl = \"http://127.0.0.1:33420/mcp\"\n");
}

TEST_F(AiClientFiles, JsoncListThatIsNotAnObjectFailsAfterTheBackup) {
    const ClientConfig cfg = config(ConfigFormat::Jsonc, "settings.json", "context_servers");
    const std::string original = "{\n  // c\n  \"context_servers\": \"none\"\n}\n";
    write_text(cfg.path, original);
    auto result = write_mcp_config(cfg, request(R"({"a": {"command": "x", "args": []}})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "JSONC MCP propertyはobjectである必要があります");
    EXPECT_EQ(read_text(cfg.path), original);
    const auto names = names_in(dir_ / "cfg");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("settings.json.bak.", 0), 0u);
}

TEST_F(AiClientFiles, ReadErrorIsTheResultAndNothingIsWritten) {
    const ClientConfig cfg = config(ConfigFormat::Json);
    write_text(cfg.path, "{");
    auto result = write_mcp_config(cfg, request(R"({"a": {"command": "x", "args": []}})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().find("のJSON解析に失敗しました: ") != std::string::npos, true) << result.error();
    EXPECT_EQ(read_text(cfg.path), "{");
    EXPECT_EQ(names_in(dir_ / "cfg"), std::vector<std::string>{"settings.json"});
}

TEST_F(AiClientFiles, JsoncCommaWithoutAMemberIsNoTrailingComma) {
    // A comma after "{", "[" or another comma follows no member: the file does not read, and
    // nothing is written or backed up. Valid trailing commas still read and write back.
    const ClientConfig cfg = config(ConfigFormat::Jsonc, "settings.json", "context_servers");
    for (const std::string original : {"{,}", "{ /* a */ , // b\n}\n", "{\"a\": [1,,],}", "{\"a\": [,]}",
                                       "{\"a\": 1,,}"}) {
        write_text(cfg.path, original);
        auto result = write_mcp_config(cfg, request(R"({"a": {"command": "x", "args": []}})"));
        ASSERT_FALSE(result) << original;
        EXPECT_NE(result.error().find("のJSONC解析に失敗しました: "), std::string::npos) << result.error();
        EXPECT_EQ(read_text(cfg.path), original);
        EXPECT_EQ(names_in(dir_ / "cfg"), std::vector<std::string>{"settings.json"});
    }
    for (const std::string original : {"{\"a\": [1,],}", "{\"a\": {\"b\": [[1,],],},}"}) {
        write_text(cfg.path, original);
        auto result = write_mcp_config(cfg, request(R"({"s": {"command": "x", "args": []}})"));
        ASSERT_TRUE(result) << original << ": " << result.error();
        auto back = read_config(cfg);
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(back->root["context_servers"].contains("s"));
        for (const auto& entry : fs::directory_iterator(dir_ / "cfg")) {
            if (entry.path() != cfg.path) fs::remove(entry.path());
        }
    }
}

TEST_F(AiClientFiles, FolderThatCannotBeMadeGivesTheWriteError) {
    write_text(dir_ / "blocker", "");
    const ClientConfig cfg{dir_ / "blocker" / "sub" / "mcp.json", "mcpServers", ConfigFormat::Json};
    auto result = write_mcp_config(cfg, request(R"({"a": {"command": "x", "args": []}})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(read_text(dir_ / "blocker"), "");
}

// ---- run_config_smoke ---------------------------------------------------------

TEST(AiClientConfigSmoke, VerifiesEveryClientAndLeavesNothingBehind) {
    ScopedTempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    auto report = run_config_smoke();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(common::json::dump_compact(*report),
              R"({"isolated":true,"verifiedClients":["claude-desktop","claude-code","cursor","windsurf","cline",)"
              R"("vscode","zed","codex-cli"],"verifiedCount":8})");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(AiClientConfigSmoke, FolderThatCannotBeMadeIsReported) {
    ScopedTempDir tmp;
    write_text(tmp / "file", "");
    ScopedEnv env("TMPDIR", (tmp / "file").string());
    auto report = run_config_smoke();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace halvix::application::tool_config::ai_client
