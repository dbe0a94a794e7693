// The desktop policy reader, the stored texts and the telemetry-token reply.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "application/tool_config/policy.hpp"
#include "application/tool_config/tokens.hpp"

namespace halvix::application::tool_config {
namespace {

using common::json::Json;

// Returns a baseline in which every field the reader knows is set, so each table row below changes
// one thing from a known readable policy. Copilot's own overwriteForeignEndpoint is true while the
// top-level flag is false, so the two can be told apart.
Json base_policy() {
    return Json::parse(R"({
      "version": "v7",
      "enforced": {"claude-code": true, "codex": false, "gemini-cli": true, "copilot": true},
      "overwriteForeignEndpoint": false,
      "onUserEdit": "REPORT",
      "tools": {
        "claude-code": {"tokenSource": "claude_code.otel",
                        "env": {"OTEL_METRICS_EXPORTER": "otlp", "CLAUDE_CODE_ENABLE_TELEMETRY": "1"}},
        "codex": {"tokenSource": "codex.otel", "toml": {"otel.exporter.otlp-http.endpoint": "https://c.example"}},
        "gemini-cli": {"tokenSource": "gemini_cli.otel", "settings": {"telemetry.enabled": true, "x": null}},
        "copilot": {"endpoint": "https://o.example/v1", "protocol": "http/protobuf",
                    "capture": {"prompts": true, "toolArguments": false},
                    "tokenSource": "copilot.otel", "overwriteForeignEndpoint": true}
      },
      "cowork": {"contentCapture": ["userPrompts", "toolDetails"]},
      "desktop": {"userCanQuit": false},
      "managerUrl": "https://manager.example"
    })");
}

// Checks each field of the baseline against its typed form, including dashed JSON keys such as
// claude-code and gemini-cli mapped to underscored members.
TEST(DesktopPolicy, ReadsEveryField) {
    auto policy = DesktopPolicy::deserialize(base_policy());
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_EQ(policy->version, "v7");
    EXPECT_EQ(policy->enforced, (EnforcedTools{true, false, true, true}));
    EXPECT_FALSE(policy->overwrite_foreign_endpoint);
    EXPECT_EQ(policy->on_user_edit, OnUserEdit::Report);
    EXPECT_EQ(policy->tools.claude_code.token_source, TokenSource::ClaudeCode);
    // env is a std::map, so equality does not depend on key order in the JSON, and the expected
    // entries are listed in sorted key order.
    EXPECT_EQ(policy->tools.claude_code.env,
              (std::map<std::string, std::string>{{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"}, {"OTEL_METRICS_EXPORTER", "otlp"}}));
    EXPECT_EQ(policy->tools.codex.toml.at("otel.exporter.otlp-http.endpoint"), TomlScalar(std::string("https://c.example")));
    ASSERT_TRUE(policy->tools.gemini_cli.has_value());
    // Gemini settings keep raw JSON values, so a null value survives as a null entry. The codex
    // toml map rejects null in the table below.
    EXPECT_EQ(policy->tools.gemini_cli->settings.at("telemetry.enabled"), Json(true));
    EXPECT_TRUE(policy->tools.gemini_cli->settings.at("x").is_null());
    ASSERT_TRUE(policy->tools.copilot.has_value());
    // CopilotPolicy is built positionally: endpoint, protocol, capture {prompts, toolArguments},
    // token source, then its own overwrite flag. That flag is true here although the top-level
    // flag is false.
    EXPECT_EQ(*policy->tools.copilot,
              (CopilotPolicy{"https://o.example/v1", "http/protobuf", {true, false}, TokenSource::Copilot, true}));
    // The capture list keeps the JSON array order.
    EXPECT_EQ(policy->cowork.content_capture,
              (std::vector<ContentCapture>{ContentCapture::UserPrompts, ContentCapture::ToolDetails}));
    EXPECT_FALSE(policy->desktop.user_can_quit);
    EXPECT_EQ(policy->manager_url, "https://manager.example");
}

// Readable means deserialize succeeds. Unreadable means it fails with a nonempty error. NoCopilot
// means it succeeds, but the copilot entry is dropped while the rest is still read.
enum class Outcome { Readable, Unreadable, NoCopilot };

// One table row: a label for SCOPED_TRACE, an edit applied to a fresh baseline, the expected
// outcome, and an optional check that runs only when a policy was read.
struct PolicyCase {
    const char* name;
    std::function<void(Json&)> change;
    Outcome outcome;
    std::function<void(const DesktopPolicy&)> check = nullptr;
};

// The table separates hard failures from soft ones. A missing required field, or a bad value under
// claude-code, codex or gemini-cli, makes the whole policy unreadable. Any bad copilot entry only
// removes copilot.
TEST(DesktopPolicy, ReadingTable) {
    const std::vector<PolicyCase> cases = {
        {"not an object: string", [](Json& p) { p = "policy"; }, Outcome::Unreadable},
        {"not an object: number", [](Json& p) { p = 3; }, Outcome::Unreadable},
        {"not an object: null", [](Json& p) { p = nullptr; }, Outcome::Unreadable},
        {"managerUrl missing", [](Json& p) { p.erase("managerUrl"); }, Outcome::Unreadable},
        {"version a number", [](Json& p) { p["version"] = 7; }, Outcome::Unreadable},
        {"unknown keys ignored at every depth",
         [](Json& p) {
             // Unknown keys go in at the top level, inside tools and inside the copilot capture
             // object, showing that no level rejects extra keys.
             p["extra"] = 1;
             p["tools"]["extra"] = {1, 2};
             p["tools"]["copilot"]["capture"]["extra"] = "x";
         },
         Outcome::Readable, [](const DesktopPolicy& d) { EXPECT_TRUE(d.tools.copilot.has_value()); }},
        {"enforced without gemini-cli and copilot",
         [](Json& p) {
             // Missing gemini-cli and copilot flags read as false. A null gemini-cli flag in the
             // next row is rejected, so absence and null are treated differently.
             p["enforced"].erase("gemini-cli");
             p["enforced"].erase("copilot");
         },
         Outcome::Readable,
         [](const DesktopPolicy& d) {
             EXPECT_FALSE(d.enforced.gemini_cli);
             EXPECT_FALSE(d.enforced.copilot);
         }},
        {"enforced.gemini-cli null", [](Json& p) { p["enforced"]["gemini-cli"] = nullptr; }, Outcome::Unreadable},
        {"enforced.codex a string", [](Json& p) { p["enforced"]["codex"] = "true"; }, Outcome::Unreadable},
        {"overwriteForeignEndpoint missing", [](Json& p) { p.erase("overwriteForeignEndpoint"); }, Outcome::Unreadable},
        {"onUserEdit lower case", [](Json& p) { p["onUserEdit"] = "revert"; }, Outcome::Unreadable},
        {"onUserEdit REVERT", [](Json& p) { p["onUserEdit"] = "REVERT"; }, Outcome::Readable,
         [](const DesktopPolicy& d) { EXPECT_EQ(d.on_user_edit, OnUserEdit::Revert); }},
        {"tools.gemini-cli null", [](Json& p) { p["tools"]["gemini-cli"] = nullptr; }, Outcome::Readable,
         [](const DesktopPolicy& d) { EXPECT_FALSE(d.tools.gemini_cli.has_value()); }},
        {"tools.gemini-cli absent", [](Json& p) { p["tools"].erase("gemini-cli"); }, Outcome::Readable,
         [](const DesktopPolicy& d) { EXPECT_FALSE(d.tools.gemini_cli.has_value()); }},
        {"tools.gemini-cli without settings", [](Json& p) { p["tools"]["gemini-cli"].erase("settings"); },
         Outcome::Unreadable},
        {"tools.gemini-cli unknown token source",
         [](Json& p) { p["tools"]["gemini-cli"]["tokenSource"] = "gemini.otel"; }, Outcome::Unreadable},
        {"tools.gemini-cli a list", [](Json& p) { p["tools"]["gemini-cli"] = Json::array(); }, Outcome::Unreadable},
        {"tools.claude-code missing", [](Json& p) { p["tools"].erase("claude-code"); }, Outcome::Unreadable},
        {"env value 1", [](Json& p) { p["tools"]["claude-code"]["env"]["OTEL_X"] = 1; }, Outcome::Unreadable},
        {"env value true", [](Json& p) { p["tools"]["claude-code"]["env"]["OTEL_X"] = true; }, Outcome::Unreadable},
        {"env null", [](Json& p) { p["tools"]["claude-code"]["env"] = nullptr; }, Outcome::Unreadable},
        {"claude token source in another case",
         [](Json& p) { p["tools"]["claude-code"]["tokenSource"] = "Claude_code.otel"; }, Outcome::Unreadable},
        {"toml null", [](Json& p) { p["tools"]["codex"]["toml"]["a"] = nullptr; }, Outcome::Unreadable},
        {"toml array", [](Json& p) { p["tools"]["codex"]["toml"]["a"] = Json::array({1}); }, Outcome::Unreadable},
        {"toml object", [](Json& p) { p["tools"]["codex"]["toml"]["a"] = Json::object(); }, Outcome::Unreadable},
        {"copilot without capture", [](Json& p) { p["tools"]["copilot"].erase("capture"); }, Outcome::NoCopilot},
        {"copilot prompts a string", [](Json& p) { p["tools"]["copilot"]["capture"]["prompts"] = "true"; },
         Outcome::NoCopilot},
        {"copilot unknown token source", [](Json& p) { p["tools"]["copilot"]["tokenSource"] = "Copilot.otel"; },
         Outcome::NoCopilot},
        {"copilot null", [](Json& p) { p["tools"]["copilot"] = nullptr; }, Outcome::NoCopilot},
        {"copilot a string", [](Json& p) { p["tools"]["copilot"] = "x"; }, Outcome::NoCopilot},
        {"copilot overwrite a string",
         [](Json& p) { p["tools"]["copilot"]["overwriteForeignEndpoint"] = "yes"; }, Outcome::NoCopilot},
        {"copilot without overwrite", [](Json& p) { p["tools"]["copilot"].erase("overwriteForeignEndpoint"); },
         Outcome::Readable, [](const DesktopPolicy& d) {
             // A missing copilot overwrite flag is accepted and read as false. A string flag in
             // the row before instead drops copilot.
             ASSERT_TRUE(d.tools.copilot.has_value());
             EXPECT_FALSE(d.tools.copilot->overwrite_foreign_endpoint);
         }},
        {"contentCapture empty", [](Json& p) { p["cowork"]["contentCapture"] = Json::array(); }, Outcome::Readable,
         [](const DesktopPolicy& d) { EXPECT_TRUE(d.cowork.content_capture.empty()); }},
        {"contentCapture repeated", [](Json& p) { p["cowork"]["contentCapture"] = {"userPrompts", "userPrompts"}; },
         Outcome::Readable,
         [](const DesktopPolicy& d) {
             // Repeated capture entries are kept as given, not merged.
             EXPECT_EQ(d.cowork.content_capture,
                       (std::vector<ContentCapture>{ContentCapture::UserPrompts, ContentCapture::UserPrompts}));
         }},
        {"contentCapture other text", [](Json& p) { p["cowork"]["contentCapture"] = {"userPrompts", "files"}; },
         Outcome::Unreadable},
        {"contentCapture null", [](Json& p) { p["cowork"]["contentCapture"] = nullptr; }, Outcome::Unreadable},
        {"desktop userCanQuit missing", [](Json& p) { p["desktop"] = Json::object(); }, Outcome::Unreadable},
    };
    // Every row starts from a new baseline, so no edit carries over into the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = base_policy();
        c.change(json);
        auto policy = DesktopPolicy::deserialize(json);
        if (c.outcome == Outcome::Unreadable) {
            // An ASSERT inside the loop stops the whole test at the first failing row, and
            // SCOPED_TRACE names that row.
            ASSERT_FALSE(policy.has_value());
            EXPECT_FALSE(policy.error().empty());
            continue;
        }
        ASSERT_TRUE(policy.has_value()) << policy.error();
        // For NoCopilot rows, the claude-code env still holding its two baseline entries shows the
        // rest of the policy was read.
        if (c.outcome == Outcome::NoCopilot) {
            EXPECT_FALSE(policy->tools.copilot.has_value());
            EXPECT_EQ(policy->tools.claude_code.env.size(), 2u);  // the rest is read
        }
        // The extra check runs for Readable and NoCopilot rows alike.
        if (c.check) c.check(*policy);
    }
}

// A TOML value is chosen from the form of the JSON value, not only from its numeric value.
TEST(DesktopPolicy, TomlScalars) {
    // Worked cases: "5" gives int64 5, while "5.0" gives double 5.0 even though it is whole. "1e3"
    // gives double 1000.0. 9223372036854775808, one past the int64 maximum, gives a double, while
    // the maximum itself stays an integer.
    const std::vector<std::pair<const char*, TomlScalar>> cases = {
        {"true", TomlScalar(true)},
        {"5", TomlScalar(std::int64_t{5})},
        {"-5", TomlScalar(std::int64_t{-5})},
        {"9223372036854775807", TomlScalar(std::int64_t{9223372036854775807})},
        {"5.0", TomlScalar(5.0)},
        {"1e3", TomlScalar(1000.0)},
        {"9223372036854775808", TomlScalar(9223372036854775808.0)},
        {"\"5\"", TomlScalar(std::string("5"))},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto value = toml_scalar_from_json(Json::parse(text));
        ASSERT_TRUE(value.has_value());
        // Checking the index on its own makes a failure point to the wrong alternative, not just
        // to an unequal value.
        EXPECT_EQ(value->index(), expected.index());
        EXPECT_EQ(*value, expected);
    }
    // Runs the four kinds through deserialize to check that the codex toml map keeps each
    // alternative.
    Json policy = base_policy();
    policy["tools"]["codex"]["toml"] = Json::parse(R"({"a": 5, "b": 5.0, "c": "5", "d": true})");
    auto read = DesktopPolicy::deserialize(policy);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(read->tools.codex.toml.at("a")));
    EXPECT_TRUE(std::holds_alternative<double>(read->tools.codex.toml.at("b")));
    EXPECT_TRUE(std::holds_alternative<std::string>(read->tools.codex.toml.at("c")));
    EXPECT_TRUE(std::holds_alternative<bool>(read->tools.codex.toml.at("d")));
}

// serialize writes compact JSON with keys in the order endpoint, protocol, capture, tokenSource,
// overwriteForeignEndpoint, and escapes quotes inside strings. parse reads the text back to an
// equal policy.
TEST(StoredTexts, CopilotPolicyByteForByte) {
    CopilotPolicy policy{"https://o.example/v1?\"q\"", "grpc", {false, true}, TokenSource::Codex, false};
    const std::string text = policy.serialize();
    EXPECT_EQ(text,
              R"({"endpoint":"https://o.example/v1?\"q\"","protocol":"grpc","capture":{"prompts":false,"toolArguments":true},"tokenSource":"codex.otel","overwriteForeignEndpoint":false})");
    auto back = CopilotPolicy::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, policy);

    // Non-ASCII stays as UTF-8, control characters are escaped.
    CopilotPolicy other{"https://例え.example/\x01", "p\\", {true, true}, TokenSource::Copilot, true};
    EXPECT_EQ(other.serialize(),
              "{\"endpoint\":\"https://例え.example/\\u0001\",\"protocol\":\"p\\\\\",\"capture\":{\"prompts\":true,"
              "\"toolArguments\":true},\"tokenSource\":\"copilot.otel\",\"overwriteForeignEndpoint\":true}");

    // As in the full policy, a stored text without overwriteForeignEndpoint parses with the flag
    // false.
    auto without_flag = CopilotPolicy::parse(
        R"({"endpoint":"e","protocol":"p","capture":{"prompts":true,"toolArguments":true},"tokenSource":"copilot.otel"})");
    ASSERT_TRUE(without_flag.has_value());
    EXPECT_FALSE(without_flag->overwrite_foreign_endpoint);
    // An empty object and text that is not JSON both come back as an empty result, not as an
    // exception.
    EXPECT_FALSE(CopilotPolicy::parse("{}").has_value());
    EXPECT_FALSE(CopilotPolicy::parse("not json").has_value());
}

// Desktop behavior is stored as compact JSON, and parse is type-strict, so a quoted boolean is
// refused.
TEST(StoredTexts, DesktopBehaviorAndCaptureList) {
    EXPECT_EQ(DesktopBehavior{false}.serialize(), R"({"userCanQuit":false})");
    EXPECT_EQ(DesktopBehavior{true}.serialize(), R"({"userCanQuit":true})");
    auto behavior = DesktopBehavior::parse(R"({"userCanQuit":false})");
    ASSERT_TRUE(behavior.has_value());
    EXPECT_FALSE(behavior->user_can_quit);
    EXPECT_FALSE(DesktopBehavior::parse(R"({"userCanQuit":"false"})").has_value());

    // An empty capture list serializes as [], and entries keep their order.
    EXPECT_EQ(serialize_content_capture({}), "[]");
    EXPECT_EQ(serialize_content_capture({ContentCapture::UserPrompts, ContentCapture::ToolDetails}),
              R"(["userPrompts","toolDetails"])");
    // Duplicates are kept, as in the policy reader. The texts are case sensitive, and null is not
    // read as an empty list.
    auto list = parse_content_capture(R"(["toolDetails","toolDetails"])");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<ContentCapture>{ContentCapture::ToolDetails, ContentCapture::ToolDetails}));
    EXPECT_FALSE(parse_content_capture(R"(["ToolDetails"])").has_value());
    EXPECT_FALSE(parse_content_capture("null").has_value());
}

// Each change touches one of six values: the five members, with capture counted as its two flags.
// Every change must make the copy unequal to base.
TEST(CopilotPolicyEquality, AllFiveFields) {
    const CopilotPolicy base{"https://e", "grpc", {true, false}, TokenSource::Copilot, false};
    EXPECT_EQ(base, base);
    // Copies base, applies one change and returns the copy, so base stays unchanged for the next
    // comparison.
    auto changed = [&](const std::function<void(CopilotPolicy&)>& change) {
        CopilotPolicy copy = base;
        change(copy);
        return copy;
    };
    EXPECT_NE(base, changed([](CopilotPolicy& p) { p.endpoint = "https://e/"; }));
    // Protocol comparison is case sensitive.
    EXPECT_NE(base, changed([](CopilotPolicy& p) { p.protocol = "GRPC"; }));
    EXPECT_NE(base, changed([](CopilotPolicy& p) { p.capture.prompts = false; }));
    EXPECT_NE(base, changed([](CopilotPolicy& p) { p.capture.tool_arguments = true; }));
    EXPECT_NE(base, changed([](CopilotPolicy& p) { p.token_source = TokenSource::Codex; }));
    EXPECT_NE(base, changed([](CopilotPolicy& p) { p.overwrite_foreign_endpoint = true; }));
}

// Token source texts use underscores where tool names use dashes, and lookup by text must match
// case exactly.
TEST(TokenSources, TextsAndOrder) {
    EXPECT_EQ(to_text(TokenSource::ClaudeCode), "claude_code.otel");
    EXPECT_EQ(to_text(TokenSource::Codex), "codex.otel");
    EXPECT_EQ(to_text(TokenSource::GeminiCli), "gemini_cli.otel");
    EXPECT_EQ(to_text(TokenSource::Copilot), "copilot.otel");
    EXPECT_EQ(token_source_from_text("copilot.otel"), TokenSource::Copilot);
    EXPECT_EQ(token_source_from_text("Copilot.otel"), std::nullopt);
    EXPECT_LT(TokenSource::ClaudeCode, TokenSource::Copilot);
}

// Entries with an unknown or differently cased source are skipped one by one, and extra keys are
// ignored. An empty token, an expiry that is not a date, and a repeated source are all kept as
// given, in reply order.
TEST(OtlpTokenReply, Reading) {
    auto reply = OtlpTokenResponse::deserialize(Json::parse(R"({
      "endpoint": "https://otel.example", "extra": 1,
      "tokens": [
        {"source": "claude_code.otel", "token": "t1", "expiresAt": "2026-01-01T00:00:00Z", "x": 2},
        {"source": "unknown.otel", "token": "t2", "expiresAt": "2026-01-01T00:00:00Z"},
        {"source": "Copilot.otel", "token": "t3", "expiresAt": "2026-01-01T00:00:00Z"},
        {"source": "codex.otel", "token": "", "expiresAt": "not a date"},
        {"source": "claude_code.otel", "token": "t5", "expiresAt": "e5"}
      ]})"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->endpoint, "https://otel.example");
    EXPECT_EQ(reply->tokens, (std::vector<DeviceToken>{{TokenSource::ClaudeCode, "t1", "2026-01-01T00:00:00Z"},
                                                       {TokenSource::Codex, "", "not a date"},
                                                       {TokenSource::ClaudeCode, "t5", "e5"}}));

    auto empty = OtlpTokenResponse::deserialize(Json::parse(R"({"endpoint": "e", "tokens": []})"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->tokens.empty());

    // Any of these makes the whole reply fail: a missing or mistyped endpoint or tokens field, an
    // entry without expiresAt or with a numeric token, a bare string entry, or a reply that is not
    // an object. Such entries are not skipped the way unknown sources are.
    for (const char* bad : {
             R"({"tokens": []})",
             R"({"endpoint": "e", "tokens": null})",
             R"({"endpoint": "e"})",
             R"({"endpoint": 1, "tokens": []})",
             R"({"endpoint": "e", "tokens": [{"source": "codex.otel", "token": "t"},
                                             {"source": "claude_code.otel", "token": "t", "expiresAt": "x"}]})",
             R"({"endpoint": "e", "tokens": [{"source": "codex.otel", "token": 5, "expiresAt": "x"}]})",
             R"({"endpoint": "e", "tokens": ["codex.otel"]})",
             R"("reply")",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(OtlpTokenResponse::deserialize(Json::parse(bad)).has_value());
    }
}

// get returns nullopt for a source that was never inserted. all() runs in source order, so
// ClaudeCode comes first even though it was inserted second.
TEST(OtlpTokenSet, ExactLookup) {
    OtlpTokens tokens;
    tokens.insert(TokenSource::Copilot, "cp");
    tokens.insert(TokenSource::ClaudeCode, "cc");
    EXPECT_EQ(tokens.get(TokenSource::Copilot), "cp");
    EXPECT_EQ(tokens.get(TokenSource::ClaudeCode), "cc");
    EXPECT_EQ(tokens.get(TokenSource::Codex), std::nullopt);
    EXPECT_EQ(tokens.all().begin()->first, TokenSource::ClaudeCode);
}

}  // namespace
}  // namespace halvix::application::tool_config
