// The Cowork configuration profile: exact text, UUIDs, and the hand-over to the
// default handler.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "application/tool_config/cowork_profile.hpp"
#include "application/tool_config/test_support.hpp"
#include "platform/plist.hpp"

namespace {

namespace cowork_profile = halvix::application::tool_config::cowork_profile;
namespace plist = halvix::platform::plist;
using halvix::application::tool_config::ContentCapture;
using halvix::tool_config_test::mode_of;
using halvix::tool_config_test::read_file;
using halvix::tool_config_test::TempDir;
using halvix::tool_config_test::write_file;

constexpr auto kPrompts = ContentCapture::UserPrompts;
constexpr auto kTools = ContentCapture::ToolDetails;

// Records what it was asked to open and fails where told to.
class FakeOpener final : public halvix::platform::opener::Opener {
public:
    [[nodiscard]] std::expected<void, std::string> open_file(const std::filesystem::path& file) const override {
        calls.push_back("file:" + file.string());
        if (fail_file) return std::unexpected(std::string("no handler"));
        return {};
    }
    [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) const override {
        calls.push_back("url:" + std::string(url));
        if (fail_url) return std::unexpected(std::string("no settings"));
        return {};
    }
    mutable std::vector<std::string> calls;
    bool fail_file = false;
    bool fail_url = false;
};

std::string golden_profile(const std::string& escaped_items, const std::string& payload_uuid,
                           const std::string& profile_uuid) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>PayloadContent</key>\n"
           "  <array>\n"
           "    <dict>\n"
           "      <key>PayloadType</key><string>com.anthropic.claudefordesktop</string>\n"
           "      <key>PayloadIdentifier</key><string>cloud.halvix.desktop.cowork-content-capture.claude</string>\n"
           "      <key>PayloadUUID</key><string>" + payload_uuid + "</string>\n"
           "      <key>PayloadVersion</key><integer>1</integer>\n"
           "      <key>PayloadDisplayName</key><string>Claude Desktop（Cowork の記録）</string>\n"
           "      <key>otlpContentCapture</key><string>" + escaped_items + "</string>\n"
           "    </dict>\n"
           "  </array>\n"
           "  <key>PayloadDisplayName</key><string>Halvix: Claude Cowork の記録設定</string>\n"
           "  <key>PayloadDescription</key><string>Halvix Desktop が作成した設定です。Claude Desktop（Cowork）が組織の "
           "Halvix へ送る内容（利用者の入力・ツールの詳細）だけを決めます。Halvix の接続先などは含みません。</string>\n"
           "  <key>PayloadOrganization</key><string>Halvix</string>\n"
           "  <key>PayloadIdentifier</key><string>cloud.halvix.desktop.cowork-content-capture</string>\n"
           "  <key>PayloadType</key><string>Configuration</string>\n"
           "  <key>PayloadUUID</key><string>" + profile_uuid + "</string>\n"
           "  <key>PayloadVersion</key><integer>1</integer>\n"
           "  <key>PayloadScope</key><string>User</string>\n"
           "</dict>\n"
           "</plist>\n";
}

TEST(CoworkProfile, GoldenTextForBothItems) {
    EXPECT_EQ(cowork_profile::profile_text({kPrompts, kTools}),
              golden_profile("[&quot;userPrompts&quot;,&quot;toolDetails&quot;]",
                             "49A0ED59-B478-54B3-BB0B-EB756EAFA919", "DBCACB7B-882F-575A-B637-9070B487FD10"));
}

TEST(CoworkProfile, GoldenTextForAnEmptyList) {
    EXPECT_EQ(cowork_profile::profile_text({}),
              golden_profile("[]", "00A3151E-4D15-5192-8F22-E0F6A08EAEF6", "2B395752-8282-53BD-BE9A-544BA8A19388"));
}

TEST(CoworkProfile, ItemsAreWrittenOnceInFixedOrder) {
    struct Case {
        std::vector<ContentCapture> items;
        std::string json;
    };
    const std::vector<Case> cases{
        {{}, "[]"},
        {{kPrompts}, R"(["userPrompts"])"},
        {{kTools}, R"(["toolDetails"])"},
        {{kTools, kPrompts}, R"(["userPrompts","toolDetails"])"},
        {{kPrompts, kTools, kPrompts}, R"(["userPrompts","toolDetails"])"},
        {{kTools, kTools}, R"(["toolDetails"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(cowork_profile::items_json(c.items), c.json);
    EXPECT_EQ(cowork_profile::content_capture_value({kTools, kPrompts}),
              (std::vector<std::string>{"userPrompts", "toolDetails"}));
    const std::string reference = cowork_profile::profile_text({kPrompts, kTools});
    EXPECT_EQ(cowork_profile::profile_text({kTools, kPrompts}), reference);
    EXPECT_EQ(cowork_profile::profile_text({kPrompts, kTools, kPrompts}), reference);
    EXPECT_NE(cowork_profile::profile_text({kPrompts}), reference);
}

TEST(CoworkProfile, UuidsAreVersionFiveUpperCaseAndDifferByRole) {
    const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    for (const char* json : {"[]", R"(["userPrompts"])", R"(["toolDetails"])", R"(["userPrompts","toolDetails"])"}) {
        const std::string payload = cowork_profile::uuid_for("payload", json);
        const std::string profile = cowork_profile::uuid_for("profile", json);
        EXPECT_TRUE(std::regex_match(payload, shape)) << payload;
        EXPECT_TRUE(std::regex_match(profile, shape)) << profile;
        EXPECT_NE(payload, profile);
        EXPECT_EQ(cowork_profile::uuid_for("payload", json), payload);  // stable
    }
    EXPECT_EQ(cowork_profile::uuid_for("payload", R"(["userPrompts"])"), "337052E0-3B83-550B-A108-9D39897AA64A");
    EXPECT_EQ(cowork_profile::uuid_for("profile", R"(["toolDetails"])"), "C54D4B5D-DE78-5122-85DE-F24420AD408E");
}

TEST(CoworkProfile, XmlEscapeAndEntries) {
    EXPECT_EQ(cowork_profile::xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(cowork_profile::xml_escape("&lt;"), "&amp;lt;");  // no entity is left unescaped
    EXPECT_EQ(cowork_profile::xml_escape("プロファイル"), "プロファイル");
    EXPECT_EQ(cowork_profile::string_entry("k<", "v&"), "<key>k&lt;</key><string>v&amp;</string>");
}

TEST(CoworkProfile, TheProfileIsAPropertyListThatSetsThePreference) {
    TempDir dir;
    write_file(dir / "p.mobileconfig", cowork_profile::profile_text({kPrompts}));
    auto profile = plist::read_file(dir / "p.mobileconfig");
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(*profile->find_string("PayloadType"), "Configuration");
    EXPECT_EQ(*profile->find_string("PayloadScope"), "User");
    EXPECT_EQ(*profile->find_string("PayloadUUID"), "2EC116D3-45BA-5570-A969-0024CDAA188A");
    ASSERT_NE(profile->find("PayloadContent"), nullptr);
    const auto* payloads = profile->find("PayloadContent")->as_array();
    ASSERT_NE(payloads, nullptr);
    ASSERT_EQ(payloads->size(), 1u);
    EXPECT_EQ(*(*payloads)[0].find_string("PayloadType"), "com.anthropic.claudefordesktop");
    EXPECT_EQ(*(*payloads)[0].find_string("otlpContentCapture"), R"(["userPrompts"])");
    EXPECT_EQ((*payloads)[0].find("PayloadVersion")->as_int64(), 1);
}

TEST(CoworkProfile, OpenForApprovalWritesOpensAndShowsTheSettingsPane) {
    TempDir dir;
    const auto folder = dir / "data" / "Halvix" / "profiles";  // ancestors are missing
    FakeOpener opener;
    ASSERT_TRUE(cowork_profile::open_for_approval(folder, {kTools, kPrompts}, opener).has_value());
    const auto file = folder / "Halvix-Cowork.mobileconfig";
    EXPECT_EQ(read_file(file), cowork_profile::profile_text({kPrompts, kTools}));
    EXPECT_EQ(opener.calls, (std::vector<std::string>{
                                "file:" + file.string(),
                                "url:x-apple.systempreferences:com.apple.Profiles-Settings.extension"}));

    // A second call rewrites identical bytes; another list replaces the text.
    ASSERT_TRUE(cowork_profile::open_for_approval(folder, {kPrompts, kTools}, opener).has_value());
    EXPECT_EQ(read_file(file), cowork_profile::profile_text({kPrompts, kTools}));
    ASSERT_TRUE(cowork_profile::open_for_approval(folder, {}, opener).has_value());
    EXPECT_EQ(read_file(file), cowork_profile::profile_text({}));
    EXPECT_EQ(mode_of(file) & 0600, 0600u);
}

TEST(CoworkProfile, OpenForApprovalErrors) {
    TempDir dir;
    {
        FakeOpener opener;
        opener.fail_url = true;  // the settings pane is only a help
        EXPECT_TRUE(cowork_profile::open_for_approval(dir / "a", {kPrompts}, opener).has_value());
    }
    {
        FakeOpener opener;
        opener.fail_file = true;
        auto result = cowork_profile::open_for_approval(dir / "b", {kPrompts}, opener);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "プロファイルを開けませんでした: no handler");
        EXPECT_EQ(opener.calls.size(), 1u);  // the pane is not opened after a failure
    }
    {
        // The folder's place is taken by a file.
        write_file(dir / "c", "x");
        FakeOpener opener;
        auto result = cowork_profile::open_for_approval(dir / "c", {kPrompts}, opener);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().empty());
        EXPECT_TRUE(opener.calls.empty());
    }
    {
        // The profile's name is taken by a folder.
        std::filesystem::create_directories(dir / "d" / "Halvix-Cowork.mobileconfig");
        FakeOpener opener;
        auto result = cowork_profile::open_for_approval(dir / "d", {kPrompts}, opener);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::make_error_code(std::errc::is_a_directory).message());
        EXPECT_TRUE(opener.calls.empty());
    }
}

}  // namespace
