/*
 * Derives this machine's identifier for one user. It reads the platform's machine id, rejects
 * values with no ASCII letter or non-zero digit, and hashes a fixed label, the lower-cased id and
 * the home folder with SHA-256. `detect` does this once per process behind `std::call_once` and
 * keeps the result. `platform_uuid_from_ioreg` pulls the same kind of id out of ioreg's text
 * output.
 */
#include "application/manager_sync/machine_id.hpp"

#include <mutex>

#include "common/utf8.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/machine_identity.hpp"
#include "platform/paths.hpp"

namespace halvix::application::manager_sync::machine_id {

namespace {

std::string_view trim_white(std::string_view text) { return common::utf8::trim(text); }

// At least one ASCII letter or digit other than "0".
bool is_usable(std::string_view value) {
    for (const char c : value) {
        // Example: "0000-0000" is rejected, because neither '0' nor '-' falls in these ranges.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9')) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> platform_uuid_from_ioreg(std::string_view output) {
    const std::string text = common::utf8::to_valid(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // When there is no newline the line is the last one, and emptying `rest` ends the loop
        // after it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Removes a trailing CR so CRLF output is matched the same way as LF output.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("\"IOPlatformUUID\"") == std::string_view::npos) continue;
        const auto eq = line.find('=');
        // Only the first line that names the key is considered; if it has no '=', later lines are
        // not searched.
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view value = line.substr(eq + 1);
        // Example: the line `"IOPlatformUUID" = "Ab-12"` becomes ` "Ab-12"`, is trimmed, loses its
        // quotes and gives "Ab-12".
        value = value.substr(0, value.find('='));
        value = trim_white(value);
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        value = trim_white(value);
        if (!is_usable(value)) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> raw_machine_id() {
    auto id = platform::machine_identity::read_machine_id();
    if (!id || !is_usable(*id)) return std::nullopt;
    return id;
}

std::string hash_machine_id(std::string_view platform_uuid, std::string_view home) {
    std::string uuid(trim_white(platform_uuid));
    // Only ASCII capitals are folded, so upper- and lower-case forms of the same id give one hash.
    for (char& c : uuid) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The hashed text is label, newline, id, newline, home, with the home text not changed.
    std::string input(kDerivationLabel);
    input += '\n';
    input += uuid;
    input += '\n';
    input += home;
    return platform::crypto::sha256_hex(input);
}

std::optional<std::string> detect() {
    // The statics live for the whole process. If the id or home folder is missing, the early
    // returns still finish the once-flag, so an absent result is never retried.
    static std::once_flag once;
    static std::optional<std::string> detected;
    std::call_once(once, [] {
        auto uuid = raw_machine_id();
        if (!uuid) return;
        auto home = platform::paths::home_dir();
        if (!home) return;
        detected = hash_machine_id(*uuid, common::utf8::to_valid(home->string()));
    });
    return detected;
}

}  // namespace halvix::application::manager_sync::machine_id
