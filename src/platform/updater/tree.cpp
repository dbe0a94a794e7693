#include "platform/updater/tree.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/random.hpp"

namespace halvix::platform::updater {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

fs::path sibling(const fs::path& installed, std::string_view kind) {
    return installed.parent_path() /
           fmt::format(".{}.{}-{}", installed.filename().string(), kind, platform::crypto::random_hex(6));
}

}  // namespace

std::expected<fs::path, std::string> make_staging_folder(const fs::path& installed) {
    if (installed.filename().empty()) {
        return std::unexpected("the installed application folder has no name");
    }
    const fs::path staging = sibling(installed, "update");
    if (::mkdir(staging.c_str(), 0755) != 0) {
        return std::unexpected(fmt::format("cannot create a staging folder beside the application: {}",
                                           errno_text(errno)));
    }
    return staging;
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

std::expected<void, std::string> swap_in(const fs::path& staged, const fs::path& installed) {
    struct stat info {};
    if (::lstat(installed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected("the installed application folder is missing");
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
        remove_tree(staged);  // now the old tree
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return std::unexpected(fmt::format("cannot swap in the new application: {}", errno_text(errno)));
    }
    // No atomic exchange here: move the old tree aside, then the new one in.
    const fs::path aside = sibling(installed, "old");
    if (::rename(installed.c_str(), aside.c_str()) != 0) {
        return std::unexpected(fmt::format("cannot move the old application aside: {}", errno_text(errno)));
    }
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        const int error = errno;
        (void)::rename(aside.c_str(), installed.c_str());
        return std::unexpected(fmt::format("cannot move the new application in: {}", errno_text(error)));
    }
    remove_tree(aside);
    return {};
}

void remove_tree(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::expected<void, std::string> exec_replace(const fs::path& executable, const std::vector<std::string>& args) {
    if (!executable.is_absolute()) {
        return std::unexpected("the executable to restart is not an absolute path");
    }
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(executable.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(storage.front().c_str(), argv.data());
    return std::unexpected(fmt::format("cannot start the installed application: {}", errno_text(errno)));
}

}  // namespace halvix::platform::updater
