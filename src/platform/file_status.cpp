/*
 * Answers file-status questions with stat and the POSIX directory calls, which follow symbolic
 * links. FolderListing keeps a DIR handle inside a Handle that is defined only here, which is why
 * its move operations and destructor are defaulted in this file. has_entries walks one listing
 * until it finds a name other than "." and "..".
 */
#include "platform/file_status.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace halvix::platform::file_status {

bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<ModificationTime> modification_time(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // Both parts come straight from st_mtim, so two times are equal only when the seconds and the
    // nanoseconds match.
    return ModificationTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

struct FolderListing::Handle {
    DIR* dir = nullptr;
    ~Handle() {
        if (dir != nullptr) ::closedir(dir);
    }
};

FolderListing::FolderListing(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;
FolderListing::~FolderListing() = default;

std::optional<FolderListing> FolderListing::open(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    auto handle = std::make_unique<Handle>();
    handle->dir = dir;
    return FolderListing(std::move(handle));
}

FolderListing::Step FolderListing::next() {
    // A moved-from listing has no handle and reports End.
    if (!handle_ || handle_->dir == nullptr) return {Step::Kind::End, {}};
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(handle_->dir);
    if (entry != nullptr) return {Step::Kind::Name, entry->d_name};
    if (errno != 0) return {Step::Kind::Unreadable, {}};
    return {Step::Kind::End, {}};
}

bool has_entries(const fs::path& folder) {
    auto listing = FolderListing::open(folder);
    if (!listing) return false;
    for (;;) {
        const FolderListing::Step step = listing->next();
        switch (step.kind) {
            case FolderListing::Step::Kind::End: return false;
            case FolderListing::Step::Kind::Unreadable: return true;  // an entry that cannot be read still counts
            case FolderListing::Step::Kind::Name:
                if (step.name != "." && step.name != "..") return true;
                break;
        }
    }
}

}  // namespace halvix::platform::file_status
