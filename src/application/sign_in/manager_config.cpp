/*
 * Works out where sign-in goes and how the device names itself. Managed settings are read from the
 * first readable plist dictionary, per user before machine-wide. resolve_manager_target and
 * resolve_code prefer those settings over remembered values. parse_manager_target normalises an
 * https manager URL into a ManagerTarget whose API base drops a final "/t/<code>", and
 * endpoint_url appends API paths to that base. The device name comes from PRETTY_HOSTNAME in the
 * machine-info text, parsed with shell-like quoting, or else from the host name; it is then
 * stripped of control characters and cut to kMaxDeviceNameChars.
 */
#include "application/sign_in/manager_config.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "application/handle/app_config/config.hpp"
#include "application/sign_in/oidc_validation.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/machine_identity.hpp"
#include "platform/paths.hpp"
#include "platform/plist.hpp"
#include "platform/url.hpp"

#ifndef HALVIX_IDENTITY_PROVIDER_BASE
#define HALVIX_IDENTITY_PROVIDER_BASE "https://id.halvix.example"
#endif

namespace halvix::application::sign_in::manager_config {

// The plist file name in managed_settings_paths is built from kApplicationId, so it must match the
// application's configured identifier.
static_assert(kApplicationId == handle::app_config::kIdentifier);

namespace {

namespace fs = std::filesystem;
namespace utf8 = common::utf8;
namespace url = platform::url;

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The path of `url` without trailing empty segments; a URL left without a
// path gets the empty one that parsing the serialisation would give it.
void set_path_without_trailing_slashes(url::Url& address, std::vector<std::string> segments) {
    while (!segments.empty() && segments.back().empty()) segments.pop_back();
    // Segments ["t", "acme", ""] become ["t", "acme"]. Segments that empty out entirely, such as
    // [""], become [""], which serialises as "/".
    if (segments.empty()) segments.emplace_back();
    address.set_path_segments(std::move(segments));
}

// A USER value that names exactly one folder below the managed-preferences folder.
bool usable_user_folder(std::string_view user) {
    // A name with invalid UTF-8 is refused as well, before it reaches a file-system path.
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string_view::npos &&
           utf8::is_valid(user);
}


// The name a source gave, when it is not blank after replacing invalid UTF-8 and trimming.
std::optional<std::string> usable_name(std::string_view raw) {
    const std::string valid = utf8::to_valid(raw);
    const std::string_view trimmed = utf8::trim(valid);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_env_space(char c) { return c == ' ' || c == '\t'; }

// One value of a KEY=VALUE line, with shell-like quoting: '...' literal, "..."
// with backslash escapes of " \ ` $, and unquoted text where a backslash escapes
// the next character and trailing blanks are dropped.
std::string unquote_env_value(std::string_view v) {
    std::string out;
    // Quoted and escaped text always counts as kept, so blanks inside quotes survive while
    // unquoted trailing blanks are cut.
    std::size_t unquoted_end = 0;  // length of `out` up to its last quoted or non-blank character
    std::size_t i = 0;
    while (i < v.size()) {
        const char c = v[i];
        if (c == '\'') {
            // An unterminated single quote takes the rest of the value literally.
            const auto close = v.find('\'', i + 1);
            const auto end = close == std::string_view::npos ? v.size() : close;
            out.append(v.substr(i + 1, end - i - 1));
            unquoted_end = out.size();
            i = close == std::string_view::npos ? v.size() : close + 1;
        } else if (c == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                if (v[i] == '\\' && i + 1 < v.size()) {
                    const char next = v[i + 1];
                    // Inside double quotes, a backslash before any other character is kept, so
                    // "a\nb" yields a backslash followed by n rather than a newline.
                    if (next != '"' && next != '\\' && next != '`' && next != '$') out.push_back('\\');
                    out.push_back(next);
                    i += 2;
                } else {
                    out.push_back(v[i++]);
                }
            }
            if (i < v.size()) ++i;  // closing quote
            unquoted_end = out.size();
        } else if (c == '\\' && i + 1 < v.size()) {
            out.push_back(v[i + 1]);
            unquoted_end = out.size();
            i += 2;
        } else {
            out.push_back(c);
            if (!is_env_space(c)) unquoted_end = out.size();
            ++i;
        }
    }
    out.resize(unquoted_end);
    return out;
}

}  // namespace

std::vector<fs::path> managed_settings_paths() {
    const std::string file_name = std::string(kApplicationId) + ".plist";
    const std::string folder(kManagedPreferencesDir);
    std::vector<fs::path> paths;
    // The user name becomes part of a path: a value that would name another
    // folder ("", ".", "..", or one with "/") is not used.
    if (const char* user = std::getenv("USER"); user != nullptr && usable_user_folder(user)) {
        paths.push_back(platform::paths::system_path(folder + "/" + user + "/" + file_name));
    }
    paths.push_back(platform::paths::system_path(folder + "/" + file_name));
    return paths;
}

ManagedSettings read_managed_settings() {
    // The first readable dictionary is used whole. Keys missing from the per-user file are not
    // taken from the machine-wide one.
    for (const auto& path : managed_settings_paths()) {
        const auto list = platform::plist::read_file(path);
        if (!list || !list->is_dictionary()) continue;
        ManagedSettings settings;
        if (const auto* v = list->find_string("managerUrl")) settings.manager_url = *v;
        if (const auto* v = list->find_string("organizationCode")) settings.organization_code = *v;
        return settings;
    }
    return {};
}

std::expected<std::string, std::string> resolve_manager_url(const ManagedSettings& managed,
                                                            const std::optional<std::string>& remembered_url) {
    auto target = resolve_manager_target(managed, remembered_url);
    HALVIX_TRY(target);
    return target->url();
}

std::expected<ManagerTarget, std::string> resolve_manager_target(const ManagedSettings& managed,
                                                                 const std::optional<std::string>& remembered_url) {
    // A non-blank managed URL wins even when it is invalid: its parse error is returned, and the
    // remembered URL is not tried.
    if (managed.manager_url && !utf8::trim(*managed.manager_url).empty()) {
        return parse_manager_target(utf8::trim(*managed.manager_url));
    }
    if (remembered_url && !utf8::trim(*remembered_url).empty()) {
        return parse_manager_target(utf8::trim(*remembered_url));
    }
    return std::unexpected(std::string(kManagerUrlMissing));
}

namespace {

// The code after the first "t" segment of the manager URL's path, if any.
std::optional<std::string> code_of_path(const url::Url& manager) {
    // "/t/acme" gives "acme" and "/x/t" gives none. Only the first "t" that has a following
    // segment counts.
    if (manager.has_opaque_path()) return std::nullopt;
    const auto& segments = manager.path_segments();
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i] == "t") return segments[i + 1];
    }
    return std::nullopt;
}

std::optional<std::string> resolve_code(const ManagedSettings& managed, const url::Url* manager,
                                        const std::optional<std::string>& remembered_code) {
    std::optional<std::string> candidate;
    if (managed.organization_code && !utf8::trim(*managed.organization_code).empty()) {
        candidate = std::string(utf8::trim(*managed.organization_code));
    }
    if (!candidate && manager != nullptr) candidate = code_of_path(*manager);
    if (!candidate && remembered_code && !utf8::trim(*remembered_code).empty()) {
        candidate = std::string(utf8::trim(*remembered_code));
    }
    // Only the first candidate found is validated. An invalid managed code gives none rather than
    // falling back to the path or the remembered code.
    if (candidate && sign_in::oidc_validation::is_tenant_code(*candidate)) return candidate;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_organization_code(const ManagedSettings& managed, std::string_view manager_url,
                                                     const std::optional<std::string>& remembered_code) {
    // An unparsable URL just skips the path step; the managed and remembered codes are still
    // considered.
    const auto parsed = url::parse(manager_url);
    return resolve_code(managed, parsed ? &*parsed : nullptr, remembered_code);
}

std::optional<std::string> resolve_organization_code(const ManagedSettings& managed, const ManagerTarget& manager,
                                                     const std::optional<std::string>& remembered_code) {
    return resolve_code(managed, &manager.location(), remembered_code);
}

std::expected<std::string, std::string> normalize_http_url(std::string_view text) {
    auto target = parse_manager_target(text);
    HALVIX_TRY(target);
    return target->url();
}

// url_ and api_base_ read location_ and api_base_location_ after these are moved in, which relies
// on each location member being declared before its string.
ManagerTarget::ManagerTarget(url::Url location, url::Url api_base)
    : location_(std::move(location)),
      url_(strip_trailing_slashes(location_.href())),
      api_base_location_(std::move(api_base)),
      api_base_(strip_trailing_slashes(api_base_location_.href())) {}

url::Url ManagerTarget::endpoint_url(std::string_view path) const {
    url::Url address = api_base_location_;
    address.pop_empty_trailing_segment();
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        address.push_path_segment(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return address;
}

std::expected<ManagerTarget, std::string> parse_manager_target(std::string_view text) {
    // Surrounding blanks are trimmed before parsing; a non-https URL or one without a host is
    // refused.
    auto parsed = url::parse(utf8::trim(text));
    if (!parsed) return std::unexpected(std::string(kInvalidManagerUrl));
    if (parsed->scheme() != "https" || !parsed->has_host()) return std::unexpected(std::string(kManagerUrlNotHttps));
    parsed->set_query(std::nullopt);
    parsed->set_fragment(std::nullopt);
    // An https URL always has a path of segments (never an opaque one).
    set_path_without_trailing_slashes(*parsed, parsed->path_segments());

    // The API base: without a final "t" segment followed by a non-empty code.
    url::Url api_base = *parsed;
    std::vector<std::string> segments = parsed->path_segments();
    const std::size_t n = segments.size();
    if (n >= 2 && segments[n - 2] == "t" && !segments[n - 1].empty()) {
        segments.resize(n - 2);
        set_path_without_trailing_slashes(api_base, std::move(segments));
    }
    return ManagerTarget(std::move(*parsed), std::move(api_base));
}

// A blank value, or one that is not a valid https URL, gives none instead of an error.
std::optional<std::string> keycloak_url(std::string_view configured) {
    const std::string_view trimmed = utf8::trim(configured);
    if (trimmed.empty()) return std::nullopt;
    auto normalized = normalize_http_url(trimmed);
    if (!normalized) return std::nullopt;
    return std::move(*normalized);
}

std::optional<std::string> machine_info_pretty_hostname(std::string_view file_text) {
    return env_file_value(file_text, "PRETTY_HOSTNAME");
}

std::optional<std::string> env_file_value(std::string_view file_text, std::string_view wanted) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < file_text.size()) {
        auto end = file_text.find('\n', start);
        if (end == std::string_view::npos) end = file_text.size();
        std::string_view line = file_text.substr(start, end - start);
        start = end + 1;
        // CRLF line ends are accepted. Lines starting with '#' or ';' after leading blanks are
        // comments, and lines without '=' are skipped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && is_env_space(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && is_env_space(key.back())) key.remove_suffix(1);
        // The key must match exactly after blanks around it are trimmed, so "export
        // PRETTY_HOSTNAME=x" does not match.
        if (key != wanted) continue;
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && is_env_space(value.front())) value.remove_prefix(1);
        found = unquote_env_value(value);  // a later assignment wins
    }
    return found;
}

std::string raw_device_name() {
    // A PRETTY_HOSTNAME that is missing or blank falls back to the host name. When both are
    // unusable the name is empty, and sanitize_device_name then gives kFallbackDeviceName.
    if (const auto info = platform::machine_identity::read_machine_info()) {
        if (const auto pretty = machine_info_pretty_hostname(*info)) {
            if (auto name = usable_name(*pretty)) return std::move(*name);
        }
    }
    if (const auto host = platform::machine_identity::host_name()) {
        if (auto name = usable_name(*host)) return std::move(*name);
    }
    return {};
}

std::string sanitize_device_name(std::string_view raw) {
    const std::string valid = utf8::to_valid(raw);
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < valid.size() && count < kMaxDeviceNameChars) {
        const std::size_t start = pos;
        const char32_t c = utf8::next_scalar(valid, pos);
        // C0 controls, DEL and C1 controls are dropped and do not count toward
        // kMaxDeviceNameChars.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        kept.append(valid, start, pos - start);
        ++count;
    }
    // Trimming happens after the cut, so a name whose first kMaxDeviceNameChars characters end in
    // blanks comes out shorter. A name made only of blanks or controls gives kFallbackDeviceName.
    const std::string_view trimmed = utf8::trim(kept);
    if (trimmed.empty()) return std::string(kFallbackDeviceName);
    return std::string(trimmed);
}

std::string device_name() { return sanitize_device_name(raw_device_name()); }

}  // namespace halvix::application::sign_in::manager_config
