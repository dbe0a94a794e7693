#pragma once
// Which manager and organisation to use: the organisation's managed settings,
// the choice between managed and remembered values, the one normalisation of
// manager URLs into a manager target (with the manager's API base), the identity
// provider's base URL fixed at build time, and this machine's display name. No
// state is kept here.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"

namespace halvix::application::sign_in::manager_config {

// Application identifier; the managed settings are "<identifier>.plist".
inline constexpr std::string_view kApplicationId = "cloud.halvix.desktop.v2";
inline constexpr std::string_view kManagedPreferencesDir = "/Library/Managed Preferences";

inline constexpr std::string_view kInvalidManagerUrl = "管理サーバーのURLが不正です";
inline constexpr std::string_view kManagerUrlNotHttps = "管理サーバーのURLはhttps://で指定してください";
inline constexpr std::string_view kManagerUrlMissing = "管理サーバーのURLが設定されていません。管理者に確認してください";

inline constexpr std::size_t kMaxDeviceNameChars = 64;
inline constexpr std::string_view kFallbackDeviceName = "Halvix Desktop";

// Values of the organisation's managed settings, exactly as stored (neither
// trimmed nor checked; the callers do that).
struct ManagedSettings {
    std::optional<std::string> manager_url;        // "managerUrl"
    std::optional<std::string> organization_code;  // "organizationCode"
    friend bool operator==(const ManagedSettings&, const ManagedSettings&) = default;
};

// The files looked at, in order, under the platform layer's system root: the
// user's own folder below the managed-preferences folder (only when USER is set,
// valid UTF-8, not empty, not "." or "..", and without "/"), then the
// managed-preferences folder itself.
std::vector<std::filesystem::path> managed_settings_paths();

// The first of those files that reads as a property list whose top level is a
// dictionary supplies the string values of "managerUrl" and "organizationCode";
// values of other types count as absent. Never fails: missing, unreadable or
// malformed files are skipped silently.
ManagedSettings read_managed_settings();

// A manager URL taken apart once, where it is read (the managed settings, the
// remembered URL at sign-in, the setting "managerUrl" or the organisation
// profile), and handed down to the requests as it is. Only
// `parse_manager_target` makes one: every target holds a normalised https URL.
class ManagerTarget {
public:
    // The manager URL, normalised: https with a host, no query or fragment, no
    // trailing "/".
    [[nodiscard]] const std::string& url() const { return url_; }
    // The same URL as a record (what parsing `url` gives).
    [[nodiscard]] const platform::url::Url& location() const { return location_; }
    // The base that manager paths are appended to: `url` without a final "t"
    // segment followed by a non-empty code.
    [[nodiscard]] const std::string& api_base() const { return api_base_; }
    // The address of a manager path ("/api/auth/config", "/auth/desktop/start"):
    // the API base followed by the path.
    [[nodiscard]] std::string endpoint(std::string_view path) const { return api_base_ + std::string(path); }
    // The same address as a record, for adding a query. `path` is a constant
    // path of plain segments.
    [[nodiscard]] platform::url::Url endpoint_url(std::string_view path) const;

    friend bool operator==(const ManagerTarget& a, const ManagerTarget& b) { return a.url_ == b.url_; }

private:
    friend std::expected<ManagerTarget, std::string> parse_manager_target(std::string_view text);
    ManagerTarget(platform::url::Url location, platform::url::Url api_base);

    platform::url::Url location_;
    std::string url_;
    platform::url::Url api_base_location_;
    std::string api_base_;
};

// Trimmed, parsed as an absolute URL, https with a host, query and fragment
// removed, every trailing "/" removed; the API base taken from the same parse.
// Errors: kInvalidManagerUrl, kManagerUrlNotHttps.
std::expected<ManagerTarget, std::string> parse_manager_target(std::string_view text);

// The manager URL of `parse_manager_target`.
std::expected<std::string, std::string> normalize_http_url(std::string_view text);

// `resolve_manager_url` as a target.
std::expected<ManagerTarget, std::string> resolve_manager_target(const ManagedSettings& managed,
                                                                 const std::optional<std::string>& remembered_url);

// The managed manager URL when it is not blank (even when it is then refused),
// else the remembered one when not blank, both trimmed and normalised; else
// kManagerUrlMissing.
std::expected<std::string, std::string> resolve_manager_url(const ManagedSettings& managed,
                                                            const std::optional<std::string>& remembered_url);

// The first source that supplies a candidate decides: the managed code
// (trimmed, not blank), the segment after the first "t" segment of the manager
// URL's path, the remembered code (trimmed, not blank). The candidate is
// returned only when it is an organisation code; otherwise none, and no later
// source is tried.
std::optional<std::string> resolve_organization_code(const ManagedSettings& managed, std::string_view manager_url,
                                                     const std::optional<std::string>& remembered_code);
// The same for a manager already taken apart.
std::optional<std::string> resolve_organization_code(const ManagedSettings& managed, const ManagerTarget& manager,
                                                     const std::optional<std::string>& remembered_code);

// The identity provider's base (https, host only) as configured, normalised; none
// when the configured value is blank or not an https URL.
std::optional<std::string> keycloak_url(std::string_view configured);


// This machine's display name: the pretty host name (PRETTY_HOSTNAME of
// /etc/machine-info under the system root), else the host name; control
// characters dropped, at most 64 characters, trimmed; kFallbackDeviceName when
// nothing is left. Never empty.
std::string device_name();

// The unsanitised name: the first source whose text, with invalid UTF-8 replaced
// and trimmed, is not empty; the empty text when none is.
std::string raw_device_name();

// Drops U+0000..U+001F and U+007F..U+009F, keeps the first 64 characters, trims;
// kFallbackDeviceName when empty.
std::string sanitize_device_name(std::string_view raw);

// PRETTY_HOSTNAME from the text of a machine-info file (KEY=VALUE lines, values
// optionally in double or single quotes, "#" comments); none when not set.
std::optional<std::string> machine_info_pretty_hostname(std::string_view file_text);

// The value of `key` in the text of a KEY=VALUE file of that kind (machine-info,
// os-release): the last assignment, unquoted; none when the key is not set.
std::optional<std::string> env_file_value(std::string_view file_text, std::string_view key);

}  // namespace halvix::application::sign_in::manager_config
