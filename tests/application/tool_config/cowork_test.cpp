// Claude Desktop's Cowork: installation, the managed preference, and whether a
// profile is needed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "application/tool_config/cowork.hpp"
#include "application/tool_config/plist_support.hpp"
#include "application/tool_config/test_support.hpp"
#include "platform/paths.hpp"

namespace {

namespace cowork = halvix::application::tool_config::cowork;
namespace fs = std::filesystem;
using halvix::application::tool_config::ContentCapture;
using halvix::platform::paths::ScopedSystemRoot;
using halvix::tool_config_test::PlistFormat;
using halvix::tool_config_test::ScopedEnv;
using halvix::tool_config_test::TempDir;
using halvix::tool_config_test::write_file;
using halvix::tool_config_test::write_plist;
using Strings = std::vector<std::string>;

// A system root and a home folder of their own, USER set to "alice".
class CoworkObserve : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir / "root";
    fs::path home = dir / "home";
    ScopedSystemRoot system_root{root};
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv user_env{"USER", std::string("alice")};

    fs::path machine_file() const { return root / "Library/Managed Preferences/com.anthropic.claudefordesktop.plist"; }
    fs::path user_file(const std::string& user = "alice") const {
        return root / "Library/Managed Preferences" / user / "com.anthropic.claudefordesktop.plist";
    }
    static void write_capture(const fs::path& file, const std::string& value, PlistFormat format = PlistFormat::Xml) {
        write_plist(file, {{"otlpContentCapture", value}}, format);
    }
};

TEST_F(CoworkObserve, NothingThere) {
    fs::create_directories(root);
    EXPECT_EQ(cowork::observe(), (cowork::CoworkObservation{false, std::nullopt}));
    EXPECT_EQ(halvix::common::json::dump_compact(cowork::observe().to_json()),
              R"({"installed":false,"contentCapture":null})");
}

TEST_F(CoworkObserve, InstalledInEitherPlace) {
    fs::create_directories(root / "Applications/Claude.app");
    EXPECT_TRUE(cowork::observe().installed);
    fs::remove_all(root / "Applications/Claude.app");
    EXPECT_FALSE(cowork::observe().installed);

    fs::create_directories(home / "Applications/Claude.app");
    EXPECT_TRUE(cowork::observe().installed);
    fs::remove_all(home / "Applications/Claude.app");

    // Symbolic links are followed: a dangling one does not count.
    fs::create_directories(root / "Applications");
    fs::create_directories(dir / "elsewhere/Claude.app");
    fs::create_symlink(dir / "elsewhere/Claude.app", root / "Applications/Claude.app");
    EXPECT_TRUE(cowork::observe().installed);
    fs::remove_all(dir / "elsewhere");
    EXPECT_FALSE(cowork::observe().installed);
}

TEST_F(CoworkObserve, PerUserPreferenceWins) {
    write_capture(user_file(), R"(["userPrompts"])");
    write_capture(machine_file(), R"(["toolDetails"])", PlistFormat::Binary);
    EXPECT_EQ(cowork::observe().content_capture, Strings{"userPrompts"});
    fs::remove(user_file());
    EXPECT_EQ(cowork::observe().content_capture, Strings{"toolDetails"});  // binary property list
}

TEST_F(CoworkObserve, UnusablePerUserValuesFallBackToTheMachineWideFile) {
    write_capture(machine_file(), R"(["toolDetails"])");
    const std::vector<std::string> bad_texts{"not json", R"(["userPrompts", 1])", R"({"a":"b"})", R"("userPrompts")",
                                             ""};
    for (const auto& text : bad_texts) {
        write_capture(user_file(), text);
        EXPECT_EQ(cowork::observe().content_capture, Strings{"toolDetails"}) << text;
    }
    // The value as a property-list array is not accepted.
    write_plist(user_file(), {{"otlpContentCapture", Strings{"userPrompts"}}});
    EXPECT_EQ(cowork::observe().content_capture, Strings{"toolDetails"});
    // Another key only, a top level that is not a dictionary, not a property list at all.
    write_plist(user_file(), {{"otherKey", std::string(R"(["userPrompts"])")}});
    EXPECT_EQ(cowork::observe().content_capture, Strings{"toolDetails"});
    write_file(user_file(), R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array/></plist>)");
    EXPECT_EQ(cowork::observe().content_capture, Strings{"toolDetails"});
    write_file(user_file(), "garbage");
    EXPECT_EQ(cowork::observe().content_capture, Strings{"toolDetails"});
}

TEST_F(CoworkObserve, ValuesAreTrimmedAndKeptAsWritten) {
    write_capture(machine_file(), "\n  [\"toolDetails\", \"userPrompts\", \"userPrompts\", \"other\"]\n ");
    EXPECT_EQ(cowork::observe().content_capture, (Strings{"toolDetails", "userPrompts", "userPrompts", "other"}));
    write_capture(machine_file(), "[]");
    EXPECT_EQ(cowork::observe().content_capture, Strings{});
    EXPECT_EQ(halvix::common::json::dump_compact(cowork::observe().to_json()),
              R"({"installed":false,"contentCapture":[]})");
}

TEST_F(CoworkObserve, ListIsReportedWithoutClaudeDesktop) {
    write_capture(machine_file(), R"(["userPrompts"])");
    const auto observation = cowork::observe();
    EXPECT_FALSE(observation.installed);
    EXPECT_EQ(observation.content_capture, Strings{"userPrompts"});
    EXPECT_FALSE(observation.needs_profile(std::vector<ContentCapture>{}));
}

TEST_F(CoworkObserve, UserNamesThatLeaveTheFolderAreNotUsed) {
    // With USER "..", the per-user candidate would be /Library/<file>.
    write_capture(root / "Library/com.anthropic.claudefordesktop.plist", R"(["userPrompts"])");
    write_capture(user_file("a/b"), R"(["userPrompts"])");
    write_capture(user_file("a\\b"), R"(["userPrompts"])");
    for (const char* user : {"..", "a/b", "a\\b", ""}) {
        ScopedEnv env("USER", std::string(user));
        EXPECT_EQ(cowork::observe().content_capture, std::nullopt) << user;
    }
    ScopedEnv unset("USER", std::nullopt);
    EXPECT_EQ(cowork::observe().content_capture, std::nullopt);
    write_capture(machine_file(), R"(["toolDetails"])");
    EXPECT_EQ(cowork::observe().content_capture, Strings{"toolDetails"});
}

TEST(CoworkStrings, OnlyArraysOfStrings) {
    using halvix::common::json::Json;
    EXPECT_EQ(cowork::strings(Json::parse(R"(["a","b","a"])")), (Strings{"a", "b", "a"}));
    EXPECT_EQ(cowork::strings(Json::array()), Strings{});
    EXPECT_EQ(cowork::strings(Json::parse(R"(["a",null])")), std::nullopt);
    EXPECT_EQ(cowork::strings(Json::parse(R"({"a":"b"})")), std::nullopt);
    EXPECT_EQ(cowork::strings(Json("a")), std::nullopt);
    EXPECT_EQ(cowork::item_name(ContentCapture::UserPrompts), "userPrompts");
    EXPECT_EQ(cowork::item_name(ContentCapture::ToolDetails), "toolDetails");
}

TEST(CoworkNeedsProfile, Table) {
    constexpr auto P = ContentCapture::UserPrompts;
    constexpr auto T = ContentCapture::ToolDetails;
    using Policy = std::optional<std::vector<ContentCapture>>;
    struct Case {
        bool installed;
        std::optional<Strings> observed;
        Policy policy;
        bool needs;
    };
    const std::vector<Case> cases{
        {true, Strings{"toolDetails", "userPrompts", "userPrompts"}, std::vector{P, T}, false},
        {true, std::nullopt, std::vector<ContentCapture>{}, false},  // both sets empty
        {true, Strings{}, std::vector<ContentCapture>{}, false},
        {true, Strings{"userPrompts", "somethingNew"}, std::vector{P}, false},  // unknown names ignored
        {true, Strings{"userPrompts"}, std::vector{P, T}, true},
        {true, Strings{"userPrompts", "toolDetails"}, std::vector{P}, true},
        {true, std::nullopt, std::vector{T}, true},
        {true, Strings{"UserPrompts"}, std::vector{P}, true},  // names are exact
        {true, Strings{"userPrompts"}, std::vector{P, P}, false},
        {true, Strings{"userPrompts"}, std::nullopt, false},     // no stored policy
        {false, Strings{"userPrompts"}, std::vector{T}, false},  // Claude Desktop absent
        {false, std::nullopt, std::vector{P}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const cowork::CoworkObservation observation{c.installed, c.observed};
        EXPECT_EQ(observation.needs_profile(c.policy), c.needs) << "case " << i;
        if (c.policy && c.installed) {
            EXPECT_EQ(observation.matches_policy(*c.policy), !c.needs) << "case " << i;
        }
    }
}

}  // namespace
