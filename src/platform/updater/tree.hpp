#pragma once
// The installed application tree: staging a new tree beside it, swapping it in by
// rename, and starting the installed executable in place of the running process.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe_io.hpp"

namespace halvix::platform::updater {

// Creates a fresh, empty folder beside `installed` (same parent, so that a rename
// can swap the two): ".<name>.update-<random>", mode 0755.
std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& installed);

// A staging folder of this process beside the installed tree
// (".<name>.update-<12 hex digits>", mode 0700): it holds a download and the
// tree unpacked from it. While the object lives the folder is held (an
// exclusive lock on it, which the system drops when the process ends however
// it ends), so that remove_leftover_staging never takes it; the object's end
// removes the folder and everything in it.
class StagingFolder {
public:
    static std::expected<StagingFolder, std::string> create(const std::filesystem::path& installed);
    StagingFolder(StagingFolder&& other) noexcept = default;
    StagingFolder& operator=(StagingFolder&& other) noexcept;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Creates an empty folder `name` in it, mode 0755 (the tree to swap in).
    std::expected<std::filesystem::path, std::string> make_folder(std::string_view name) const;
    // Removes the folder and everything in it now (once).
    void remove() noexcept;

private:
    StagingFolder(std::filesystem::path path, pipe_io::OwnedFd held) : path_(std::move(path)), held_(std::move(held)) {}

    std::filesystem::path path_;
    pipe_io::OwnedFd held_;
};

// Removes what interrupted installs left beside `installed`: the folders named
// as staging folders of this tree (".<name>.update-<12 hex digits>"), owned by
// this user and held by no running install. A link of that name, anything of
// another owner or of another name is left alone, and no link is followed
// while removing. A stop request ends it between two entries. Returns how many
// folders went.
std::size_t remove_leftover_staging(const std::filesystem::path& installed, std::stop_token stop = {});

// True when `path` is a regular file (not a link) that its owner may execute.
bool is_executable_file(const std::filesystem::path& path);

// Puts the tree at `staged` in place of the tree at `installed` and removes the old
// tree. The exchange is one atomic rename where the file system supports it;
// elsewhere the old tree is renamed aside first and put back when the second rename
// fails. On failure `installed` is left as it was. `in_place` (when given) is
// called once the new tree is in place, before the old one is removed.
std::expected<void, std::string> swap_in(const std::filesystem::path& staged, const std::filesystem::path& installed,
                                        const std::function<void()>& in_place = {});

// Removes a folder and everything below it, following no link and leaving
// whatever is mounted in it or at it; failures are ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

// Replaces the running process image with `executable` (argv[0] is its path, then
// `args`), through the restart's last step (platform/restart.hpp). Returns only on
// failure, with the reason.
std::expected<void, std::string> exec_replace(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args);

}  // namespace halvix::platform::updater
