// The compiled-in configuration: its values, the permission set, the updater's
// key rule, and the page's files embedded compressed and read back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "application/handle/app_config/assets.hpp"
#include "application/handle/app_config/config.hpp"
#include "application/sign_in/manager_config.hpp"
#include "common/encoding.hpp"
#include "infrastructure/cloud_endpoint.hpp"
#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::handle::app_config {
namespace {

namespace fs = std::filesystem;

// A minisign public-key file for a key id and key of fixed bytes, in Base64.
std::string minisign_key(char fill = '\x07') {
    // Builds the key from the tag "Ed", an eight-byte key id of 0x01 bytes and 32 bytes of fill.
    // The key is Base64-encoded under a comment line, and the whole file is encoded again. The
    // file is 56 + 57 = 113 bytes, which gives the 152 Base64 characters checked below.
    const std::string key_bytes = "Ed" + std::string(8, '\x01') + std::string(32, fill);
    const std::string file = "untrusted comment: minisign public key 0101010101010101\n" +
                             common::encoding::base64_encode(key_bytes) + "\n";
    return common::encoding::base64_encode(file);
}

// A feed the builder accepts, used wherever only the key is under test.
constexpr const char* kFeed = "https://assets.halvix.example/desktop/updater/latest.json";

TEST(AppConfig, ContentSecurityPolicyExactly) {
    EXPECT_EQ(kContentSecurityPolicy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
              "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; "
              "base-uri 'self'; frame-ancestors 'none'");
    // The length is checked too, so a change anywhere in the policy text shows up.
    EXPECT_EQ(kContentSecurityPolicy.size(), 229u);
}

TEST(AppConfig, IdentityWindowAndServices) {
    auto config = build();
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->identifier, "cloud.halvix.desktop.v2");
    EXPECT_EQ(config->product_name, "Halvix");
    EXPECT_EQ(config->version, "0.4.21");
    EXPECT_EQ(config->package_name, "halvix-desktop-v2");
    EXPECT_EQ(config->content_security_policy, kContentSecurityPolicy);
    EXPECT_EQ(config->deep_link_schemes[0], "halvix-v2");
    EXPECT_TRUE(config->updater.feed.starts_with("https://"));
    EXPECT_TRUE(config->updater.feed.ends_with("/desktop/updater/latest.json"));
    EXPECT_EQ(config->public_api_base, infrastructure::cloud_endpoint::built_in_public_api_base());
    EXPECT_TRUE(infrastructure::cloud_endpoint::accepted_base_url(config->public_api_base).has_value());
    EXPECT_EQ(config->cloud_domain, infrastructure::cloud_endpoint::built_in_cloud_domain());
    EXPECT_EQ(config->identity_provider_base, built_in_identity_provider_base());
    // The record every run reads when none was built carries the same endpoints.
    EXPECT_EQ(compiled_in().public_api_base, config->public_api_base);
    EXPECT_EQ(compiled_in().cloud_domain, config->cloud_domain);
    EXPECT_EQ(compiled_in().identity_provider_base, config->identity_provider_base);
    EXPECT_EQ(compiled_in().updater.feed, config->updater.feed);

    const WindowConfig& w = config->window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Halvix");
    EXPECT_EQ(w.width, 360);
    EXPECT_EQ(w.height, 480);
    // {setting, value, expected}
    const std::map<std::string, std::pair<bool, bool>> flags = {
        {"visible", {w.visible, false}},         {"decorations", {w.decorations, false}},
        {"resizable", {w.resizable, false}},     {"maximizable", {w.maximizable, false}},
        {"minimizable", {w.minimizable, false}}, {"closable", {w.closable, true}},
        {"always_on_top", {w.always_on_top, true}}, {"skip_taskbar", {w.skip_taskbar, true}},
        {"focus", {w.focus, true}},              {"focusable", {w.focusable, true}},
        {"shadow", {w.shadow, true}},            {"transparent", {w.transparent, false}},
        {"fullscreen", {w.fullscreen, false}},   {"maximized", {w.maximized, false}},
        {"center", {w.center, false}},           {"drag_drop", {w.drag_drop, true}},
        {"zoom_hotkeys", {w.zoom_hotkeys, false}}, {"incognito", {w.incognito, false}},
        {"javascript", {w.javascript, true}},
    };
    for (const auto& [name, value] : flags) EXPECT_EQ(value.first, value.second) << name;

    EXPECT_EQ(kIcons[0], "icons/icon.png");
    EXPECT_EQ(kExternalBinaryName, "halvix-node");
}

TEST(AppConfig, PermissionSetDefaultOfMain) {
    const PermissionSet& set = default_permissions();
    EXPECT_EQ(set.name, "default");
    EXPECT_EQ(set.window, "main");
    // 101 entries, and 101 distinct pairs below, so no permission is listed twice.
    EXPECT_EQ(set.allowed.size(), 101u);
    std::map<std::string_view, int> per_service;
    std::set<std::pair<std::string_view, std::string_view>> unique;
    for (const Permission& p : set.allowed) {
        ++per_service[p.service];
        unique.emplace(p.service, p.operation);
    }
    EXPECT_EQ(unique.size(), 101u);
    // The per-service counts add up to the same 101: 8+4+5+22+8+1+12+4+28+3+1+1+4.
    const std::map<std::string_view, int> expected = {
        {"app", 8},   {"event", 4},      {"image", 5},      {"menu", 22},       {"path", 8},
        {"resources", 1}, {"tray", 12},  {"webview", 4},    {"window", 28},     {"login_item", 3},
        {"deep_link", 1}, {"process", 1}, {"updater", 4},
    };
    EXPECT_EQ(per_service, expected);

    struct Call {
        const char* window;
        const char* service;
        const char* operation;
        bool allowed;
    };
    // The main window may restart the process but not exit it. It may read its visibility but not
    // set its size. Any other window is allowed nothing.
    const Call calls[] = {
        {"main", "process", "restart", true},   {"main", "process", "exit", false},
        {"main", "dialog", "message", false},   {"main", "dialog", "open", false},
        {"main", "app", "version", true},       {"main", "event", "listen", true},
        {"main", "updater", "check", true},     {"main", "window", "set_size", false},
        {"main", "window", "is_visible", true}, {"other", "app", "version", false},
    };
    for (const Call& c : calls) {
        EXPECT_EQ(set.allows(c.window, c.service, c.operation), c.allowed)
            << c.window << " " << c.service << ":" << c.operation;
    }
}

TEST(AppConfig, UpdaterKeyRules) {
    const std::string key = minisign_key();
    EXPECT_EQ(key.size(), 152u);  // the Base64 of a two-line minisign public-key file

    struct KeyCase {
        const char* name;
        std::string key;
        bool builds;
        bool auto_update;
    };
    // An empty or blank key builds with no updater. A key that is not a minisign public key stops
    // the build.
    const KeyCase cases[] = {
        {"empty: no updater", "", true, false},
        {"white space only: no updater", " \t\n ", true, false},
        {"a minisign key", key, true, true},
        {"a key with surrounding blanks", "  " + key + "\n", true, true},
        {"not Base64", "not a key", false, false},
        {"Base64 of something else", common::encoding::base64_encode("hello\nworld\n"), false, false},
    };
    for (const KeyCase& c : cases) {
        auto config = build_with(UpdaterConfig{.feed = kFeed, .public_key = c.key});
        ASSERT_EQ(config.has_value(), c.builds) << c.name;
        if (config) {
            EXPECT_EQ(config->auto_update(), c.auto_update) << c.name;
        }
    }

    // The key id's first byte is 0x01 and the key's last byte is the fill, 7.
    auto parsed = parse_minisign_public_key(key);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->key_id[0], 1);
    EXPECT_EQ(parsed->key[31], 7);

    // A plain-http feed, a feed with the wrong path and text that is not a URL each stop the
    // build.
    for (const char* feed : {"http://assets.halvix.example/desktop/updater/latest.json",
                             "https://assets.halvix.example/other.json", "not a url"}) {
        EXPECT_FALSE(build_with(UpdaterConfig{.feed = feed, .public_key = key}).has_value()) << feed;
    }
}

// ---- Embedded assets ---------------------------------------------------------

std::string file_bytes(const fs::path& file) {
    // Read in binary mode, so the comparison is byte for byte.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileReadsBackByteForByte) {
    const fs::path ui = fs::path(HALVIX_UI_DIR);
    const fs::path placeholder = fs::path(HALVIX_UI_PLACEHOLDER);
    ASSERT_FALSE(embedded_assets().empty());
    std::string previous;
    std::size_t content_total = 0;
    std::size_t stream_total = 0;
    for (const EmbeddedAsset& asset : embedded_assets()) {
        ASSERT_TRUE(asset.path.starts_with("/")) << asset.path;
        // previous starts empty, which sorts before any path beginning with "/".
        EXPECT_LT(previous, asset.path);  // sorted, no repeats
        previous = std::string(asset.path);
        fs::path source = ui / asset.path.substr(1);
        // When the page was not built, index.html comes from the placeholder file.
        if (!fs::exists(source) && asset.path == "/index.html") source = placeholder;
        ASSERT_TRUE(fs::exists(source)) << asset.path;
        const std::string expected = file_bytes(source);
        EXPECT_EQ(asset.size, expected.size()) << asset.path;
        EXPECT_EQ(asset.content_type, content_type_for(asset.path));
        EXPECT_FALSE(asset.path.find("/node_modules/") != std::string_view::npos) << asset.path;
        content_total += expected.size();
        stream_total += asset.brotli.size();

        // The stream itself, and the file as it is served.
        const auto decoded = decode(asset);
        ASSERT_TRUE(decoded.has_value()) << asset.path << ": " << decoded.error();
        EXPECT_TRUE(*decoded == expected) << asset.path;
        const auto served = find_asset(asset.path);
        ASSERT_TRUE(served.has_value()) << asset.path;
        EXPECT_EQ(served->path, asset.path);
        EXPECT_EQ(served->content_type, asset.content_type);
        EXPECT_TRUE(served->bytes == expected) << asset.path;
    }
    // The page's text compresses to well under half its size.
    EXPECT_LT(stream_total * 2, content_total);
}

// A file is decoded for each answer and freed with it: nothing decoded stays
// once the answer is gone.
TEST(EmbeddedAssets, AnAnswersBytesLiveWithTheAnswer) {
    std::weak_ptr<const std::string> first;
    {
        auto index = find_asset("/index.html");
        ASSERT_TRUE(index.has_value());
        ASSERT_NE(index->decoded, nullptr);
        // The answer's bytes point into its decoded buffer.
        EXPECT_EQ(index->bytes.data(), index->decoded->data());
        first = index->decoded;
        // The copy shares the decoded buffer, so resetting the original leaves it alive.
        const std::optional<Asset> copy = index;
        index.reset();
        EXPECT_FALSE(first.expired()) << "a copy of the answer keeps its bytes";
        EXPECT_NE(copy->bytes.find("<html"), std::string_view::npos);
    }
    // Once both answers are gone, nothing holds the decoded bytes.
    EXPECT_TRUE(first.expired());
}

// A stream that does not decode to its recorded size is an error that names the file.
TEST(EmbeddedAssets, AStreamThatDoesNotDecodeNamesTheFile) {
    const EmbeddedAsset index = embedded_assets()[0];
    struct Case {
        const char* name;
        EmbeddedAsset asset;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cut short", EmbeddedAsset{index.path, index.content_type, index.brotli.substr(0, index.brotli.size() / 2), index.size},
         "the brotli stream ends early"},
        {"a wrong size", EmbeddedAsset{index.path, index.content_type, index.brotli, index.size + 1},
         fmt::format("the brotli stream holds {} bytes, not {}", index.size, index.size + 1)},
    };
    for (const Case& c : cases) {
        const auto decoded = decode(c.asset);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), fmt::format("the embedded file {} cannot be read: {}", index.path, c.error)) << c.name;
    }
}

TEST(EmbeddedAssets, OnlyThePageItselfIsTaken) {
    test_support::ScopedTempDir ui;
    const char* files[] = {
        "index.html", "app.js", "assets/x.css", "logos/ai-clients/claude.svg", "src/bridge.mjs",
        // what builds or tests the page, not the page
        "node_modules/pkg/index.js", "test/rules.test.mjs", "tests/page.js", "e2e/flow.js", ".hidden/a.js",
        ".eslintrc", "package.json", "package-lock.json", "README.md", "src/bridge.test.mjs",
        "src/view.spec.js", "playwright.config.mjs", "test-results/shot.png", "screenshots/light.png",
    };
    for (const char* name : files) {
        fs::create_directories((ui / name).parent_path());
        std::ofstream(ui / name) << name;
    }
    const auto listed = test_support::run_program(
        HALVIX_CMAKE_COMMAND,
        {"-DUI_DIR=" + ui.path().string(), "-P", std::string(HALVIX_SOURCE_DIR) + "/cmake/list_ui_files.cmake"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    // Sorted, and limited to the five page files; everything else in the directory is left out.
    EXPECT_EQ(listed.stdout_text,
              "/app.js\n/assets/x.css\n/index.html\n/logos/ai-clients/claude.svg\n/src/bridge.mjs\n");
}

TEST(EmbeddedAssets, IndexAndLookups) {
    auto index = find_asset("/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    EXPECT_NE(index->bytes.find("<html"), std::string_view::npos);
    // An empty path, "/" and index.html with a query or fragment all give index.html.
    for (const char* path : {"", "/", "/index.html?v=1", "/index.html#top"}) {
        auto found = find_asset(path);
        ASSERT_TRUE(found.has_value()) << path;
        EXPECT_EQ(found->path, "/index.html") << path;
    }
    // A path without the leading slash, a wrong letter case and a parent step all fail.
    for (const char* path : {"/missing.js", "index.html", "/INDEX.HTML", "/../index.html"}) {
        EXPECT_FALSE(find_asset(path).has_value()) << path;
    }
}

TEST(EmbeddedAssets, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-DxTUar37.js", "text/javascript; charset=utf-8"},
        {"/src/bridge.mjs", "text/javascript; charset=utf-8"},
        {"/assets/index-DJzeWotX.css", "text/css; charset=utf-8"},
        {"/logos/ai-clients/claude.svg", "image/svg+xml"},
        {"/icons/ICON.PNG", "image/png"},
        {"/favicon.ico", "image/x-icon"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/data/strings.json", "application/json"},
        {"/LICENSE", "application/octet-stream"},
        {"/archive.tar.zst", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace halvix::application::handle::app_config
