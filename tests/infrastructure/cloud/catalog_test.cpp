/*
 * Checks normalize_catalog_item, which turns one raw catalog entry into a fixed JSON shape or
 * refuses it with a single fixed error text. It also checks the three validators for PII policies,
 * input fields and tools. Tests start from minimal_item, the smallest accepted entry, and edit
 * copies of it, so each case isolates one rule. Expected results are whole Json values compared
 * with EXPECT_EQ, so dropped unknown members, filled-in nulls and the overwritten source are all
 * checked at once.
 */
#include "infrastructure/cloud/catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace halvix::infrastructure::cloud {
namespace {

using common::json::Json;

// Builds a valid input field whose key can be changed; passing an empty key gives the invalid
// field used by several refusal cases.
Json field(std::string key = "TOKEN") {
    return Json{{"key", key}, {"label", "Token"}, {"fieldType", "masked"}, {"target", "env"}};
}

// Smallest entry the normaliser accepts: every required member is present, the tool and field
// lists are empty, and the template is STDIO with no command or url. Every table case starts from
// a fresh copy of it.
Json minimal_item() {
    return Json{{"id", "cat-1"},
                {"name", "Docs"},
                {"description", "Team docs"},
                {"status", "available"},
                {"permissions", {{"read", true}, {"write", false}, {"execute", false}}},
                {"transportType", "STDIO"},
                {"authType", "NONE"},
                {"inputFields", Json::array()},
                {"tools", Json::array()},
                {"connectionTemplate",
                 {{"transportType", "STDIO"}, {"args", Json::array()}, {"authType", "NONE"}}}};
}

TEST(CatalogItemTest, MinimalItemIsWrittenBackWithNullsAndDefaults) {
    Json raw = minimal_item();
    // An unknown member and a caller-supplied source are added so the expected value can show that
    // the first is dropped and the second is replaced by the source argument.
    raw["unknown"] = 1;
    raw["source"] = "somewhere";
    auto normalized = normalize_catalog_item(raw, "manager");
    ASSERT_TRUE(normalized) << normalized.error();
    // Absent iconUrl, template command and template url come back as null and the absent template
    // inputFields as an empty list. Other absent optional members such as cloudSlug, cloudVersion,
    // syncStatus and piiPolicy are not added at all.
    const Json expected = Json::parse(R"({
        "id":"cat-1","name":"Docs","description":"Team docs","iconUrl":null,"status":"available","source":"manager",
        "permissions":{"read":true,"write":false,"execute":false},"transportType":"STDIO","authType":"NONE",
        "inputFields":[],"tools":[],
        "connectionTemplate":{"transportType":"STDIO","command":null,"args":[],"url":null,"authType":"NONE",
                              "inputFields":[]}})");
    EXPECT_EQ(*normalized, expected);
}

TEST(CatalogItemTest, FullItemKeepsEveryListedMember) {
    Json raw = minimal_item();
    raw["managerCanonicalCatalogId"] = "canon-1";
    raw["cloudSlug"] = "docs";
    // The largest unsigned 64-bit value, to show cloudVersion keeps its full range.
    raw["cloudVersion"] = 18446744073709551615ULL;
    raw["iconUrl"] = "https://i.example/x.png";
    // syncStatus is kept as given, whatever its inner shape.
    raw["syncStatus"] = Json{{"state", "ok"}, {"n", 2}};
    raw["piiPolicy"] = {{"request", "DETECT"}, {"response", "OFF"}, {"extra", true}};
    raw["inputFields"] = Json::array({Json{{"key", "URL"},
                                           {"label", "Url"},
                                           {"placeholder", "https://"},
                                           {"description", "d"},
                                           {"fieldType", "url"},
                                           {"target", "arg"},
                                           {"defaultValue", "x"},
                                           {"managed", true}}});
    // The second tool carries only name, description and allowed plus a null riskLevel. It comes
    // back with the null member removed and with no nulls added for the missing members.
    raw["tools"] = Json::array({Json{{"id", "t1"},
                                     {"name", "search"},
                                     {"description", ""},
                                     {"allowed", true},
                                     {"reviewStatus", "APPROVED"},
                                     {"inputSchema", {{"type", "object"}}},
                                     {"riskLevel", "HIGH"},
                                     {"accessMode", "READ_WRITE"},
                                     {"labels", {"a", "b"}}},
                                Json{{"name", "plain"}, {"description", "d"}, {"allowed", false}, {"riskLevel", nullptr}}});
    // The template uses every optional member; its input field is the bare field(), so its missing
    // optional members get filled in.
    raw["connectionTemplate"] = {{"transportType", "SSE"}, {"command", "npx"},  {"args", {"-y", "pkg"}},
                                 {"url", "https://s"},     {"authType", "OAUTH"}, {"inputFields", {field()}},
                                 {"oauthScopes", {"read"}}};
    auto normalized = normalize_catalog_item(raw, "cloud");
    ASSERT_TRUE(normalized) << normalized.error();
    // Starts from the input and patches only where the output differs: the source, the dropped
    // unknown piiPolicy member, the second tool and the template field.
    Json expected = raw;
    expected["source"] = "cloud";
    expected["piiPolicy"].erase("extra");
    expected["inputFields"][0] = raw["inputFields"][0];
    expected["tools"][1] = Json{{"name", "plain"}, {"description", "d"}, {"allowed", false}};
    // Unlike tools, input fields get placeholder, description, defaultValue and managed written
    // out as null when absent.
    expected["connectionTemplate"]["inputFields"][0] = Json{{"key", "TOKEN"},       {"label", "Token"},
                                                            {"placeholder", nullptr}, {"description", nullptr},
                                                            {"fieldType", "masked"},  {"target", "env"},
                                                            {"defaultValue", nullptr}, {"managed", nullptr}};
    EXPECT_EQ(*normalized, expected);
}

// Each case changes a valid item; `ok` tells whether it still normalises.
TEST(CatalogItemTest, ReadingRulesAndChecks) {
    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* name;
        Edit edit;
        bool ok;
    };
    // Rules shown here: ids, names and keys must be non-empty strings but are not trimmed, so
    // spaces pass, and every enumerated value is matched case-sensitively. cloudVersion must be a
    // non-negative integer written without a fraction or exponent, so 2.0 and 1e3 fail. List
    // members must be arrays, never null. piiPolicy may be null but otherwise needs both request
    // and response.
    const std::vector<Case> cases = {
        {"not an object", [](Json& j) { j = Json::array(); }, false},
        {"id missing", [](Json& j) { j.erase("id"); }, false},
        {"id null", [](Json& j) { j["id"] = nullptr; }, false},
        {"id empty", [](Json& j) { j["id"] = ""; }, false},
        {"id of spaces", [](Json& j) { j["id"] = "  "; }, true},
        {"id a number", [](Json& j) { j["id"] = 5; }, false},
        {"name a number", [](Json& j) { j["name"] = 1; }, false},
        {"description missing", [](Json& j) { j.erase("description"); }, false},
        {"iconUrl null", [](Json& j) { j["iconUrl"] = nullptr; }, true},
        {"iconUrl a number", [](Json& j) { j["iconUrl"] = 3; }, false},
        {"status disabled", [](Json& j) { j["status"] = "disabled"; }, true},
        {"status request_required", [](Json& j) { j["status"] = "request_required"; }, true},
        {"status in capitals", [](Json& j) { j["status"] = "AVAILABLE"; }, false},
        {"transport SSE", [](Json& j) { j["transportType"] = "SSE"; }, true},
        {"transport lower case", [](Json& j) { j["transportType"] = "stdio"; }, false},
        {"auth API_KEY", [](Json& j) { j["authType"] = "API_KEY"; }, true},
        {"auth unknown", [](Json& j) { j["authType"] = "BASIC"; }, false},
        {"permissions missing", [](Json& j) { j.erase("permissions"); }, false},
        {"permission not boolean", [](Json& j) { j["permissions"]["write"] = 0; }, false},
        {"permission missing", [](Json& j) { j["permissions"].erase("execute"); }, false},
        {"cloudVersion negative", [](Json& j) { j["cloudVersion"] = -1; }, false},
        {"cloudVersion fraction", [](Json& j) { j["cloudVersion"] = 1.5; }, false},
        {"cloudVersion written 2.0", [](Json& j) { j["cloudVersion"] = Json::parse("2.0"); }, false},
        {"cloudVersion exponent", [](Json& j) { j["cloudVersion"] = Json::parse("1e3"); }, false},
        {"cloudVersion zero", [](Json& j) { j["cloudVersion"] = 0; }, true},
        {"cloudVersion text", [](Json& j) { j["cloudVersion"] = "3"; }, false},
        {"syncStatus anything", [](Json& j) { j["syncStatus"] = Json::array({1, "x"}); }, true},
        {"tools missing", [](Json& j) { j.erase("tools"); }, false},
        {"tools null", [](Json& j) { j["tools"] = nullptr; }, false},
        {"inputFields an object", [](Json& j) { j["inputFields"] = Json::object(); }, false},
        {"tool with empty name", [](Json& j) { j["tools"] = {{{"name", ""}, {"description", ""}, {"allowed", true}}}; }, false},
        {"tool with risk LOW", [](Json& j) { j["tools"] = {{{"name", "t"}, {"description", ""}, {"allowed", true}, {"riskLevel", "LOW"}}}; }, true},
        {"tool with risk low", [](Json& j) { j["tools"] = {{{"name", "t"}, {"description", ""}, {"allowed", true}, {"riskLevel", "low"}}}; }, false},
        {"tool with access UNKNOWN", [](Json& j) { j["tools"] = {{{"name", "t"}, {"description", ""}, {"allowed", true}, {"accessMode", "UNKNOWN"}}}; }, true},
        {"tool with access EXECUTE", [](Json& j) { j["tools"] = {{{"name", "t"}, {"description", ""}, {"allowed", true}, {"accessMode", "EXECUTE"}}}; }, false},
        {"tool allowed as text", [](Json& j) { j["tools"] = {{{"name", "t"}, {"description", ""}, {"allowed", "yes"}}}; }, false},
        {"tool schema not an object", [](Json& j) { j["tools"] = {{{"name", "t"}, {"description", ""}, {"allowed", true}, {"inputSchema", "{}"}}}; }, false},
        {"tool label a number", [](Json& j) { j["tools"] = {{{"name", "t"}, {"description", ""}, {"allowed", true}, {"labels", {"a", 1}}}}; }, false},
        {"field valid", [](Json& j) { j["inputFields"] = {field()}; }, true},
        {"field empty key", [](Json& j) { j["inputFields"] = {field("")}; }, false},
        {"field empty label", [](Json& j) { Json f = field(); f["label"] = ""; j["inputFields"] = {f}; }, false},
        {"field type MASKED", [](Json& j) { Json f = field(); f["fieldType"] = "MASKED"; j["inputFields"] = {f}; }, false},
        {"field type number", [](Json& j) { Json f = field(); f["fieldType"] = "number"; j["inputFields"] = {f}; }, true},
        {"field target file", [](Json& j) { Json f = field(); f["target"] = "file"; j["inputFields"] = {f}; }, false},
        {"field managed as text", [](Json& j) { Json f = field(); f["managed"] = "true"; j["inputFields"] = {f}; }, false},
        {"template missing", [](Json& j) { j.erase("connectionTemplate"); }, false},
        {"template args null", [](Json& j) { j["connectionTemplate"]["args"] = nullptr; }, false},
        {"template args missing", [](Json& j) { j["connectionTemplate"].erase("args"); }, false},
        {"template inputFields null", [](Json& j) { j["connectionTemplate"]["inputFields"] = nullptr; }, false},
        {"template field invalid", [](Json& j) { j["connectionTemplate"]["inputFields"] = {field("")}; }, false},
        {"template transport unknown", [](Json& j) { j["connectionTemplate"]["transportType"] = "WS"; }, false},
        {"template auth unknown", [](Json& j) { j["connectionTemplate"]["authType"] = "KEY"; }, false},
        {"template scopes not texts", [](Json& j) { j["connectionTemplate"]["oauthScopes"] = {1}; }, false},
        {"piiPolicy null", [](Json& j) { j["piiPolicy"] = nullptr; }, true},
        {"piiPolicy BLOCK/MASK", [](Json& j) { j["piiPolicy"] = {{"request", "BLOCK"}, {"response", "MASK"}}; }, true},
        {"piiPolicy DETECT_ONLY", [](Json& j) { j["piiPolicy"] = {{"request", "DETECT_ONLY"}, {"response", "MASK"}}; }, false},
        {"piiPolicy lower case", [](Json& j) { j["piiPolicy"] = {{"request", "OFF"}, {"response", "off"}}; }, false},
        {"piiPolicy response missing", [](Json& j) { j["piiPolicy"] = {{"request", "OFF"}}; }, false},
        {"piiPolicy a text", [](Json& j) { j["piiPolicy"] = "OFF"; }, false},
    };
    for (const auto& c : cases) {
        Json raw = minimal_item();
        c.edit(raw);
        // Source is manager in every round, so only the edit decides the outcome.
        auto normalized = normalize_catalog_item(raw, "manager");
        if (c.ok) {
            EXPECT_TRUE(normalized) << c.name << ": " << normalized.error();
        } else {
            // ASSERT_FALSE stops the loop at the first case that wrongly succeeds, because the
            // next line reads error(), which needs a failed result.
            ASSERT_FALSE(normalized) << c.name;
            // All refusals share one text, so the case name is the only way to tell which rule
            // fired.
            EXPECT_EQ(normalized.error(), "カタログ応答が不正です") << c.name;
        }
    }
}

// The source argument is checked too: cloud and manager pass, and any other value gets the same
// fixed error as a malformed entry.
TEST(CatalogItemTest, SourceMustBeCloudOrManager) {
    EXPECT_TRUE(normalize_catalog_item(minimal_item(), "cloud"));
    auto refused = normalize_catalog_item(minimal_item(), "local");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "カタログ応答が不正です");
}

TEST(CatalogItemTest, Checks) {
    // The policy checker takes a request and response pair; an empty request value is refused.
    EXPECT_TRUE(valid_catalog_pii_policy({"OFF", "DETECT"}));
    EXPECT_FALSE(valid_catalog_pii_policy({"", "MASK"}));
    CatalogInputField f;
    // A key and label of a single space pass, since the field checker refuses empty strings, not
    // blank ones; path is an accepted field type.
    f.key = " ";
    f.label = " ";
    f.field_type = "path";
    f.target = "arg";
    EXPECT_TRUE(valid_input_field(f));
    // Targets are case-sensitive, so ENV fails where env passes.
    f.target = "ENV";
    EXPECT_FALSE(valid_input_field(f));
    // A default tool with just a name passes, so every other tool member may be left unset; an
    // unknown risk level then fails it.
    CatalogTool tool;
    tool.name = "n";
    EXPECT_TRUE(valid_catalog_tool(tool));
    tool.risk_level = "CRITICAL";
    EXPECT_FALSE(valid_catalog_tool(tool));
}

}  // namespace
}  // namespace halvix::infrastructure::cloud
