#include "application/tool_config/codex.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/core.h>

namespace halvix::application::tool_config::codex {

using common::json::Json;
namespace toml = platform::toml;

namespace {

constexpr std::string_view kHttpEndpoint = "otel.exporter.otlp-http.endpoint";
constexpr std::string_view kGrpcEndpoint = "otel.exporter.otlp-grpc.endpoint";
constexpr std::string_view kHttpHeaders = "otel.exporter.otlp-http.headers";
constexpr std::string_view kHttpPrefix = "otel.exporter.otlp-http.";
constexpr std::array<std::string_view, 5> kAllowedKeys = {"otel.environment", "otel.log_user_prompt", kHttpEndpoint,
                                                          "otel.exporter.otlp-http.protocol", kHttpHeaders};

std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> segments;
    while (true) {
        auto dot = key.find('.');
        segments.emplace_back(key.substr(0, dot));
        if (dot == std::string_view::npos) break;
        key.remove_prefix(dot + 1);
    }
    return segments;
}

// The table reached through the first `count` segments, each a table (standard
// or inline); none when one is absent or something else.
std::optional<toml::TableView> walk(toml::TableView table, const std::vector<std::string>& segments,
                                    std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto item = table.get(segments[i]);
        if (!item) return std::nullopt;
        auto next = item->as_table();
        if (!next) return std::nullopt;
        table = *next;
    }
    return table;
}

std::optional<toml::TableRef> walk_mut(toml::TableRef table, const std::vector<std::string>& segments,
                                       std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto item = table.get_mut(segments[i]);
        if (!item) return std::nullopt;
        auto next = item->as_table_mut();
        if (!next) return std::nullopt;
        table = *next;
    }
    return table;
}

Json item_to_json(const toml::ItemView& item) {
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
            for (std::size_t i = 0; i < item.array_size(); ++i) {
                if (auto element = item.array_element(i)) out.push_back(table_like_to_json(*element));
            }
            return out;
        }
    }
    return Json(nullptr);
}

bool is_table(const toml::ItemView& item) { return item.as_table().has_value(); }

}  // namespace

// ---- Conversions ------------------------------------------------------------------

std::expected<toml::Value, std::string> json_to_toml(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return std::unexpected(std::string(kNullInToml));
        case Json::value_t::boolean: return toml::Value(value.get<bool>());
        case Json::value_t::number_integer: return toml::Value(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return toml::Value(static_cast<std::int64_t>(number));
            }
            return toml::Value(static_cast<double>(number));
        }
        case Json::value_t::number_float: return toml::Value(value.get<double>());
        case Json::value_t::string: return toml::Value(value.get<std::string>());
        case Json::value_t::array: {
            toml::Value::Array elements;
            for (const auto& element : value) {
                auto converted = json_to_toml(element);
                if (!converted) return std::unexpected(converted.error());
                elements.push_back(std::move(*converted));
            }
            return toml::Value(std::move(elements));
        }
        case Json::value_t::object: {
            toml::InlineTable table;
            for (const auto& [key, member] : value.items()) {
                auto converted = json_to_toml(member);
                if (!converted) return std::unexpected(converted.error());
                table.insert(key, std::move(*converted));
            }
            return toml::Value(std::move(table));
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    return std::unexpected(std::string(kNullInToml));
}

Json value_to_json(const toml::Value& value) {
    switch (value.kind()) {
        case toml::ValueKind::String: return Json(*value.as_string());
        case toml::ValueKind::Integer: return Json(*value.as_integer());
        case toml::ValueKind::Float: {
            const double number = *value.as_float();
            return std::isfinite(number) ? Json(number) : Json(nullptr);
        }
        case toml::ValueKind::Boolean: return Json(*value.as_boolean());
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

// ---- The document ------------------------------------------------------------------

std::expected<CodexConfig, std::string> CodexConfig::parse(std::string_view text) {
    auto doc = toml::Document::parse(text);
    if (!doc) return std::unexpected(doc.error());
    return CodexConfig(std::move(*doc));
}

std::optional<Json> CodexConfig::get(std::string_view key) const {
    const auto segments = split_key(key);
    auto table = walk(doc_.root(), segments, segments.size() - 1);
    if (!table) return std::nullopt;
    auto item = table->get(segments.back());
    if (!item) return std::nullopt;
    return item_to_json(*item);
}

std::expected<void, std::string> CodexConfig::set(std::string_view key, const Json& value) {
    const auto segments = split_key(key);
    const std::size_t parents = segments.size() - 1;

    // Check the way first so that a refused call leaves the document as it was.
    {
        toml::TableView table = doc_.root();
        for (std::size_t i = 0; i < parents; ++i) {
            auto item = table.get(segments[i]);
            if (!item) break;  // the rest of the way is new
            auto next = item->as_table();
            if (!next) return std::unexpected(fmt::format("{} の途中に表ではない値があります", key));
            table = *next;
        }
    }
    auto converted = json_to_toml(value);
    if (!converted) return std::unexpected(converted.error());

    toml::TableRef table = doc_.root();
    for (std::size_t i = 0; i < parents; ++i) {
        if (!table.contains(segments[i])) {
            std::expected<void, std::string> inserted;
            if (table.is_inline()) {
                inserted = table.insert(segments[i], toml::Value(toml::InlineTable()));
            } else {
                toml::Table fresh;
                fresh.set_implicit(true);
                inserted = table.insert(segments[i], std::move(fresh));
            }
            if (!inserted) return std::unexpected(inserted.error());
        }
        auto item = table.get_mut(segments[i]);
        auto next = item ? item->as_table_mut() : std::nullopt;
        if (!next) return std::unexpected(fmt::format("{} の途中に表ではない値があります", key));
        table = *next;
    }

    if (auto old = table.get(segments.back()); old && old->kind() == toml::ItemKind::Value) {
        converted->set_decor(old->decor());
    }
    if (auto inserted = table.insert(segments.back(), std::move(*converted)); !inserted) {
        return std::unexpected(inserted.error());
    }
    return {};
}

bool CodexConfig::remove(std::string_view key) {
    const auto segments = split_key(key);
    auto table = walk_mut(doc_.root(), segments, segments.size() - 1);
    if (!table) return false;
    auto removed = table->remove(segments.back());
    if (!removed || !*removed) return false;

    // Tables left empty go, innermost first.
    for (std::size_t depth = segments.size() - 1; depth > 0; --depth) {
        auto emptied = walk(doc_.root(), segments, depth);
        if (!emptied || !emptied->empty()) break;
        auto parent = walk_mut(doc_.root(), segments, depth - 1);
        if (!parent) break;
        auto gone = parent->remove(segments[depth - 1]);
        if (!gone || !*gone) break;
    }
    return true;
}

std::vector<std::pair<std::string, Json>> CodexConfig::endpoints() const {
    std::vector<std::pair<std::string, Json>> found;
    for (std::string_view key : {kHttpEndpoint, kGrpcEndpoint}) {
        if (auto value = get(key)) found.emplace_back(std::string(key), std::move(*value));
    }
    if (auto otel = doc_.root().get("otel")) {
        if (auto otel_table = otel->as_table()) {
            if (auto exporter = otel_table->get("exporter"); exporter && !is_table(*exporter)) {
                found.emplace_back("otel.exporter", item_to_json(*exporter));
            }
        }
    }
    return found;
}

void CodexConfig::clear_conflicts(const DesiredEntries& desired) {
    const bool writes_http = std::any_of(desired.begin(), desired.end(),
                                         [](const auto& entry) { return entry.first.starts_with(kHttpPrefix); });
    if (writes_http) {
        auto otel_item = doc_.root().get_mut("otel");
        auto otel = otel_item ? otel_item->as_table_mut() : std::nullopt;
        if (otel) {
            if (auto exporter_item = otel->get_mut("exporter")) {
                if (auto exporter = exporter_item->as_table_mut()) {
                    for (const auto& name : exporter->keys()) {
                        if (name != "otlp-http") (void)exporter->remove(name);
                    }
                } else {
                    (void)otel->remove("exporter");
                }
            }
        }
    }
    for (std::string_view name : {"otel.trace_exporter", "otel.metrics_exporter"}) {
        const std::string key = std::string(name) + ".otlp-http.endpoint";
        auto value = get(key);
        if (value && value->is_string() && ownership::is_legacy_local_endpoint(value->get_ref<const std::string&>())) {
            remove(key);
        }
    }
}

std::expected<std::string, std::string> CodexConfig::render() const { return doc_.render(); }

// ---- Desired values -----------------------------------------------------------------

std::expected<DesiredConfig, std::string> desired_values(const std::map<std::string, Json>& values,
                                                         std::string_view token) {
    DesiredConfig desired;
    for (const auto& [key, value] : values) {
        if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) {
            desired.ignored_keys.push_back(key);
        } else {
            desired.entries[key] = value;
        }
    }
    if (auto endpoint = desired.entries.find(std::string(kHttpEndpoint)); endpoint != desired.entries.end()) {
        if (!endpoint->second.is_string() ||
            !is_allowed_endpoint(endpoint->second.get_ref<const std::string&>())) {
            return std::unexpected(
                fmt::format("方針の送信先（{}）が https の URL ではないため、書き込みませんでした", kHttpEndpoint));
        }
    }
    desired.entries[std::string(kHttpHeaders)] = Json{{"Authorization", fmt::format("Bearer {}", token)}};
    return desired;
}

// ---- MCP server tables ------------------------------------------------------------

std::expected<std::string, std::string> replace_server_tables(std::string_view text, std::string_view root_key,
                                                             const std::map<std::string, Json>& servers) {
    auto parsed = toml::Document::parse(text);
    if (!parsed) return std::unexpected(fmt::format("TOMLの解析に失敗しました: {}", parsed.error()));
    toml::Document& doc = *parsed;
    const std::string root_name(root_key);

    if (auto existing = doc.root().get(root_name); !existing || existing->kind() != toml::ItemKind::Table) {
        toml::Table fresh;
        fresh.set_implicit(true);
        if (auto inserted = doc.root().insert(root_name, std::move(fresh)); !inserted) {
            return std::unexpected(inserted.error());
        }
    }
    auto holder = doc.root().get_mut(root_name);
    auto table = holder ? holder->as_table_mut() : std::nullopt;
    if (!table) return std::unexpected(std::string("the server table could not be made"));

    for (const auto& name : table->keys()) {
        if (!servers.contains(name)) {
            if (auto removed = table->remove(name); !removed) return std::unexpected(removed.error());
        }
    }

    for (const auto& [name, server] : servers) {
        auto old = table->get(name);
        if (old && common::json::strict_equal(item_to_json(*old), server)) continue;
        if (!server.is_object()) return std::unexpected(fmt::format("MCP entryが不正です: {}", name));

        toml::Table fresh;
        for (const auto& [member, value] : server.items()) {
            if (value.is_null()) continue;
            auto converted = json_to_toml(value);
            if (!converted) return std::unexpected(converted.error());
            fresh.insert(member, std::move(*converted));
        }
        if (old && old->kind() == toml::ItemKind::Table) {
            if (auto old_table = old->as_table()) {
                fresh.set_position(old_table->position());
                fresh.set_decor(old_table->decor());
            }
        }
        if (auto inserted = table->insert(name, std::move(fresh)); !inserted) {
            return std::unexpected(inserted.error());
        }
    }
    return doc.render();
}

}  // namespace halvix::application::tool_config::codex
