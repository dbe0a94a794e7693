/*
 * Holds the compiled-in configuration and its checks: the fixed permission table of the one
 * window, lookups against it, parsing of the updater's minisign public key and the building of the
 * AppConfig record. compiled_in builds the record once from build-time macros and the cloud
 * endpoints. build and build_with first check the release feed and any non-empty key, then copy
 * that record and replace only its updater settings. Several static_asserts tie constants
 * together, so a mismatch stops the build rather than the run.
 */
#include "application/handle/app_config/config.hpp"

#include <algorithm>
#include <utility>

#include "application/handle/desktop_services.hpp"
#include "application/handle/page_services.hpp"
#include "common/encoding.hpp"
#include "common/try.hpp"
#include "infrastructure/cloud_endpoint.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/logging.hpp"
#include "platform/url.hpp"

#ifndef HALVIX_UPDATER_FEED
// Used only when the build defines no feed of its own, and check_feed must still accept it at
// start.
#define HALVIX_UPDATER_FEED "https://assets.halvix.example/desktop/updater/latest.json"
#endif
#ifndef HALVIX_UPDATER_PUBLIC_KEY
#define HALVIX_UPDATER_PUBLIC_KEY ""
#endif

namespace halvix::application::handle::app_config {

// One identifier names the bundle, the log folder, the keychain service and the
// managed-settings file.
static_assert(kIdentifier == infrastructure::credential_store::kService);
static_assert(kIdentifier == infrastructure::logging::kLogFolderName);
// Pins the policy's length, so any edit to the policy text fails to compile until this count
// changes too.
static_assert(kContentSecurityPolicy.size() == 229);

namespace {

// The group counts in the comments add up to the array's 101 entries. The lookups scan the table
// linearly, so the order of the entries carries no meaning.
constexpr std::array<Permission, 101> kDefaultPermissions{{
    // application information (8)
    {"app", "version"},
    {"app", "name"},
    {"app", "identifier"},
    {"app", "bundle_type"},
    {"app", "shell_version"},
    {"app", "supports_multiple_windows"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    // events (4)
    {"event", "listen"},
    {"event", "unlisten"},
    {"event", "emit"},
    {"event", "emit_to"},
    // images (5)
    {"image", "new"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "rgba"},
    {"image", "size"},
    // menus (22)
    {"menu", "new"},
    {"menu", "append"},
    {"menu", "prepend"},
    {"menu", "insert"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "items"},
    {"menu", "get"},
    {"menu", "popup"},
    {"menu", "create_default"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_window_menu"},
    {"menu", "text"},
    {"menu", "set_text"},
    {"menu", "is_enabled"},
    {"menu", "set_enabled"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_windows_menu"},
    {"menu", "set_as_help_menu"},
    {"menu", "is_checked"},
    {"menu", "set_checked"},
    {"menu", "set_icon"},
    // paths (8)
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},
    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    // resources (1)
    {"resources", "close"},
    // tray (12)
    {"tray", "new"},
    {"tray", "get_by_id"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"tray", "set_temp_dir_path"},
    // web view (4)
    {"webview", "get_all_webviews"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"webview", "toggle_devtools"},
    // window: 27 read-only queries and toggle-maximize (28)
    {"window", "get_all_windows"},
    {"window", "scale_factor"},
    {"window", "inner_position"},
    {"window", "outer_position"},
    {"window", "inner_size"},
    {"window", "outer_size"},
    {"window", "is_fullscreen"},
    {"window", "is_minimized"},
    {"window", "is_maximized"},
    {"window", "is_focused"},
    {"window", "is_decorated"},
    {"window", "is_resizable"},
    {"window", "is_maximizable"},
    {"window", "is_minimizable"},
    {"window", "is_closable"},
    {"window", "is_visible"},
    {"window", "is_enabled"},
    {"window", "is_always_on_top"},
    {"window", "is_always_on_bottom"},
    {"window", "is_visible_on_all_workspaces"},
    {"window", "title"},
    {"window", "theme"},
    {"window", "current_monitor"},
    {"window", "primary_monitor"},
    {"window", "monitor_from_point"},
    {"window", "available_monitors"},
    {"window", "cursor_position"},
    {"window", "toggle_maximize"},
    // login item (3)
    {"login_item", "enable"},
    {"login_item", "disable"},
    {"login_item", "is_enabled"},
    // deep link (1)
    {"deep_link", "get_current"},
    // process (1): restart, not exit
    {"process", "restart"},
    // updater (4)
    {"updater", "check"},
    {"updater", "download"},
    {"updater", "install"},
    {"updater", "download_and_install"},
}};

// The set is bound to the window labelled main; allows rejects any other label before it looks at
// operations.
const PermissionSet kDefaultPermissionSet{"default", "main", kDefaultPermissions};

// Whether the set grants a page service, named "service.operation".
constexpr bool grants(std::string_view name) {
    // A name without a dot grants nothing. Only the first dot splits the name, so "menu.set_text"
    // looks up the service menu and the operation set_text.
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    const Permission wanted{name.substr(0, dot), name.substr(dot + 1)};
    return std::ranges::find(kDefaultPermissions, wanted) != kDefaultPermissions.end();
}
// Evaluated at compile time: each page-service name must appear in the table, so adding a page
// call without its permission stops the build.
static_assert(std::ranges::all_of(page_service::kWindowServices, grants) &&
                  std::ranges::all_of(page_service::kApplicationServices, grants),
              "the window's permission set must grant every service the page calls");

// The same six characters that isspace matches in the C locale, without depending on the current
// locale.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::expected<void, std::string> check_feed(std::string_view feed) {
    auto parsed = platform::url::parse(feed);
    // A parse failure, a scheme other than https, any other path, or a user name or password in
    // the URL all give the same refusal.
    if (!parsed || parsed->scheme() != "https" || parsed->pathname() != kUpdaterFeedPath || parsed->has_credentials()) {
        return std::unexpected(std::string("the updater's release feed is not an https URL ending in ") +
                               std::string(kUpdaterFeedPath));
    }
    return {};
}

}  // namespace

bool PermissionSet::allows(std::string_view window_label, std::string_view service, std::string_view operation) const {
    // The label is checked first, so a page in any other window is refused every operation,
    // whatever the table holds.
    if (window_label != window) return false;
    const Permission wanted{service, operation};
    return std::ranges::find(allowed, wanted) != allowed.end();
}

const PermissionSet& default_permissions() { return kDefaultPermissionSet; }

// Both ends are trimmed with the same white-space set, so a key made only of white space counts as
// no key.
std::optional<std::string> usable_public_key(std::string_view key) {
    while (!key.empty() && is_white_space(key.front())) key.remove_prefix(1);
    while (!key.empty() && is_white_space(key.back())) key.remove_suffix(1);
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::expected<MinisignKey, std::string> parse_minisign_public_key(std::string_view base64_text) {
    const std::string refused = "the updater's public key is not a minisign public key";
    // The outer Base64 wraps the whole key file. Its first line must begin with the comment
    // marker, and everything after the first newline is the key line.
    auto file = common::encoding::base64_decode(base64_text);
    if (!file) return std::unexpected(refused);
    std::string_view text = *file;
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos || !text.starts_with("untrusted comment:")) {
        return std::unexpected(refused);
    }
    std::string_view key_line = text.substr(first_end + 1);
    while (!key_line.empty() && is_white_space(key_line.back())) key_line.remove_suffix(1);
    auto key_bytes = common::encoding::base64_decode(key_line);
    // The decoded key line must be exactly 42 bytes: the two-byte "Ed" tag, then an 8-byte key id
    // at offset 2 and a 32-byte key at offset 10, as the copies below read them.
    if (!key_bytes || key_bytes->size() != 42 || !key_bytes->starts_with("Ed")) return std::unexpected(refused);
    MinisignKey key;
    std::copy_n(key_bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(key_bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::string_view built_in_identity_provider_base() { return HALVIX_IDENTITY_PROVIDER_BASE; }

const AppConfig& compiled_in() {
    // An immediately invoked lambda builds the record once, on the first call. Later calls return
    // the same object, so callers copy it to change a field, as build_with does.
    static const AppConfig config = [] {
        AppConfig built;
        built.permissions = &kDefaultPermissionSet;
        built.deep_link_schemes = {kUrlScheme};
        // The macros go in unchecked: compiled_in runs neither check_feed nor the key parsing,
        // which only build and build_with do.
        built.updater = UpdaterConfig{.feed = HALVIX_UPDATER_FEED, .public_key = HALVIX_UPDATER_PUBLIC_KEY};
        built.public_api_base = std::string(infrastructure::cloud_endpoint::built_in_public_api_base());
        built.cloud_domain = std::string(infrastructure::cloud_endpoint::built_in_cloud_domain());
        built.identity_provider_base = std::string(built_in_identity_provider_base());
        return built;
    }();
    return config;
}

std::expected<AppConfig, std::string> build_with(UpdaterConfig updater) {
    HALVIX_TRY(check_feed(updater.feed));
    // Only a trimmed, non-empty key is parsed, but the record keeps the key as given; auto_update
    // trims it again when asked.
    if (auto key = usable_public_key(updater.public_key)) {
        HALVIX_TRY(parse_minisign_public_key(*key));
    }
    // The copy keeps the permissions pointer at the static set and every endpoint as compiled in;
    // only the updater settings differ.
    AppConfig config = compiled_in();
    config.updater = std::move(updater);
    return config;
}

std::expected<AppConfig, std::string> build() {
    return build_with(UpdaterConfig{.feed = HALVIX_UPDATER_FEED, .public_key = HALVIX_UPDATER_PUBLIC_KEY});
}

}  // namespace halvix::application::handle::app_config
