// The TOML reader against the public TOML 1.0.0 conformance cases: every
// valid case decodes to its expected values and reads back byte for byte as a
// document; every invalid case is refused.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/toml/document.hpp"

namespace toml = halvix::platform::toml;
using nlohmann::json;

namespace {

const std::string kSuite = HALVIX_TESTS_DIR "/data/toml-test/tests/";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> listed(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream list(read_file(kSuite + "files-toml-1.0.0"));
    std::string line;
    while (std::getline(list, line)) {
        if (line.starts_with(prefix) && line.ends_with(".toml")) out.push_back(line);
    }
    return out;
}

std::string type_of(const toml::Value& value) {
    switch (value.kind()) {
        case toml::ValueKind::String: return "string";
        case toml::ValueKind::Integer: return "integer";
        case toml::ValueKind::Float: return "float";
        case toml::ValueKind::Boolean: return "bool";
        case toml::ValueKind::DateTime: {
            const auto& dt = *value.as_datetime();
            if (dt.offset) return "datetime";
            if (dt.date && dt.time) return "datetime-local";
            if (dt.date) return "date-local";
            return "time-local";
        }
        case toml::ValueKind::Array: return "array";
        case toml::ValueKind::InlineTable: return "table";
    }
    return "?";
}

bool same_float(double actual, const std::string& expected) {
    if (expected == "nan" || expected == "+nan" || expected == "-nan") return std::isnan(actual);
    if (expected == "inf" || expected == "+inf") return actual == INFINITY;
    if (expected == "-inf") return actual == -INFINITY;
    double want = std::stod(expected);
    return actual == want || std::fabs(actual - want) <= 1e-15 * std::fabs(want);
}

// Compares a decoded value with toml-test's typed JSON; the first mismatch
// is described in `why`.
bool matches(const toml::Value& value, const json& expected, const std::string& where, std::string& why) {
    if (const auto* table = value.as_inline_table()) {
        if (!expected.is_object() || expected.size() != table->size()) {
            why = where + ": table differs";
            return false;
        }
        for (const auto& entry : *table) {
            if (!expected.contains(entry.key)) {
                why = where + "." + entry.key + ": unexpected key";
                return false;
            }
            if (!matches(entry.value, expected.at(entry.key), where + "." + entry.key, why)) return false;
        }
        return true;
    }
    if (const auto* array = value.as_array()) {
        if (!expected.is_array() || expected.size() != array->size()) {
            why = where + ": array differs";
            return false;
        }
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (!matches((*array)[i], expected[i], where + "[" + std::to_string(i) + "]", why)) return false;
        }
        return true;
    }
    if (!expected.is_object() || !expected.contains("type") || !expected.contains("value")) {
        why = where + ": expected a " + expected.dump();
        return false;
    }
    std::string type = expected["type"].get<std::string>();
    std::string text = expected["value"].get<std::string>();
    if (type != type_of(value)) {
        why = where + ": type " + type_of(value) + " instead of " + type;
        return false;
    }
    bool same = false;
    switch (value.kind()) {
        case toml::ValueKind::String: same = *value.as_string() == text; break;
        case toml::ValueKind::Integer: same = *value.as_integer() == std::stoll(text); break;
        case toml::ValueKind::Float: same = same_float(*value.as_float(), text); break;
        case toml::ValueKind::Boolean: same = (*value.as_boolean() ? "true" : "false") == text; break;
        case toml::ValueKind::DateTime: {
            auto want = toml::parse_datetime(text);
            same = want && *want == *value.as_datetime();
            break;
        }
        default: break;
    }
    if (!same) why = where + ": value " + toml::format_value(value) + " instead of " + text;
    return same;
}

}  // namespace

TEST(TomlConformance, ValidCasesDecodeToTheirExpectedValues) {
    auto cases = listed("valid/");
    ASSERT_EQ(cases.size(), 210u);
    int passed = 0;
    for (const auto& name : cases) {
        SCOPED_TRACE(name);
        std::string text = read_file(kSuite + name);
        json expected = json::parse(read_file(kSuite + name.substr(0, name.size() - 5) + ".json"));
        auto decoded = toml::decode(text);
        if (!decoded) {
            ADD_FAILURE() << "refused: " << decoded.error();
            continue;
        }
        std::string why;
        if (!matches(toml::Value(*decoded), expected, "$", why)) {
            ADD_FAILURE() << why;
            continue;
        }
        auto doc = toml::Document::parse(text);
        if (!doc) {
            ADD_FAILURE() << "document refused: " << doc.error();
            continue;
        }
        if (doc->text() != text) {
            ADD_FAILURE() << "the document does not keep its text";
            continue;
        }
        if (!matches(toml::Value(doc->root().decode()), expected, "$", why)) {
            ADD_FAILURE() << "as a document: " << why;
            continue;
        }
        ++passed;
    }
    std::printf("toml conformance: %d of %zu valid cases pass\n", passed, cases.size());
    EXPECT_EQ(passed, static_cast<int>(cases.size()));
}

TEST(TomlConformance, InvalidCasesAreRefused) {
    auto cases = listed("invalid/");
    ASSERT_EQ(cases.size(), 499u);
    int refused = 0;
    for (const auto& name : cases) {
        std::string text = read_file(kSuite + name);
        auto decoded = toml::decode(text);
        auto doc = toml::Document::parse(text);
        if (decoded || doc) {
            ADD_FAILURE() << name << " was accepted";
            continue;
        }
        EXPECT_EQ(decoded.error(), doc.error()) << name;
        EXPECT_TRUE(decoded.error().starts_with("TOML parse error at line ")) << decoded.error();
        ++refused;
    }
    std::printf("toml conformance: %d of %zu invalid cases refused\n", refused, cases.size());
    EXPECT_EQ(refused, static_cast<int>(cases.size()));
}
