/*
 * Treats Codex's TOML configuration as a ConfigDoc whose keys are dotted paths through tables.
 * Items are converted to and from JSON so the ownership layer compares values in one form. get
 * walks the segments. set checks the path and converts the value before changing anything, and
 * restores a saved copy if a later step fails. remove prunes tables it leaves empty, and render
 * returns the document text with untouched parts as they were written. desired_values builds
 * entries from the allowed keys and refuses values Codex would not load. replace_server_tables
 * separately rewrites one table of MCP server tables from a JSON map.
 */
#include "application/tool_config/codex.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/core.h>

#include "common/try.hpp"

namespace halvix::application::tool_config::codex {

using common::json::Json;
namespace toml = platform::toml;

namespace {

// Any desired key under this prefix means an HTTP exporter is being written; both clear_conflicts
// and check_codex_accepts test for it.
constexpr std::string_view kExporterPrefix = "otel.exporter.otlp-http.";
// The only keys desired_values takes from the policy.
constexpr std::array<std::string_view, 5> kAllowedKeys = {kEnvironment, kLogUserPrompt, kOtlpHttpEndpoint,
                                                          kOtlpHttpProtocol, kOtlpHttpHeaders};
// Exporter tables of earlier set-ups whose otlp-http endpoint may still name the
// legacy local collector.
constexpr std::array<std::string_view, 2> kLegacyExporters = {"otel.trace_exporter", "otel.metrics_exporter"};

// Reported when an existing segment of a dotted key holds something other than a table.
std::string not_a_table(std::string_view key) { return fmt::format("{} の途中に表ではない値があります", key); }

// The JSON form of an item as `get` reads it.
Json item_to_json(const toml::ItemView& item) {
    // A value converts through value_to_json, a table becomes a JSON object, and an array of
    // tables becomes an array of objects; a view that cannot be read gives null or an empty
    // object.
    switch (item.kind()) {
        case toml::ItemKind::Value: {
            auto value = item.value();
            return value ? value_to_json(*value) : Json(nullptr);
        }
        case toml::ItemKind::Table: {
            auto table = item.as_table();
            return table ? table_like_to_json(*table) : Json::object();
        }
        case toml::ItemKind::ArrayOfTables: {
            Json out = Json::array();
            // Elements that cannot be viewed as tables are skipped, so the array can be shorter
            // than array_size.
            for (std::size_t i = 0; i < item.array_size(); ++i) {
                if (auto element = item.array_element(i)) out.push_back(table_like_to_json(*element));
            }
            return out;
        }
    }
    return Json(nullptr);
}

// The table reached through the first `count` segments, or none when one of them
// is absent or not a table (standard or inline).
std::optional<toml::TableView> walk(toml::TableView table, const std::vector<std::string>& segments,
                                    std::size_t count) {
    // For "otel.exporter.otlp-http.endpoint", get passes count 3 to reach the otlp-http table and
    // then looks up "endpoint" there.
    for (std::size_t i = 0; i < count; ++i) {
        auto item = table.get(segments[i]);
        if (!item) return std::nullopt;
        auto next = item->as_table();
        if (!next) return std::nullopt;
        table = *next;
    }
    return table;
}

toml::Table implicit_table() {
    // Used wherever a parent table has to be created on the way to a deeper key.
    toml::Table table;
    table.set_implicit(true);
    return table;
}

}  // namespace

// ---- Conversions ------------------------------------------------------------

std::expected<toml::Value, std::string> json_to_toml(const Json& value) {
    switch (value.type()) {
        // TOML has no null, so a null value is refused rather than dropped.
        case Json::value_t::null: return std::unexpected(std::string(kNullInToml));
        case Json::value_t::boolean: return toml::Value(value.get<bool>());
        case Json::value_t::number_integer: return toml::Value(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            auto number = value.get<std::uint64_t>();
            // An unsigned value above the int64 maximum, e.g. 18446744073709551615, becomes a
            // floating value and loses exactness.
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return toml::Value(static_cast<std::int64_t>(number));
            }
            return toml::Value(static_cast<double>(number));
        }
        case Json::value_t::number_float: return toml::Value(value.get<double>());
        case Json::value_t::string: return toml::Value(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            toml::Value::Array elements;
            elements.reserve(value.size());
            for (const auto& element : value) {
                auto converted = json_to_toml(element);
                HALVIX_TRY(converted);
                elements.push_back(std::move(*converted));
            }
            return toml::Value(std::move(elements));
        }
        case Json::value_t::object: {
            // JSON objects become inline tables, so nested values are written inline under the
            // key.
            toml::InlineTable table;
            for (const auto& [key, member] : value.items()) {
                auto converted = json_to_toml(member);
                HALVIX_TRY(converted);
                table.insert(key, std::move(*converted));
            }
            return toml::Value(std::move(table));
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    // Binary and discarded JSON values fall through to this refusal.
    return std::unexpected(std::string("TOML に書けない値です"));
}

Json value_to_json(const toml::Value& value) {
    switch (value.kind()) {
        case toml::ValueKind::String: return Json(*value.as_string());
        case toml::ValueKind::Integer: return Json(*value.as_integer());
        case toml::ValueKind::Float: {
            double number = *value.as_float();
            // NaN and infinities have no JSON form and read as null.
            return std::isfinite(number) ? Json(number) : Json(nullptr);
        }
        case toml::ValueKind::Boolean: return Json(*value.as_boolean());
        // A date-time reads as its TOML text.
        case toml::ValueKind::DateTime: return Json(toml::to_string(*value.as_datetime()));
        case toml::ValueKind::Array: {
            Json out = Json::array();
            for (const auto& element : *value.as_array()) out.push_back(value_to_json(element));
            return out;
        }
        case toml::ValueKind::InlineTable: return table_like_to_json(*value.as_inline_table());
    }
    return Json(nullptr);
}

Json table_like_to_json(const toml::TableView& table) {
    Json out = Json::object();
    for (const auto& key : table.keys()) {
        if (auto item = table.get(key)) out[key] = item_to_json(*item);
    }
    return out;
}

Json table_like_to_json(const toml::InlineTable& table) {
    Json out = Json::object();
    for (const auto& entry : table) out[entry.key] = value_to_json(entry.value);
    return out;
}

// ---- CodexConfig ------------------------------------------------------------

std::expected<CodexConfig, std::string> CodexConfig::parse(std::string_view text) {
    // A parse failure returns the parser's own text.
    auto document = toml::Document::parse(text);
    HALVIX_TRY(document);
    return CodexConfig(std::move(*document));
}

std::optional<Json> CodexConfig::get(std::string_view key) const {
    const auto segments = split_dotted_key(key);
    // Walks every segment but the last; a missing or non-table parent means the key is absent.
    auto table = walk(doc_.root(), segments, segments.size() - 1);
    if (!table) return std::nullopt;
    auto item = table->get(segments.back());
    if (!item) return std::nullopt;
    return item_to_json(*item);
}

std::expected<void, std::string> CodexConfig::set(std::string_view key, const Json& value) {
    const auto segments = split_dotted_key(key);
    const std::size_t parents = segments.size() - 1;
    // Check the way and the value before anything changes, so that a refusal
    // leaves the document as it was.
    {
        // The check stops at the first missing segment, since set creates the rest. It fails only
        // on an existing non-table: with "otel = 1", setting "otel.environment" is refused before
        // anything changes.
        toml::TableView table = doc_.root();
        for (std::size_t i = 0; i < parents; ++i) {
            auto item = table.get(segments[i]);
            if (!item) break;
            auto next = item->as_table();
            if (!next) return std::unexpected(not_a_table(key));
            table = *next;
        }
    }
    auto converted = json_to_toml(value);
    HALVIX_TRY(converted);

    // Creating parents changes the document before the final insert, so this copy is put back on
    // any later failure.
    toml::Document before = doc_;
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        doc_ = std::move(before);
        return std::unexpected(std::move(error));
    };
    toml::TableRef table = doc_.root();
    for (std::size_t i = 0; i < parents; ++i) {
        if (!table.contains(segments[i])) {
            // Inside an inline table a missing parent must be inline too, because TOML does not
            // allow standard tables inside inline ones.
            auto inserted = table.is_inline() ? table.insert(segments[i], toml::Value(toml::InlineTable{}))
                                              : table.insert(segments[i], implicit_table());
            if (!inserted) return fail(inserted.error());
        }
        auto item = table.get_mut(segments[i]);
        auto next = item ? item->as_table_mut() : std::nullopt;
        if (!next) return fail(not_a_table(key));
        table = *next;
    }
    // A value replaced in place keeps its spacing and the comment after it.
    if (auto old = table.get(segments.back()); old && old->kind() == toml::ItemKind::Value) {
        converted->set_decor(old->decor());
    }
    // Inserting under an existing name replaces its value.
    auto inserted = table.insert(segments.back(), toml::Item(std::move(*converted)));
    if (!inserted) return fail(inserted.error());
    return {};
}

bool CodexConfig::remove(std::string_view key) {
    const auto segments = split_dotted_key(key);
    // chain[i] is the table reached through the first i segments.
    std::vector<toml::TableRef> chain{doc_.root()};
    // A missing or non-table parent means there is nothing to remove.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto item = chain.back().get_mut(segments[i]);
        if (!item) return false;
        auto next = item->as_table_mut();
        if (!next) return false;
        chain.push_back(*next);
    }
    auto removed = chain.back().remove(segments.back());
    // An error and a false result both count as nothing removed, and no pruning happens.
    if (!removed || !*removed) return false;
    // Tables left empty go, innermost first. A table that existed only through
    // the removed text (dotted keys, a header below it) has gone already.
    for (std::size_t i = chain.size() - 1; i > 0; --i) {
        if (chain[i].valid() && !chain[i].empty()) break;
        (void)chain[i - 1].remove(segments[i - 1]);
    }
    return true;
}

std::vector<std::pair<std::string, Json>> CodexConfig::endpoints() const {
    std::vector<std::pair<std::string, Json>> found;
    // Reports the HTTP and gRPC exporter endpoints in that order when present.
    for (std::string_view key : {kOtlpHttpEndpoint, kOtlpGrpcEndpoint}) {
        if (auto value = get(key)) found.emplace_back(std::string(key), std::move(*value));
    }
    if (auto otel = doc_.root().get("otel")) {
        if (auto table = otel->as_table()) {
            // An "otel.exporter" that is not a table is also reported, under that key, in its JSON
            // form.
            if (auto exporter = table->get("exporter"); exporter && !exporter->as_table()) {
                found.emplace_back("otel.exporter", item_to_json(*exporter));
            }
        }
    }
    return found;
}

void CodexConfig::clear_conflicts(const DesiredEntries& desired) {
    bool wants_http = false;
    // True when any desired key lies under the otlp-http exporter prefix.
    for (const auto& [key, value] : desired) wants_http = wants_http || key.starts_with(kExporterPrefix);
    if (wants_http) {
        auto otel = doc_.root().get_mut("otel");
        auto otel_table = otel ? otel->as_table_mut() : std::nullopt;
        if (otel_table && otel_table->contains("exporter")) {
            auto exporter = otel_table->get_mut("exporter");
            if (auto exporter_table = exporter->as_table_mut()) {
                // Every exporter entry except otlp-http is removed, so only the HTTP exporter
                // remains beside the desired values.
                for (const auto& name : exporter_table->keys()) {
                    if (name != "otlp-http") (void)exporter_table->remove(name);
                }
            } else {
                (void)otel_table->remove("exporter");
            }
        }
    }
    // An endpoint is removed only when it is a string naming the legacy local collector. remove
    // then prunes the exporter tables this empties.
    for (std::string_view exporter : kLegacyExporters) {
        std::string key = fmt::format("{}.otlp-http.endpoint", exporter);
        auto value = get(key);
        if (value && value->is_string() && ownership::is_legacy_local_endpoint(value->get_ref<const std::string&>())) {
            remove(key);
        }
    }
}

std::expected<std::string, std::string> CodexConfig::render() const { return doc_.text(); }

// ---- Desired entries ----------------------------------------------------------

namespace {

std::string codex_refuses(std::string_view key, const Json* value) {
    // A null value pointer means the key was missing from the entries.
    if (value == nullptr) return fmt::format("Codex が読めない設定になるため、書き込みませんでした（{} がありません）", key);
    return fmt::format("Codex が読めない設定になるため、書き込みませんでした（{} = {}）", key,
                       common::json::dump_compact(*value));
}

// Codex refuses its whole configuration over one value it cannot load: an exporter table
// without a protocol it knows, or a value of the wrong type. What it would refuse is not
// written at all.
std::expected<void, std::string> check_codex_accepts(const DesiredEntries& entries) {
    const auto find = [&](std::string_view key) -> const Json* {
        const auto it = entries.find(std::string(key));
        return it == entries.end() ? nullptr : &it->second;
    };
    // The environment value, when present, must be a string.
    if (const Json* value = find(kEnvironment); value != nullptr && !value->is_string()) {
        return std::unexpected(codex_refuses(kEnvironment, value));
    }
    // The prompt-logging value, when present, must be a boolean.
    if (const Json* value = find(kLogUserPrompt); value != nullptr && !value->is_boolean()) {
        return std::unexpected(codex_refuses(kLogUserPrompt, value));
    }
    bool exporter_written = false;
    for (const auto& [key, value] : entries) exporter_written = exporter_written || key.starts_with(kExporterPrefix);
    if (exporter_written) {
        // Once any exporter key is written, the protocol must be present and be "binary" or
        // "json". Entries holding only an endpoint and headers are refused, with the protocol
        // named as missing.
        const Json* protocol = find(kOtlpHttpProtocol);
        if (protocol == nullptr || !protocol->is_string() ||
            (protocol->get_ref<const std::string&>() != "binary" && protocol->get_ref<const std::string&>() != "json")) {
            return std::unexpected(codex_refuses(kOtlpHttpProtocol, protocol));
        }
    }
    return {};
}

}  // namespace

std::expected<DesiredConfig, std::string> desired_values(const std::map<std::string, Json>& values,
                                                         std::string_view token) {
    // The shared builder gets the allowed keys, the endpoint key and the headers key along with
    // the token. Its error is returned unchanged, and a success is then checked against what Codex
    // accepts.
    auto desired = desired_from_allowed_keys(values, kAllowedKeys, kOtlpHttpEndpoint, kOtlpHttpHeaders, token);
    if (!desired) return desired;
    HALVIX_TRY(check_codex_accepts(desired->entries));
    return desired;
}

// ---- MCP server tables --------------------------------------------------------

std::expected<std::string, std::string> replace_server_tables(std::string_view text, std::string_view root_key,
                                                              const std::map<std::string, Json>& servers) {
    auto document = toml::Document::parse(text);
    // This parse is separate from CodexConfig, and its error text carries a prefix of its own.
    if (!document) return std::unexpected(fmt::format("TOMLの解析に失敗しました: {}", document.error()));
    toml::TableRef root = document->root();
    // The table under `root_key`, made (as an implicit table) when there is none or
    // something else stands there.
    auto server_list = [&]() -> std::expected<toml::TableRef, std::string> {
        // An inline table or plain value standing at root_key is replaced by a new table, so its
        // contents are lost.
        if (auto existing = root.get(root_key); !existing || existing->kind() != toml::ItemKind::Table) {
            auto inserted = root.insert(root_key, implicit_table());
            HALVIX_TRY(inserted);
        }
        auto list_item = root.get_mut(root_key);
        auto list = list_item ? list_item->as_table_mut() : std::nullopt;
        if (!list) return std::unexpected(std::string("the server list could not be created"));
        return *list;
    };

    auto list = server_list();
    HALVIX_TRY(list);
    // Servers absent from the map are removed, so the table ends up holding only the map's names.
    for (const auto& name : list->keys()) {
        if (servers.contains(name)) continue;
        auto removed = list->remove(name);
        HALVIX_TRY(removed);
    }
    // A list that existed only through the servers just removed (their headers or
    // dotted keys) has gone with them.
    if (!list->valid()) {
        list = server_list();
        HALVIX_TRY(list);
    }
    for (const auto& [name, server] : servers) {
        auto old = list->get(name);
        // A server whose JSON form equals the map's value strictly is left as written.
        if (old && common::json::strict_equal(item_to_json(*old), server)) continue;
        // A non-object entry fails the whole call, and no text is returned even though earlier
        // servers were already changed in the local document.
        if (!server.is_object()) return std::unexpected(fmt::format("MCP entryが不正です: {}", name));
        toml::Table table;
        for (const auto& [member, value] : server.items()) {
            // Null members are left out, since TOML cannot hold them.
            if (value.is_null()) continue;
            auto converted = json_to_toml(value);
            HALVIX_TRY(converted);
            table.insert(member, toml::Item(std::move(*converted)));
        }
        // A rewritten table stays where it was, with the comment above its header.
        if (old && old->kind() == toml::ItemKind::Table) {
            if (auto view = old->as_table()) {
                table.set_position(view->position());
                table.set_decor(view->decor());
            }
        }
        // Inserting under an existing name replaces that server's table.
        auto inserted = list->insert(name, toml::Item(std::move(table)));
        HALVIX_TRY(inserted);
    }
    return document->text();
}

}  // namespace halvix::application::tool_config::codex
