/*
 * Builds desktop-entry text and writes it to disk. Exec values come from quoting each argument and
 * then applying the string-value escapes. Files go through write_if_changed, which compares them
 * with the current content and replaces them atomically through a temporary.
 * set_default_application edits one key of mimeapps.list's [Default Applications] group line by
 * line, then hands the joined text to write_if_changed, so an unchanged file is not rewritten.
 */
#include "platform/desktop_entry.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "common/try.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace halvix::platform::desktop_entry {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`=";
constexpr std::string_view kDefaultGroup = "[Default Applications]";

std::expected<std::optional<std::string>, std::string> read_text(const fs::path& file) {
    std::error_code error;
    // A missing path, or one whose status cannot be read, counts as no content rather than an
    // error; because symlink_status is used, a dangling link counts as present and then fails at
    // the open below.
    if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
    std::string percent_safe;
    for (char c : argument) {
        percent_safe += c;
        // Doubling happens before the quoting decision, so 50% comes back as 50%% unquoted, since
        // % is not in kReserved.
        if (c == '%') percent_safe += '%';
    }
    if (!argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos) return percent_safe;
    std::string quoted = "\"";
    for (char c : percent_safe) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string escape_string_value(std::string_view value) {
    std::string escaped;
    for (char c : value) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string exec_value(const fs::path& program, const std::vector<std::string>& args,
                       std::optional<std::string_view> field_code) {
    std::string line = quote_exec_argument(program.native());
    for (const std::string& arg : args) {
        line += ' ';
        line += quote_exec_argument(arg);
    }
    // Escaping runs after quoting, so a backslash that quoting added is doubled too: a$b becomes
    // "a\$b" and then "a\\$b". The field code is appended afterwards and stays unescaped.
    line = escape_string_value(line);
    if (field_code) {
        line += ' ';
        line += *field_code;
    }
    return line;
}

std::expected<void, std::string> write_if_changed(const fs::path& file, std::string_view content) {
    auto current = read_text(file);
    // A failed read just falls through to a rewrite.
    if (current && *current && **current == content) return {};
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), error.message()));
    const fs::path temporary = files::temporary_path_for(file);
    files::ReplaceOptions options;
    options.mode = 0644;
    auto replaced = files::replace_atomically(file, content, temporary, options);
    if (!replaced) {
        // Only a failed rename passes on the detailed message from replace_atomically; every other
        // step gives the generic text.
        if (replaced.error().step != IoError::Step::Rename) {
            return std::unexpected(fmt::format("cannot write {}", file.string()));
        }
        return std::unexpected(std::move(replaced.error().message));
    }
    return {};
}

std::expected<void, std::string> remove(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
    if (error) return std::unexpected(fmt::format("cannot remove {}: {}", file.string(), error.message()));
    return {};
}

std::expected<void, std::string> set_default_application(const fs::path& mimeapps, std::string_view key,
                                                         std::string_view value) {
    auto current = read_text(mimeapps);
    HALVIX_TRY(current);
    std::vector<std::string> lines;
    if (*current) {
        std::istringstream in(**current);
        // getline drops the line ends and the join below adds one after every line, so a file
        // without a final newline gains one.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const std::string entry = fmt::format("{}={}", key, value);
    auto trim = [](std::string_view s) {
        const auto first = s.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) return std::string_view{};
        return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    };
    bool in_group = false;
    bool done = false;
    std::optional<std::size_t> group_end;
    // Only the first [Default Applications] group is searched. Reaching the next header while
    // inside it breaks out and records where the group ends; group_end stays at lines.size() when
    // the group runs to the end of the file.
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        const std::string_view line = trim(lines[i]);
        if (!line.empty() && line.front() == '[') {
            if (in_group) {
                group_end = i;
                break;
            }
            in_group = line == kDefaultGroup;
            if (in_group) group_end = lines.size();
            continue;
        }
        if (!in_group) continue;
        const auto equals = line.find('=');
        // Keys are compared after trimming blanks around them; the first match is replaced by the
        // whole entry, dropping its old value and spacing.
        if (equals != std::string_view::npos && trim(line.substr(0, equals)) == key) {
            lines[i] = entry;
            done = true;
        }
    }
    if (!done) {
        if (group_end) {
            // After the group's last non-empty line.
            std::size_t at = *group_end;
            while (at > 0 && trim(lines[at - 1]).empty()) --at;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
        } else {
            // Without the group, it is appended at the end, after a blank separator unless the
            // file is empty or already ends in a blank line.
            if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
            lines.emplace_back(kDefaultGroup);
            lines.push_back(entry);
        }
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return write_if_changed(mimeapps, text);
}

std::expected<fs::path, std::string> applications_dir() {
    auto data = paths::data_dir();
    HALVIX_TRY(data);
    return *data / "applications";
}

std::expected<fs::path, std::string> autostart_dir() {
    auto config = paths::config_dir();
    HALVIX_TRY(config);
    return *config / "autostart";
}

std::expected<fs::path, std::string> mimeapps_file() {
    auto config = paths::config_dir();
    HALVIX_TRY(config);
    return *config / "mimeapps.list";
}

}  // namespace halvix::platform::desktop_entry
