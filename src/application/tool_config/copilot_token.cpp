// The Copilot token file and the headers mode that reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "application/tool_config/copilot.hpp"
#include "application/tool_config/read_file.hpp"
#include "platform/paths.hpp"

namespace halvix::application::tool_config::copilot {

namespace {

using common::json::Json;

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    // Closes now; the error of close() when it reports one.
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Writes the text into a new private file at `path`. Whatever was left there
// (an earlier temporary file, or a symbolic link someone planted) is removed
// first, and the file is created exclusively without following a link, so the
// token never lands anywhere but in a fresh file of our own.
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return std::unexpected(os_error_text(errno));
    if (::fchmod(file.get(), 0600) != 0) return std::unexpected(os_error_text(errno));
    if (int error = write_all(file.get(), text)) return std::unexpected(os_error_text(error));
    if (int error = file.close()) return std::unexpected(os_error_text(error));
    return {};
}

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
    options.reject_duplicate_keys = true;
    auto value = common::json::parse(text, options);
    if (!value) return std::unexpected(value.error());
    return token_file_from(*value);
}

fs::path temporary_path(const fs::path& token_file) {
    fs::path temporary = token_file;
    temporary.replace_extension("json.tmp");
    return temporary;
}

std::optional<std::string> read_valid_token(const fs::path& token_file, common::time::SystemTime now) {
    auto text = read_utf8_file(token_file);
    if (!text) return std::nullopt;
    auto file = TokenFile::parse(*text);
    if (!file || file->token.empty()) return std::nullopt;
    auto expiry = common::time::parse_rfc3339(file->expires_at);
    if (!expiry || *expiry <= now) return std::nullopt;
    return std::move(file->token);
}

std::expected<void, std::string> sync_token_file(
    const fs::path& token_file, const std::optional<std::pair<std::string, common::time::SystemTime>>& token) {
    if (!token) {
        remove_token_file(token_file);
        return {};
    }
    std::error_code ec;
    if (token_file.has_parent_path()) {
        fs::create_directories(token_file.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    const std::string text = TokenFile{token->first, common::time::format_rfc3339(token->second)}.serialize();
    const fs::path temporary = temporary_path(token_file);
    if (auto written = write_private_file(temporary, text); !written) return written;
    if (::rename(temporary.c_str(), token_file.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

void remove_token_file(const fs::path& token_file) {
    (void)::unlink(token_file.c_str());
    (void)::unlink(temporary_path(token_file).c_str());
}

std::string headers_output(const std::optional<fs::path>& token_file, common::time::SystemTime now) {
    if (!token_file) return "{}";
    auto token = read_valid_token(*token_file, now);
    if (!token) return "{}";
    common::json::OrderedJson json = common::json::OrderedJson::object();
    json["Authorization"] = "Bearer " + *token;
    return common::json::dump_compact(json);
}

void print_headers_output() {
    const std::string line = headers_output(token_file_path(), common::time::now_utc()) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
}

}  // namespace halvix::application::tool_config::copilot
