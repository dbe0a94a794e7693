/*
 * Writes MCP server entries into the configuration files of a fixed table of AI clients, each with
 * its own path under a home folder, member key and format (JSON, JSON with comments, or TOML).
 * write_mcp_config checks the request, reads and parses the file with read_config, and merges
 * removals and entries into the key's object. It then backs up an existing file, renders new text
 * by format, parses that text again to confirm every entry is present, and only then writes it
 * atomically. For JSONC, the new value is spliced into the original text so that comments
 * elsewhere survive; plain JSON is dumped again in full. run_config_smoke runs this whole path for
 * every client inside a throw-away home folder.
 */
#include "application/tool_config/ai_client.hpp"

#include <array>
#include <exception>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "application/tool_config/backup.hpp"
#include "application/tool_config/codex.hpp"
#include "application/tool_config/read_file.hpp"
#include "common/jsonc.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/crypto/random.hpp"
#include "platform/toml/document.hpp"

namespace halvix::application::tool_config::ai_client {
namespace {

namespace backup = tool_config::backup;
namespace toml = platform::toml;

// The storage folder of the Cline extension is named after its identifier.
constexpr std::string_view kClineExtensionId = "saoudrizwan.claude-dev";

// One client: the id accepted from requests, the member that holds its server entries, and its
// file format.
struct ClientRow {
    std::string_view id;
    std::string_view mcp_key;
    ConfigFormat format;
};

constexpr std::array<ClientRow, 8> kClients{{
    {"claude-desktop", "mcpServers", ConfigFormat::Json},
    {"claude-code", "mcpServers", ConfigFormat::Json},
    {"cursor", "mcpServers", ConfigFormat::Json},
    {"windsurf", "mcpServers", ConfigFormat::Json},
    {"cline", "mcpServers", ConfigFormat::Json},
    {"vscode", "servers", ConfigFormat::Json},
    {"zed", "context_servers", ConfigFormat::Jsonc},
    {"codex-cli", "mcp_servers", ConfigFormat::Toml},
}};

// Paths are relative to the home folder. Any id not matched above falls through to the TOML path,
// so only ids already found in kClients should reach this function, as resolve_with_roots ensures.
fs::path relative_file(std::string_view client_id) {
    const fs::path vscode_user = fs::path("Library/Application Support/Code") / "User";
    if (client_id == "claude-desktop") return "Library/Application Support/Claude/claude_desktop_config.json";
    if (client_id == "claude-code") return ".claude.json";
    if (client_id == "cursor") return ".cursor/mcp.json";
    if (client_id == "windsurf") return ".codeium/windsurf/mcp_config.json";
    if (client_id == "cline") {
        return vscode_user / "globalStorage" / kClineExtensionId / "settings/cline_mcp_settings.json";
    }
    if (client_id == "vscode") return vscode_user / "mcp.json";
    if (client_id == "zed") return ".config/zed/settings.json";
    return ".codex/config.toml";  // codex-cli
}

// Native paths may hold bytes that are not valid UTF-8; to_valid turns them into valid UTF-8 text
// for messages and reports.
std::string display(const fs::path& path) { return common::utf8::to_valid(path.native()); }

// A file holding only white space counts as existing but empty, and its root is not parsed.
bool is_blank(std::string_view text) { return common::utf8::trim(text).empty(); }

// ---- JSONC scanning ---------------------------------------------------------

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Position of the first byte at or after `from` that is not Unicode white
// space, or the text's length.
std::size_t skip_white_space(std::string_view text, std::size_t from) {
    const std::string_view rest = text.substr(from);
    const std::string_view trimmed = common::utf8::trim(rest);
    if (trimmed.empty()) return text.size();
    // The offset of the trimmed view inside rest gives the first non-space byte. For example, text
    // "a  {" scanned from 1 gives rest "  {", trimmed starts 2 bytes in, and the result is 3.
    return from + static_cast<std::size_t>(trimmed.data() - rest.data());
}

// Where the root object and the last of its members named `key` sit in a
// comment-free text.
struct RootScan {
    std::size_t open = 0;                     // the root's "{"
    std::optional<std::size_t> close;         // its matching "}"
    std::optional<std::size_t> key_end;       // one past the member name's closing quote
};

// The name between the quotes of a member, decoded.
bool name_equals(std::string_view raw, std::string_view key) {
    if (raw.find('\\') == std::string_view::npos) return raw == key;
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted += '"';
    quoted += raw;
    quoted += '"';
    auto decoded = common::json::parse(quoted);
    return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

std::optional<RootScan> scan_root(std::string_view text, std::string_view key) {
    // A byte order mark may lead the text, as the JSON reader accepts it.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Skips an optional byte order mark, then white space. The root must be an object, or there is
    // no scan at all.
    const std::size_t start = skip_white_space(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
    if (start >= text.size() || text[start] != '{') return std::nullopt;
    RootScan scan;
    scan.open = start;
    // Braces and brackets share one depth counter, because only depth 1, the root's own members,
    // matters.
    int depth = 0;
    bool expect_name = false;  // inside the root, right after "{" or ","
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Find the end of the string.
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size()) return scan;  // unterminated: no closing brace either
            // Only a string at depth 1 right after "{" or "," is a member name. Each match
            // overwrites key_end, so with a repeated name the last one is used.
            if (depth == 1 && expect_name && name_equals(text.substr(i + 1, j - i - 1), key)) scan.key_end = j + 1;
            expect_name = false;
            i = j;
            continue;
        }
        if (is_ascii_space(c)) continue;
        if (c == '{' || c == '[') {
            ++depth;
            expect_name = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
            if (depth == 0) {
                scan.close = i;
                return scan;
            }
            expect_name = false;
        } else {
            // Any other byte, such as a colon, a digit or a literal, ends the name position; only
            // a comma at the root opens a new one.
            expect_name = depth == 1 && c == ',';
        }
    }
    // Reached without a closing brace: close stays none, which the caller refuses when it has to
    // insert a member.
    return scan;
}

// Adds two spaces after every newline so that a pretty-dumped value nests under a member indented
// by two. For example, "{\n  \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }".
std::string indent_nested(std::string_view rendered) {
    std::string out;
    out.reserve(rendered.size() + rendered.size() / 8);
    for (char c : rendered) {
        out.push_back(c);
        if (c == '\n') out.append("  ");
    }
    return out;
}

// ---- Requests ---------------------------------------------------------------

bool is_string_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string();
}

bool is_valid_entry(const Json& entry) {
    if (!entry.is_object() || entry.empty()) return false;
    if (is_string_member(entry, "type") && entry["type"].get_ref<const std::string&>() == "http" &&
        is_string_member(entry, "url")) {
        const auto& url = entry["url"].get_ref<const std::string&>();
        if (url.starts_with("http://127.0.0.1:") || url.starts_with("https://")) return true;
    }
    if (is_string_member(entry, "command") && !entry["command"].get_ref<const std::string&>().empty()) {
        const auto args = entry.find("args");
        if (args != entry.end() && args->is_array()) {
            bool all_strings = true;
            for (const auto& arg : *args) all_strings = all_strings && arg.is_string();
            if (all_strings) return true;
        }
    }
    return false;
}

// Only the type of clientId is checked here, not its value. The first empty slug or invalid entry
// stops the check, and the error names that slug.
std::expected<void, std::string> check_request(const Json& request) {
    if (!request.is_object() || !is_string_member(request, "clientId")) {
        return std::unexpected(std::string("clientIdが必要です"));
    }
    const auto entries = request.find("entries");
    if (entries == request.end() || !entries->is_object()) return std::unexpected(std::string("entriesが不正です"));
    for (const auto& [slug, entry] : entries->items()) {
        if (slug.empty()) return std::unexpected(std::string("空のMCP slugは指定できません"));
        if (!is_valid_entry(entry)) return std::unexpected("MCP entryが不正です: " + slug);
    }
    return {};
}

// "removeSlugs" is optional, and items in it that are not strings are skipped without an error.
std::vector<std::string> remove_slugs(const Json& request) {
    std::vector<std::string> slugs;
    const auto list = request.find("removeSlugs");
    if (list == request.end() || !list->is_array()) return slugs;
    for (const auto& slug : *list) {
        if (slug.is_string()) slugs.push_back(slug.get<std::string>());
    }
    return slugs;
}

// TOML goes through table replacement, with the servers ordered by slug in a std::map. JSONC with
// existing text is spliced. Plain JSON, and JSONC from a blank file, is the whole root dumped
// pretty with a trailing newline.
std::expected<std::string, std::string> render(const ClientConfig& config, const ConfigRead& read,
                                               const Json& list) {
    switch (config.format) {
        case ConfigFormat::Toml: {
            std::map<std::string, Json> servers;
            for (const auto& [slug, entry] : list.items()) servers.emplace(slug, entry);
            return tool_config::codex::replace_server_tables(read.text, config.mcp_key, servers);
        }
        case ConfigFormat::Jsonc:
            if (!is_blank(read.text)) return replace_jsonc_root_value(read.text, config.mcp_key, list);
            break;
        case ConfigFormat::Json:
            break;
    }
    return common::json::dump_pretty(read.root) + "\n";
}

// ---- Self-test --------------------------------------------------------------

constexpr std::array<std::string_view, 8> kSmokeClients{"claude-desktop", "claude-code", "cursor", "windsurf",
                                                        "cline",          "vscode",      "zed",    "codex-cli"};
// This comment sits in the JSONC fixture; verified looks for it to show that the splice kept the
// file's comments.
constexpr std::string_view kSmokeComment = "Halvix smoke preserves this comment";

// Each fixture holds "preserved" and two old entries, "replace" and "remove". The JSONC form also
// carries a comment and a trailing comma.
std::string fixture(const ClientConfig& config) {
    const std::string& key = config.mcp_key;
    const std::string list = R"({"replace": {"command": "old", "args": []}, "remove": {"command": "old", "args": []}})";
    switch (config.format) {
        case ConfigFormat::Json:
            return "{\n  \"preserved\": true,\n  \"" + key + "\": " + list + "\n}\n";
        case ConfigFormat::Jsonc:
            return "{\n  // " + std::string(kSmokeComment) + "\n  \"preserved\": true,\n  \"" + key + "\": " + list +
                   ",\n}\n";
        case ConfigFormat::Toml:
            return "preserved = true\n\n[" + key + ".replace]\ncommand = \"old\"\nargs = []\n\n[" + key +
                   ".remove]\ncommand = \"old\"\nargs = []\n";
    }
    return {};
}

std::expected<void, std::string> write_fixture(const ClientConfig& config) {
    std::error_code error;
    fs::create_directories(config.path.parent_path(), error);
    if (error) return std::unexpected(backup::write_error(error));
    auto file = backup::open_private(config.path);
    HALVIX_TRY(file);
    if (auto written = file->write_all(fixture(config)); !written) {
        return std::unexpected(backup::write_error(written.error().code));
    }
    if (auto closed = file->close(); !closed) return std::unexpected(backup::write_error(closed.error().code));
    return {};
}

// Adds "add", overwrites "replace" and removes "remove", so a correct write counts exactly one of
// each.
Json smoke_request(std::string_view client) {
    Json entries = Json::object();
    entries["add"] = {{"type", "http"}, {"url", "http://127.0.0.1:33420/mcp"}};
    entries["replace"] = {{"command", "halvix"}, {"args", Json::array({"--mcp-proxy"})}};
    Json request = Json::object();
    request["clientId"] = std::string(client);
    request["entries"] = std::move(entries);
    request["removeSlugs"] = Json::array({"remove"});
    return request;
}

// Reads the file back: it must exist, "preserved" must still be true, the list must hold "add" and
// "replace" but not "remove", and for JSONC the marker comment must remain.
bool verified(const ClientConfig& config, const ConfigRead& read) {
    if (!read.existed) return false;
    const auto preserved = read.root.find("preserved");
    if (preserved == read.root.end() || *preserved != Json(true)) return false;
    const auto list = read.root.find(config.mcp_key);
    const Json servers = list != read.root.end() && list->is_object() ? *list : Json::object();
    if (!servers.contains("add") || !servers.contains("replace") || servers.contains("remove")) return false;
    if (config.format == ConfigFormat::Jsonc && read.text.find(kSmokeComment) == std::string::npos) return false;
    return true;
}

// Processes the clients in table order and stops at the first failure. The report therefore lists
// only clients that passed every step.
std::expected<Json, std::string> run_in(const fs::path& home) {
    Json clients = Json::array();
    for (const std::string_view client : kSmokeClients) {
        auto config = resolve_with_roots(client, home);
        HALVIX_TRY(config);
        HALVIX_TRY(write_fixture(*config));

        auto result = write_mcp_config(*config, smoke_request(client));
        HALVIX_TRY(result);
        // A backup is expected because the fixture existed before the write.
        if (!result->backup || result->added != 1 || result->replaced != 1 || result->removed != 1) {
            return std::unexpected(std::string(client) + " の更新件数が不正です");
        }

        auto again = resolve_with_roots(client, home);
        HALVIX_TRY(again);
        auto read = read_config(*again);
        HALVIX_TRY(read);
        if (!verified(*again, *read)) return std::unexpected(std::string(client) + " の設定検証に失敗しました");
        clients.push_back(std::string(client));
    }
    Json report = Json::object();
    report["isolated"] = true;
    report["verifiedCount"] = clients.size();
    report["verifiedClients"] = std::move(clients);
    return report;
}

// The file's text read as one object, by the client's format.
std::expected<Json, std::string> parse_root(const ClientConfig& config, const std::string& text) {
    const std::string path = display(config.path);
    Json value;
    switch (config.format) {
        case ConfigFormat::Json: {
            auto parsed = common::json::parse(text);
            if (!parsed) return std::unexpected("設定ファイル (" + path + ") のJSON解析に失敗しました: " + parsed.error());
            value = std::move(*parsed);
            break;
        }
        case ConfigFormat::Jsonc: {
            // Comments and trailing commas are blanked first, so the standard JSON reader can
            // parse the rest.
            auto parsed = common::json::parse(sanitize_jsonc(text));
            if (!parsed) {
                return std::unexpected("設定ファイル (" + path + ") のJSONC解析に失敗しました: " + parsed.error());
            }
            value = std::move(*parsed);
            break;
        }
        case ConfigFormat::Toml: {
            auto parsed = toml::decode(text);
            if (!parsed) return std::unexpected("設定ファイル (" + path + ") のTOML解析に失敗しました: " + parsed.error());
            // TOML is converted to Json so that all three formats are merged and checked the same
            // way.
            value = tool_config::codex::table_like_to_json(*parsed);
            break;
        }
    }
    // A root that is an array or a scalar is refused for every format.
    if (!value.is_object()) {
        return std::unexpected("設定ファイル (" + path + ") のトップレベルがオブジェクトではありません");
    }
    return value;
}

}  // namespace

std::expected<ClientConfig, std::string> resolve_with_roots(std::string_view client_id, const fs::path& home) {
    for (const ClientRow& row : kClients) {
        if (row.id == client_id) {
            return ClientConfig{home / relative_file(row.id), std::string(row.mcp_key), row.format};
        }
    }
    return std::unexpected(std::string(kUnsupportedClient));
}

std::expected<ConfigRead, std::string> read_config(const ClientConfig& config) {
    ConfigRead read;
    auto content = tool_config::read_file(config.path);
    if (!content) {
        // A missing file is not an error: existed stays false, the text stays empty and the root
        // stays default.
        if (content.error() == std::errc::no_such_file_or_directory) return read;
        return std::unexpected(content.error().message());
    }
    if (!common::utf8::is_valid(*content)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence).message());
    }
    read.existed = true;
    read.text = std::move(*content);
    // Blank text gives existed true with an unparsed root; write_mcp_config then builds the root
    // from the list alone.
    if (is_blank(read.text)) return read;

    auto value = parse_root(config, read.text);
    HALVIX_TRY(value);
    read.root = std::move(*value);
    return read;
}

std::string sanitize_jsonc(std::string_view text) {
    // replace_jsonc_root_value uses positions found in this text to cut the original text, so both
    // blanking steps must keep every byte offset unchanged.
    return common::jsonc::blank_trailing_commas(common::jsonc::blank_comments(text));
}

std::expected<std::string, std::string> replace_jsonc_root_value(std::string_view old_text, std::string_view key,
                                                                 const Json& list) {
    const std::string clean = sanitize_jsonc(old_text);
    const std::string rendered = common::json::dump_pretty(list);
    // Scanning the cleaned text keeps braces inside comments from counting.
    const auto root = scan_root(clean, key);
    if (!root) return std::unexpected(std::string("JSONC root objectが不正です"));

    if (root->key_end) {
        const std::size_t colon = clean.find(':', *root->key_end);
        if (colon == std::string::npos) return std::unexpected(std::string("JSONC propertyが不正です"));
        if (colon + 1 >= clean.size()) return std::unexpected(std::string("JSONC valueがありません"));
        const std::size_t open = skip_white_space(clean, colon + 1);
        // An array is also accepted as the value's opening, even though the error text asks for an
        // object.
        if (open >= clean.size() || (clean[open] != '{' && clean[open] != '[')) {
            return std::unexpected(std::string("JSONC MCP propertyはobjectである必要があります"));
        }
        int depth = 0;
        bool in_string = false;
        std::optional<std::size_t> close;
        // A separate matcher that skips strings and escapes finds the brace or bracket that closes
        // the old value.
        for (std::size_t i = open; i < clean.size() && !close; ++i) {
            const char c = clean[i];
            if (in_string) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) close = i;
            }
        }
        if (!close) return std::unexpected(std::string("JSONC valueが閉じられていません"));
        std::string out;
        out.reserve(old_text.size() + rendered.size());
        // Cuts the original text at the positions found in the cleaned text, so comments outside
        // the old value are kept and comments inside it are lost.
        out.append(old_text.substr(0, open));
        out.append(rendered);
        out.append(old_text.substr(*close + 1));
        return out;
    }

    // The key is absent, so a new member is inserted just before the root's closing brace.
    if (!root->close) return std::unexpected(std::string("JSONC root objectが不正です"));
    const std::size_t close = *root->close;
    // The body is judged without its comments: a body holding only comments is
    // empty, and one ending in a trailing comma needs no second one.
    const std::string uncommented = common::jsonc::blank_comments(old_text);
    const std::string_view body =
        common::utf8::trim(std::string_view(uncommented).substr(root->open + 1, close - root->open - 1));
    // For example, a body of "\"a\": 1" gets ",\n", while an empty body or one ending in "," gets
    // just "\n".
    const char* separator = body.empty() || body.back() == ',' ? "\n" : ",\n";
    std::string out;
    out.reserve(old_text.size() + rendered.size() * 2 + key.size() + 16);
    out.append(old_text.substr(0, close));
    out.append(separator);
    out.append("  ");
    // The key is dumped as a JSON string, so any quotes or control bytes in it are escaped.
    out.append(common::json::dump_compact(Json(std::string(key))));
    out.append(": ");
    out.append(indent_nested(rendered));
    out.append("\n");
    out.append(old_text.substr(close));
    return out;
}

std::expected<WriteResult, std::string> write_mcp_config(const ClientConfig& config, const Json& request) {
    HALVIX_TRY(check_request(request));
    const Json& entries = request["entries"];
    const std::vector<std::string> removals = remove_slugs(request);

    auto read = read_config(config);
    HALVIX_TRY(read);

    const auto current = read->root.find(config.mcp_key);
    Json list = current != read->root.end() && current->is_object() ? *current : Json::object();

    WriteResult result;
    // Removals happen before replacements are counted. A slug that is both removed and sent as an
    // entry therefore counts as removed and as added.
    for (const std::string& slug : removals) result.removed += list.erase(slug);
    for (const auto& [slug, entry] : entries.items()) {
        if (list.contains(slug)) ++result.replaced;
    }
    // For example, two entries of which one already existed give replaced 1 and added 1.
    result.added = entries.size() - result.replaced;
    for (const auto& [slug, entry] : entries.items()) {
        list[slug] = entry;
        // Codex has no "type" key in its server tables (it tells an HTTP entry by its "url")
        // and warns about the unknown key on every start.
        if (config.format == ConfigFormat::Toml) list[slug].erase("type");
    }
    // The root is updated for every format; the TOML render, however, reads the list directly.
    read->root[config.mcp_key] = list;

    if (const fs::path folder = config.path.parent_path(); !folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return std::unexpected(backup::write_error(error));
    }
    // Only a file that existed is backed up, and its backup path is reported.
    if (read->existed) {
        auto copy = backup::backup(config.path);
        HALVIX_TRY(copy);
        result.backup = display(*copy);
    }

    auto text = render(config, *read, list);
    HALVIX_TRY(text);
    // What is written must read back, with every entry in the list; otherwise nothing is written.
    auto reread = parse_root(config, *text);
    HALVIX_TRY(reread);
    // Only the entries' presence is checked; slugs that were meant to be removed are not checked
    // again.
    const auto written_list = reread->find(config.mcp_key);
    for (const auto& [slug, entry] : entries.items()) {
        if (written_list == reread->end() || !written_list->is_object() || !written_list->contains(slug)) {
            return std::unexpected("設定ファイル (" + display(config.path) + ") の書き込み内容を検証できませんでした");
        }
    }
    HALVIX_TRY(backup::atomic_write(config.path, *text));

    result.path = display(config.path);
    return result;
}

std::expected<Json, std::string> run_config_smoke() {
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error) return std::unexpected(backup::write_error(error));
    // A random name keeps separate runs apart, and the separate home keeps the user's real files
    // untouched.
    const fs::path folder = temp / ("halvix-ai-client-smoke-" + platform::crypto::random_hex(16));
    fs::create_directories(folder / "home", error);
    if (error) return std::unexpected(backup::write_error(error));

    std::expected<Json, std::string> result;
    // An exception from any client's run becomes error text, so the folder is still removed below.
    try {
        result = run_in(folder / "home");
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }

    // The folder is always removed. A removal error is reported only when the run itself
    // succeeded, so a run error always takes precedence.
    fs::remove_all(folder, error);
    if (result && error) return std::unexpected(backup::write_error(error));
    return result;
}

}  // namespace halvix::application::tool_config::ai_client
