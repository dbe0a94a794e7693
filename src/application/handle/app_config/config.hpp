#pragma once
// The application's configuration, compiled into the executable: identity, the
// one window, the page's content security policy, the permission set of the
// window, the deep-link scheme, the updater's feed and signing key, the product's
// endpoints, the bundle and the embedded page (assets.hpp). Nothing of it is read
// from disk at run time; every value lives here (and in config.cpp). The record
// travels on the application handle, where tests put one of their own.
//
// The release feed and the updater's public key are set per build (CMake cache
// variables HALVIX_UPDATER_FEED and HALVIX_UPDATER_PUBLIC_KEY). An empty key
// means no updater at all.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvix::application::handle::app_config {

// ---- Identity -------------------------------------------------------------------

inline constexpr std::string_view kIdentifier = "cloud.halvix.desktop.v2";
inline constexpr std::string_view kProductName = "Halvix";
inline constexpr std::string_view kPackageName = "halvix-desktop-v2";
// The application's version (a semantic version), the build's project version.
inline constexpr std::string_view kVersion = HALVIX_VERSION;

// ---- Security --------------------------------------------------------------------

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
    "frame-ancestors 'none'";

// One shell operation the page may invoke: its service and operation names.
struct Permission {
    std::string_view service;
    std::string_view operation;

    bool operator==(const Permission&) const = default;
};

// The permission set applied to a window.
struct PermissionSet {
    std::string_view name;
    std::string_view window;
    std::span<const Permission> allowed;

    // Whether the page of `window` may invoke the shell operation. The
    // application's own commands are not in the set and always allowed.
    [[nodiscard]] bool allows(std::string_view window_label, std::string_view service,
                              std::string_view operation) const;
};

// The set "default" of the window "main" (101 shell operations).
const PermissionSet& default_permissions();

// ---- The window ------------------------------------------------------------------

struct WindowConfig {
    std::string_view label = "main";
    std::string_view url = "index.html";  // from the embedded assets
    std::string_view title = kProductName;
    double width = 360;   // logical points
    double height = 480;  // logical points
    bool visible = false;
    bool decorations = false;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = true;
    bool always_on_top = true;
    bool skip_taskbar = true;
    bool focus = true;
    bool focusable = true;
    bool shadow = true;
    bool transparent = false;
    bool fullscreen = false;
    bool maximized = false;
    bool center = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool incognito = false;
    bool javascript = true;
};

// ---- Updater ---------------------------------------------------------------------

inline constexpr std::string_view kUpdaterFeedPath = "/desktop/updater/latest.json";
// The request header the page sends with its feed checks.
inline constexpr std::string_view kUpdaterProfileHeader = "X-Halvix-Profile";
inline constexpr std::string_view kUpdaterProfileValue = "organization";

struct UpdaterConfig {
    std::string feed;  // https URL ending in kUpdaterFeedPath
    // The minisign public-key file (comment line, key line) as standard Base64
    // (152 characters); empty: no updater.
    std::string public_key;
};

// The key trimmed of white space; none when nothing is left (no updater).
std::optional<std::string> usable_public_key(std::string_view key);

// The Ed25519 public key of a usable minisign key text: the key id (8 bytes)
// and the key (32 bytes). An error when the text is not a minisign public-key
// file in Base64.
struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};
std::expected<MinisignKey, std::string> parse_minisign_public_key(std::string_view base64_text);

// ---- Bundle ----------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> kIcons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
// The JavaScript runtime of the sidecar, beside the main executable.
inline constexpr std::string_view kExternalBinary = "binaries/halvix-node";
inline constexpr std::string_view kExternalBinaryName = "halvix-node";

// ---- The record ------------------------------------------------------------------

struct AppConfig {
    std::string_view identifier = kIdentifier;
    std::string_view product_name = kProductName;
    std::string_view version = kVersion;
    std::string_view package_name = kPackageName;
    WindowConfig window;
    std::string_view content_security_policy = kContentSecurityPolicy;
    const PermissionSet* permissions = nullptr;
    std::array<std::string_view, 1> deep_link_schemes{};
    UpdaterConfig updater;
    // The product's public API (https base URL): the build's HALVIX_PUBLIC_API_BASE.
    std::string public_api_base;
    // The product's cloud domain (HALVIX_CLOUD_DOMAIN): managers named by connect
    // links and look-ups are proper subdomains of it.
    std::string cloud_domain;
    // The identity provider's base as configured (HALVIX_IDENTITY_PROVIDER_BASE);
    // sign_in::manager_config::keycloak_url normalises it.
    std::string identity_provider_base;

    // Whether automatic updates are on: the key, trimmed, is not empty.
    [[nodiscard]] bool auto_update() const { return usable_public_key(updater.public_key).has_value(); }
};

// Builds the record of this build. Fails when a constant does not read (the
// release feed is not an https URL with the feed path, or a non-empty key is
// not a minisign public key): the application then does not start.
std::expected<AppConfig, std::string> build();

// The record of this build without its checks: the values every run reads when
// no configuration was built (in-process callers and tests that set none).
const AppConfig& compiled_in();

// The identity-provider base compiled into this build.
std::string_view built_in_identity_provider_base();

// As build(), with the updater's settings given (tests, and builds of the
// record from other values).
std::expected<AppConfig, std::string> build_with(UpdaterConfig updater);

}  // namespace halvix::application::handle::app_config
