// The Copilot token file and the headers mode that reads it.
#include <cstdio>
#include <system_error>

#include "application/tool_config/copilot.hpp"
#include "application/tool_config/read_file.hpp"
#include "common/try.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace halvix::application::tool_config::copilot {

namespace {

using common::json::Json;

// The array form is checked first: exactly two strings, the token and then the expiry. Any other
// value goes to the record reader, which is asked for both keys before ok() is checked.
std::expected<TokenFile, std::string> token_file_from(const Json& value) {
    if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
            return std::unexpected(std::string("invalid token file: expected an array of two strings"));
        }
        return TokenFile{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    common::json::RecordReader reader(value);
    auto token = reader.required<std::string>("token");
    auto expires_at = reader.required<std::string>("expiresAt");
    if (!reader.ok()) return std::unexpected(reader.error());
    return TokenFile{std::move(*token), std::move(*expires_at)};
}

}  // namespace

// Only the path is built here; the folders are created later by sync_token_file.
std::optional<fs::path> token_file_path() {
    auto data = platform::paths::data_dir();
    if (!data) return std::nullopt;
    return *data / "Halvix" / "copilot-otlp-token.json";
}

std::string TokenFile::serialize() const {
    common::json::OrderedJson json = common::json::OrderedJson::object();
    json["token"] = token;
    json["expiresAt"] = expires_at;
    return common::json::dump_compact(json);
}

std::expected<TokenFile, std::string> TokenFile::parse(std::string_view text) {
    common::json::ParseOptions options;
    // Duplicate keys fail at parse time, so {"token":"a","token":"b"} is an error rather than one
    // value silently winning.
    options.reject_duplicate_keys = true;
    auto value = common::json::parse(text, options);
    HALVIX_TRY(value);
    return token_file_from(*value);
}

fs::path temporary_path(const fs::path& token_file) {
    fs::path temporary = token_file;
    // "copilot-otlp-token.json" becomes "copilot-otlp-token.json.tmp"; a name without an extension
    // gets ".json.tmp" added.
    temporary.replace_extension("json.tmp");
    return temporary;
}

std::optional<std::string> read_valid_token(const fs::path& token_file, common::time::SystemTime now) {
    auto text = read_utf8_file(token_file);
    if (!text) return std::nullopt;
    auto file = TokenFile::parse(*text);
    // An empty token counts as no token, even with a future expiry.
    if (!file || file->token.empty()) return std::nullopt;
    auto expiry = common::time::parse_rfc3339(file->expires_at);
    // An expiry equal to now is already expired, and an expiry that does not parse as RFC 3339
    // also gives none.
    if (!expiry || *expiry <= now) return std::nullopt;
    return std::move(file->token);
}

std::expected<void, std::string> sync_token_file(
    const fs::path& token_file, const std::optional<std::pair<std::string, common::time::SystemTime>>& token) {
    // Without a token this always succeeds, whether or not the files existed.
    if (!token) {
        remove_token_file(token_file);
        return {};
    }
    // A bare file name has no parent, so nothing is created and the files go in the working
    // folder.
    if (token_file.has_parent_path()) {
        if (auto made = platform::files::create_folders(token_file.parent_path()); !made) {
            return std::unexpected(std::move(made.error().message));
        }
    }
    const std::string text = TokenFile{token->first, common::time::format_rfc3339(token->second)}.serialize();
    // Whatever was left at the temporary name (an earlier temporary file, or a symbolic
    // link someone planted) goes first; the temporary is then created exclusively
    // without following a link, so the token never lands anywhere but in a fresh
    // private file of our own. A temporary that cannot be renamed stays until the
    // next write or removal.
    const fs::path temporary = temporary_path(token_file);
    if (auto removed = platform::files::remove_file(temporary);
        !removed && removed.error().code != std::errc::no_such_file_or_directory) {
        return std::unexpected(std::move(removed.error().message));
    }
    // Mode 0600 keeps the token readable by its owner only, from the moment it is created.
    auto file = platform::files::WritableFile::create_new(temporary, 0600);
    if (!file) return std::unexpected(std::move(file.error().message));
    if (auto written = file->write_all(text); !written) return std::unexpected(std::move(written.error().message));
    if (auto closed = file->close(); !closed) return std::unexpected(std::move(closed.error().message));
    // The temporary lies beside the token file, so the rename replaces it within one folder and
    // any earlier token file is overwritten.
    if (auto renamed = platform::files::rename_path(temporary, token_file); !renamed) {
        return std::unexpected(std::move(renamed.error().message));
    }
    return {};
}

void remove_token_file(const fs::path& token_file) {
    (void)platform::files::remove_file(token_file);
    (void)platform::files::remove_file(temporary_path(token_file));
}

// Any missing path, unreadable file or expired token gives "{}", so Copilot gets empty headers
// rather than an error. A token "abc" gives {"Authorization":"Bearer abc"}.
std::string headers_output(const std::optional<fs::path>& token_file, common::time::SystemTime now) {
    if (!token_file) return "{}";
    auto token = read_valid_token(*token_file, now);
    if (!token) return "{}";
    common::json::OrderedJson json = common::json::OrderedJson::object();
    json["Authorization"] = "Bearer " + *token;
    return common::json::dump_compact(json);
}

void print_headers_output() {
    // The time is taken once per call, so each headers request checks the expiry afresh.
    const std::string line = headers_output(token_file_path(), common::time::now_utc()) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
}

}  // namespace halvix::application::tool_config::copilot
