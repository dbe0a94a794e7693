#pragma once
// The installed application tree: staging a new tree beside it, swapping it in by
// rename, and starting the installed executable in place of the running process.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace halvix::platform::updater {

// Creates a fresh, empty folder beside `installed` (same parent, so that a rename
// can swap the two): ".<name>.update-<random>", mode 0755.
std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& installed);

// True when `path` is a regular file (not a link) that its owner may execute.
bool is_executable_file(const std::filesystem::path& path);

// Puts the tree at `staged` in place of the tree at `installed` and removes the old
// tree. The exchange is one atomic rename where the file system supports it;
// elsewhere the old tree is renamed aside first and put back when the second rename
// fails. On failure `installed` is left as it was.
std::expected<void, std::string> swap_in(const std::filesystem::path& staged, const std::filesystem::path& installed);

// Removes a folder and everything below it; failures are ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

// Replaces the running process image with `executable` (argv[0] is its path, then
// `args`). Returns only on failure, with the reason.
std::expected<void, std::string> exec_replace(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args);

}  // namespace halvix::platform::updater
