#pragma once
// What the file system says about a path without opening it: whether it can be
// looked at, when it was last modified, and the names in a folder. Symbolic
// links are followed throughout.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace halvix::platform::file_status {

namespace fs = std::filesystem;

// Whether the path's metadata can be read (it exists and every folder on the
// way can be searched).
bool metadata_readable(const fs::path& path);

// The last modification time, to the nanosecond as the file system keeps it.
struct ModificationTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend bool operator==(const ModificationTime&, const ModificationTime&) = default;
};

// None when the metadata cannot be read.
std::optional<ModificationTime> modification_time(const fs::path& path);

// The entries of one folder, read one at a time in the order the file system
// gives them ("." and ".." included). The folder stays open while the listing lives.
class FolderListing {
public:
    struct Step {
        enum class Kind { Name, Unreadable, End };
        Kind kind = Kind::End;
        std::string name;  // for Name
    };

    // None when the folder cannot be opened.
    static std::optional<FolderListing> open(const fs::path& folder);

    FolderListing(FolderListing&&) noexcept;
    FolderListing& operator=(FolderListing&&) noexcept;
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    ~FolderListing();

    // The next entry; Unreadable when the file system reported an error instead.
    Step next();

private:
    struct Handle;
    explicit FolderListing(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// Whether the folder holds any entry besides "." and ".."; an entry that cannot
// be read counts as one. False when the folder cannot be opened.
bool has_entries(const fs::path& folder);

}  // namespace halvix::platform::file_status
