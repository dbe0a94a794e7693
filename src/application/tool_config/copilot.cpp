/*
 * Builds, installs and checks the telemetry block of the tool's system-wide managed-settings.json,
 * and detects whether the tool is installed. expected_settings turns a policy and the running
 * executable's path into the wanted "telemetry" object. install_managed_settings merges that
 * object into the current file, refuses a foreign endpoint unless the policy allows overwriting,
 * and runs a shell command from install_command through the admin prompt runner. observe builds
 * the same object and compares it with the file, so both agree on what counts as matching. Managed
 * preferences that set telemetry take precedence in observe.
 */
#include "application/tool_config/copilot.hpp"

#include <algorithm>
#include <system_error>

#include "application/tool_config/config_doc.hpp"
#include "application/tool_config/executable.hpp"
#include "application/tool_config/read_file.hpp"
#include "common/encoding.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/plist.hpp"

namespace halvix::application::tool_config::copilot {

namespace {

using common::json::Json;

// This is the same text endpoint_refused gives for the key tools.copilot.endpoint.
constexpr std::string_view kEndpointRefused =
    "方針の送信先（tools.copilot.endpoint）が https の URL ではないため、書き込みませんでした";
constexpr std::string_view kExecutableNotText = "Halvix の実行ファイルの場所を文字列にできません";
constexpr std::string_view kUnreadableExisting = "既存の managed-settings.json を読めないため、書き込みませんでした";
constexpr std::string_view kForeignEndpoint = "ほかの送信先が設定されているため、書き込みませんでした";
constexpr std::string_view kTargetNotText = "設定ファイルの場所を文字列にできません";
constexpr std::string_view kTargetInvalid = "設定ファイルの場所が不正です";
constexpr std::string_view kPromptFailed = "パスワードの確認を開けませんでした: ";
constexpr std::string_view kWriteFailed = "設定を書き込めませんでした";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Copilot's managed preferences set telemetry themselves when a top-level key is
// "telemetry" or starts with "telemetry.".
bool preferences_manage_telemetry() {
    // A preferences file that cannot be read, or whose root is not a dictionary, counts as not
    // managing telemetry.
    auto preferences = platform::plist::read_file(platform::paths::system_path(kManagedPreferencesFile));
    if (!preferences) return false;
    const platform::plist::Dictionary* dictionary = preferences->as_dictionary();
    if (dictionary == nullptr) return false;
    return std::any_of(dictionary->begin(), dictionary->end(), [](const auto& entry) {
        // "telemetry.x" matches but "telemetryx" does not.
        return entry.first == "telemetry" || std::string_view(entry.first).starts_with("telemetry.");
    });
}

// The pointer refers into `object` and stays valid only while that object is not changed; a
// non-object gives null just as a missing key does.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only A to Z are folded; bytes above 0x7F pass through unchanged. The unsigned char parameter
// keeps high bytes from comparing as negative.
std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return text;
}

// Adapts the folder listing to the step function of has_copilot_chat_entry, so that search can be
// driven by any source of steps; a folder that cannot be opened gives false.
bool has_copilot_chat_extension(const fs::path& extensions) {
    using platform::files::FolderListing;
    auto listing = FolderListing::open(extensions);
    if (!listing) return false;
    return detail::has_copilot_chat_entry([&]() -> detail::ListingStep {
        FolderListing::Step step = listing->next();
        switch (step.kind) {
            case FolderListing::Step::Kind::Name: return {detail::ListingStep::Kind::Name, std::move(step.name)};
            case FolderListing::Step::Kind::Unreadable: return {detail::ListingStep::Kind::Unreadable, {}};
            case FolderListing::Step::Kind::End: break;
        }
        return {detail::ListingStep::Kind::End, {}};
    });
}

}  // namespace

std::string_view to_text(SettingsState state) {
    switch (state) {
        case SettingsState::Ok: return "ok";
        case SettingsState::Missing: return "missing";
        case SettingsState::Mismatch: return "mismatch";
        case SettingsState::Managed: return "managed";
    }
    // Reached only for a value outside the enumerators.
    return "mismatch";
}

std::string_view to_text(InstallOutcome outcome) {
    switch (outcome) {
        case InstallOutcome::Installed: return "installed";
        case InstallOutcome::Cancelled: return "cancelled";
        case InstallOutcome::NotAdmin: return "notAdmin";
    }
    return "installed";
}

// OrderedJson keeps insertion order, so "settings" is written before "headersProvider".
common::json::OrderedJson CopilotObservation::to_json() const {
    common::json::OrderedJson json = common::json::OrderedJson::object();
    json["settings"] = std::string(to_text(settings));
    json["headersProvider"] = headers_provider;
    return json;
}

// The endpoint is checked first, then the path, because the path becomes a JSON string and must be
// valid UTF-8.
std::expected<Json, std::string> expected_settings(const CopilotPolicy& policy, const fs::path& executable) {
    if (!is_allowed_endpoint(policy.endpoint)) return std::unexpected(std::string(kEndpointRefused));
    if (!common::utf8::is_valid(executable.native())) return std::unexpected(std::string(kExecutableNotText));

    Json headers_provider = Json::object();
    headers_provider["path"] = executable.native();
    headers_provider["args"] = Json::array({std::string(kHeadersOption)});
    headers_provider["refreshIntervalMs"] = kRefreshIntervalMs;

    // Only prompts and toolArguments follow the policy; responses, toolOutput and identity are
    // always false.
    Json capture = Json::object();
    capture["prompts"] = policy.capture.prompts;
    capture["responses"] = false;
    capture["toolArguments"] = policy.capture.tool_arguments;
    capture["toolOutput"] = false;
    capture["identity"] = false;

    Json telemetry = Json::object();
    telemetry["enabled"] = true;
    telemetry["endpoint"] = policy.endpoint;
    telemetry["protocol"] = std::string(kExportProtocol);
    telemetry["headersProvider"] = std::move(headers_provider);
    telemetry["capture"] = std::move(capture);

    Json settings = Json::object();
    settings["telemetry"] = std::move(telemetry);
    return settings;
}

// Example: "/Applications/X.app/Contents/MacOS/x" passes, while "/Users/u/Applications/x" fails
// the second component and any path containing ".." fails the loop.
std::expected<void, std::string> check_stable_executable(const fs::path& executable) {
    auto refuse = [] { return std::unexpected(std::string(kNotStableLocation)); };
    auto it = executable.begin();
    if (it == executable.end() || *it != "/") return refuse();
    ++it;
    if (it == executable.end() || *it != "Applications") return refuse();
    for (const auto& component : executable) {
        if (component == "..") return refuse();
    }
    // to_valid lets the search run even when the path bytes are not valid UTF-8.
    if (common::utf8::to_valid(executable.native()).find("/AppTranslocation/") != std::string::npos) return refuse();
    return {};
}

std::string applescript_string(std::string_view text) { return platform::admin_prompt::applescript_string(text); }

// POSIX single quoting: each ' becomes '\'' (close, escaped quote, reopen), so "it's" becomes
// 'it'\''s'.
std::string shell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// A bare file name has an empty parent folder and is refused as invalid.
std::expected<std::string, std::string> install_command(const fs::path& target, std::string_view text) {
    if (!common::utf8::is_valid(target.native())) return std::unexpected(std::string(kTargetNotText));
    const fs::path folder = target.parent_path();
    if (folder.empty() || !common::utf8::is_valid(folder.native())) {
        return std::unexpected(std::string(kTargetInvalid));
    }
    const std::string dir = shell_quote(folder.native());
    const std::string templ = shell_quote(folder.native() + "/.managed-settings.json.XXXXXX");
    // The JSON text travels as base64, so it passes through echo untouched and base64 -D restores
    // it.
    const std::string payload = shell_quote(common::encoding::base64_encode(text));
    const std::string quoted_target = shell_quote(target.native());

    std::string command;
    command += "/bin/mkdir -p " + dir;
    command += " && /usr/sbin/chown root:wheel " + dir;
    command += " && /bin/chmod 755 " + dir;
    // The temporary file is made in the target's own folder, so the final mv stays within that
    // folder.
    command += " && T=$(/usr/bin/mktemp " + templ + ")";
    command += " && { /bin/echo " + payload + " | /usr/bin/base64 -D > \"$T\"";
    command += " && /usr/sbin/chown root:wheel \"$T\"";
    command += " && /bin/chmod 644 \"$T\"";
    command += " && /bin/mv -f \"$T\" " + quoted_target;
    // Inside the group, the || catches a failure of any step after mktemp, removes the temporary
    // file and exits 1; a failure before mktemp skips the whole group.
    command += " || { /bin/rm -f \"$T\"; exit 1; }; }";
    return command;
}

std::expected<InstallOutcome, std::string> install_managed_settings(const CopilotPolicy& policy,
                                                                    const platform::admin_prompt::Runner& runner) {
    auto executable = platform::paths::executable_path();
    HALVIX_TRY(executable);
    HALVIX_TRY(check_stable_executable(*executable));
    auto expected = expected_settings(policy, *executable);
    HALVIX_TRY(expected);

    const fs::path target = platform::paths::system_path(kManagedSettingsFile);
    Json document = Json::object();
    // A missing file starts from an empty object; any other read error refuses and appends the
    // system message.
    auto existing = read_file(target);
    if (!existing) {
        if (existing.error() != std::errc::no_such_file_or_directory) {
            return std::unexpected(std::string(kUnreadableExisting) + ": " + existing.error().message());
        }
    } else {
        // A file that is not UTF-8 or not a JSON object is refused rather than overwritten.
        if (!common::utf8::is_valid(*existing)) {
            return std::unexpected(std::string(kUnreadableExisting) + ": " + std::string(kNotUtf8));
        }
        auto parsed = common::json::parse(*existing);
        if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kUnreadableExisting));
        document = std::move(*parsed);
    }

    const Json& expected_telemetry = (*expected)["telemetry"];
    if (const Json* old_telemetry = member(document, "telemetry")) {
        const Json* old_endpoint = member(*old_telemetry, "endpoint");
        if (old_endpoint != nullptr && old_endpoint->is_string()) {
            const auto& endpoint = old_endpoint->get_ref<const std::string&>();
            if (endpoint != policy.endpoint && !ownership::is_legacy_local_endpoint(endpoint) &&
                !policy.overwrite_foreign_endpoint) {
                return std::unexpected(std::string(kForeignEndpoint));
            }
        }
    }
    // Only the "telemetry" member is replaced; other top-level keys are kept as read.
    document["telemetry"] = expected_telemetry;
    const std::string text = common::json::dump_pretty(document) + "\n";

    auto command = install_command(target, text);
    HALVIX_TRY(command);

    // A failure of the runner itself is reported with kPromptFailed; a nonzero exit status is
    // judged from stderr below.
    auto outcome = runner.run(*command, kPromptText);
    if (!outcome) return std::unexpected(std::string(kPromptFailed) + outcome.error());
    if (outcome->exit_status == 0) return InstallOutcome::Installed;
    const std::string stderr_text = common::utf8::to_valid(outcome->stderr_text);
    // These fixed stderr markers are mapped to outcomes; any other nonzero exit becomes a write
    // failure carrying the trimmed stderr.
    if (stderr_text.find("(-128)") != std::string::npos) return InstallOutcome::Cancelled;
    if (stderr_text.find("(-60006)") != std::string::npos) return InstallOutcome::Cancelled;
    if (stderr_text.find("(-60005)") != std::string::npos) return InstallOutcome::NotAdmin;
    const std::string_view trimmed = common::utf8::trim(stderr_text);
    if (trimmed.empty()) return std::unexpected(std::string(kWriteFailed));
    return std::unexpected(std::string(kWriteFailed) + ": " + std::string(trimmed));
}

// Returns none when the executable path is unknown or expected_settings refuses. Unlike
// installing, observing does not require a stable location.
std::optional<CopilotObservation> observe(const CopilotPolicy& policy) {
    auto executable = platform::paths::executable_path();
    if (!executable) return std::nullopt;
    auto expected = expected_settings(policy, *executable);
    if (!expected) return std::nullopt;

    auto text = read_utf8_file(platform::paths::system_path(kManagedSettingsFile));
    CopilotObservation observation;
    // Checked before the file, so managed preferences report Managed whatever the file holds.
    if (preferences_manage_telemetry()) {
        observation.settings = SettingsState::Managed;
    } else if (!text) {
        observation.settings = SettingsState::Missing;
    } else if (auto parsed = common::json::parse(*text); !parsed) {
        observation.settings = SettingsState::Mismatch;
    } else {
        const Json* actual = member(*parsed, "telemetry");
        const Json& wanted = (*expected)["telemetry"];
        // Only the "telemetry" member is compared; a root that is not an object makes member
        // return null and gives Mismatch.
        observation.settings = actual != nullptr && common::json::strict_equal(*actual, wanted)
                                   ? SettingsState::Ok
                                   : SettingsState::Mismatch;
    }
    return observation;
}

namespace detail {

// The unreadable count resets after each readable name, so only 64 unreadable entries in a row end
// the search. The name is lowercased first, so a prefix with upper-case letters or a version
// suffix still matches.
bool has_copilot_chat_entry(const std::function<ListingStep()>& next) {
    // An entry that cannot be read is skipped; a listing that keeps failing ends after a bound.
    constexpr int kMaxUnreadableInARow = 64;
    int unreadable = 0;
    while (true) {
        ListingStep step = next();
        switch (step.kind) {
            case ListingStep::Kind::End: return false;
            case ListingStep::Kind::Unreadable:
                if (++unreadable >= kMaxUnreadableInARow) return false;
                continue;
            case ListingStep::Kind::Name: break;
        }
        unreadable = 0;
        if (ascii_lower(common::utf8::to_valid(step.name)).starts_with("github.copilot-chat")) return true;
    }
}

}  // namespace detail

// Any one of three signs is enough: the command found by executable::find, a ~/.copilot folder, or
// a matching editor extension. The error_code overload makes a failed check count as not a folder
// instead of throwing.
bool installed() {
    if (executable::find("copilot")) return true;
    auto home = platform::paths::home_dir();
    if (!home) return false;
    std::error_code ec;
    if (fs::is_directory(*home / ".copilot", ec)) return true;
    return has_copilot_chat_extension(*home / ".vscode" / "extensions");
}

}  // namespace halvix::application::tool_config::copilot
