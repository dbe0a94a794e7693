/*
 * Builds a configuration profile as XML plist text that depends only on the capture items, writes
 * it into a folder and hands it to the system opener. Data flows from content_capture_value (fixed
 * order, no repeats) to items_json. That JSON text seeds both UUIDs through uuid_for and is
 * embedded as the otlpContentCapture string by profile_text. open_for_approval creates the folder,
 * overwrites the file in place and opens it, then the profiles pane.
 */
#include "application/tool_config/cowork_profile.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "application/tool_config/cowork.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/files.hpp"

namespace halvix::application::tool_config::cowork_profile {

namespace {

constexpr std::string_view kDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// Creates or truncates the file and writes the text.
std::expected<void, std::string> write_in_place(const fs::path& file, std::string_view text) {
    // Truncating an existing file is fine because the same items always produce the same text, so
    // a rewrite replaces the profile with identical or updated content.
    auto opened = platform::files::WritableFile::create_or_truncate(file, 0666);
    if (!opened) return std::unexpected(std::move(opened.error().message));
    if (auto written = opened->write_all(text); !written) return std::unexpected(std::move(written.error().message));
    if (auto closed = opened->close(); !closed) return std::unexpected(std::move(closed.error().message));
    return {};
}

}  // namespace

std::vector<std::string> content_capture_value(const std::vector<ContentCapture>& items) {
    std::vector<std::string> names;
    // The loop walks the two items in this fixed order, not the input's order, so [ToolDetails,
    // UserPrompts, ToolDetails] gives ["userPrompts","toolDetails"].
    for (ContentCapture item : {ContentCapture::UserPrompts, ContentCapture::ToolDetails}) {
        if (std::find(items.begin(), items.end(), item) != items.end()) {
            names.emplace_back(cowork::item_name(item));
        }
    }
    return names;
}

std::string items_json(const std::vector<ContentCapture>& items) {
    common::json::Json array = common::json::Json::array();
    for (auto& name : content_capture_value(items)) array.push_back(std::move(name));
    return common::json::dump_compact(array);
}

std::string uuid_for(std::string_view role, std::string_view items_json_text) {
    std::string seed;
    seed.reserve(kIdentifier.size() + role.size() + items_json_text.size() + 2);
    // The seed is identifier, line feed, role, line feed, items JSON. The separators keep role and
    // JSON from running together, so "payload" and "profile" give different UUIDs for the same
    // list.
    seed.append(kIdentifier).append("\n").append(role).append("\n").append(items_json_text);
    auto digest = platform::crypto::sha256(seed);
    std::array<std::uint8_t, 16> bytes{};
    // Only the first 16 of the digest's 32 bytes are used, one UUID's worth.
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // The high nibble of byte 6 becomes 5 (the version), and the top two bits of byte 8 become 10
    // (the RFC 4122 variant); the other bits stay from the hash.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 hex digits: 32 digits plus 4
        // dashes, which is the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

// Bytes other than the five special characters are copied unchanged, so UTF-8 text such as the
// Japanese display names passes through as is.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

std::string string_entry(std::string_view key, std::string_view value) {
    return "<key>" + xml_escape(key) + "</key><string>" + xml_escape(value) + "</string>";
}

std::string profile_text(const std::vector<ContentCapture>& items) {
    // The same JSON text seeds both UUIDs and becomes the preference's value; string_entry escapes
    // it, so ["userPrompts"] is written with &quot; around the name.
    const std::string json = items_json(items);
    const std::string payload_uuid = uuid_for("payload", json);
    const std::string profile_uuid = uuid_for("profile", json);
    const std::string six(6, ' ');
    const std::string two(2, ' ');

    // The array's size fixes the count: more initializers fail to compile, and fewer would leave
    // empty strings that still print as blank lines.
    const std::array<std::string, 25> lines{
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        std::string(kDoctype),
        R"(<plist version="1.0">)",
        "<dict>",
        "  <key>PayloadContent</key>",
        "  <array>",
        "    <dict>",
        six + string_entry("PayloadType", "com.anthropic.claudefordesktop"),
        six + string_entry("PayloadIdentifier", "cloud.halvix.desktop.cowork-content-capture.claude"),
        six + string_entry("PayloadUUID", payload_uuid),
        six + "<key>PayloadVersion</key><integer>1</integer>",
        six + string_entry("PayloadDisplayName", "Claude Desktop（Cowork の記録）"),
        six + string_entry("otlpContentCapture", json),
        "    </dict>",
        "  </array>",
        two + string_entry("PayloadDisplayName", "Halvix: Claude Cowork の記録設定"),
        two + string_entry("PayloadDescription",
                           "Halvix Desktop が作成した設定です。Claude Desktop（Cowork）が組織の Halvix "
                           "へ送る内容（利用者の入力・ツールの詳細）だけを決めます。Halvix の接続先などは含みません。"),
        two + string_entry("PayloadOrganization", "Halvix"),
        two + string_entry("PayloadIdentifier", kIdentifier),
        two + string_entry("PayloadType", "Configuration"),
        two + string_entry("PayloadUUID", profile_uuid),
        two + "<key>PayloadVersion</key><integer>1</integer>",
        two + string_entry("PayloadScope", "User"),
        "</dict>",
        "</plist>",
    };
    std::string text;
    // Every line, the last included, is followed by a line feed.
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::expected<void, std::string> open_for_approval(const fs::path& folder, const std::vector<ContentCapture>& items,
                                                   const platform::opener::Opener& opener) {
    if (auto made = platform::files::create_folders(folder); !made) {
        return std::unexpected(std::move(made.error().message));
    }

    // The file name is fixed, so each call replaces the profile written by an earlier call in the
    // same folder.
    const fs::path file = folder / kFileName;
    HALVIX_TRY(write_in_place(file, profile_text(items)));
    // Only this failure gets the Japanese prefix; folder and write errors are the operating
    // system's text as they come.
    if (auto opened = opener.open_file(file); !opened) {
        return std::unexpected("プロファイルを開けませんでした: " + opened.error());
    }
    // The profile is already offered; the settings pane only helps the user find it.
    (void)opener.open_url(kProfilesPaneUrl);
    return {};
}

}  // namespace halvix::application::tool_config::cowork_profile
