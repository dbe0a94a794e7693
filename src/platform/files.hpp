#pragma once
// Files and folders: reading a whole file with a size cap, writing through an owned
// descriptor, replacing a file atomically, appending to one, what the file system
// says about a path, the names in a folder, and the temporaries that durable writes
// go through.
//
// A temporary for the path P is "P.tmp.<pid>.<16 hex digits>" beside P; helpers such
// as SQLite may add suffixes of their own to it ("-journal").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::platform::files {

namespace fs = std::filesystem;

// ---- Reading ----------------------------------------------------------------

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

struct ReadOptions {
    std::size_t max_bytes = kNoSizeLimit;
    // Off: a symbolic link at the path is refused (too_many_symbolic_link_levels).
    bool follow_links = true;
};

// The bytes of a regular file. It is opened non-blocking, so a FIFO in the file's
// place cannot stall the open, and only a regular file is read, so neither a FIFO
// nor a device can stall or never end the read. Errors:
//   - the file cannot be opened: step Open, the operating system's code;
//   - not a regular file: is_a_directory for a folder, invalid_argument for another
//     kind of file ("not a regular file");
//   - more than max_bytes: file_too_large ("file too large");
//   - reading fails: step Read, the operating system's code.
std::expected<std::string, IoError> read_regular(const fs::path& path, const ReadOptions& options = {});

// ---- Writing ----------------------------------------------------------------

// A file open for writing, closed when it goes.
class WritableFile {
public:
    // Creates the file exclusively: fails with file_exists when anything is at the
    // path, a symbolic link included. `mode` is set explicitly, whatever the umask.
    static std::expected<WritableFile, IoError> create_new(const fs::path& path, unsigned mode = 0600);
    // Opens the file and empties it, creating it with `mode` (less the umask) when absent.
    static std::expected<WritableFile, IoError> create_or_truncate(const fs::path& path, unsigned mode = 0666);
    // Opens the file for appending, creating it with `mode` (less the umask) when absent.
    static std::expected<WritableFile, IoError> open_append(const fs::path& path, unsigned mode = 0600);

    WritableFile() = default;
    // Takes over a descriptor open for writing.
    explicit WritableFile(pipe_io::OwnedFd fd) : fd_(std::move(fd)) {}

    [[nodiscard]] int fd() const { return fd_.get(); }
    // Writes every byte (short and interrupted writes are retried).
    std::expected<void, IoError> write_all(std::string_view bytes);
    // Flushes the file's data and metadata to stable storage.
    std::expected<void, IoError> sync();
    std::expected<void, IoError> set_mode(unsigned mode);
    // Closes now; an interrupted close counts as done (the descriptor is gone on Linux).
    std::expected<void, IoError> close();

private:
    pipe_io::OwnedFd fd_;
};

// Appends the bytes of the file at `source` to `into`.
std::expected<void, IoError> copy_into(const fs::path& source, WritableFile& into);

// Appends `line` to the file (created with `mode`, then set to it) in one write
// where the kernel allows: lines appended by several processes do not interleave.
std::expected<void, IoError> append(const fs::path& path, std::string_view line, unsigned mode = 0600);

// ---- Durable replacement ----------------------------------------------------

// A temporary that nobody else uses can be this old at most; an older one is stale
// even when its process id belongs to a running process (ids are reused).
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// A fresh temporary path for `path`: "<path>.tmp.<this process id>.<random hex>".
fs::path temporary_path_for(const fs::path& path);

// Removes the temporaries of `path` (with any suffix) left by processes that no longer
// run, or older than kStaleTemporaryAge. Errors are ignored.
void remove_stale_temporaries(const fs::path& path);

// Flushes a file's data and metadata to stable storage.
std::expected<void, IoError> sync_file(const fs::path& file);

// Flushes a folder's entries to stable storage; best effort.
void sync_folder(const fs::path& folder);

// Renames `from` over `to`, then flushes the folder of `to`.
std::expected<void, IoError> rename_into_place(const fs::path& from, const fs::path& to);

struct ReplaceOptions {
    unsigned mode = 0600;  // the mode of the new file
    // Called once the temporary is complete on stable storage, before the rename;
    // and after the rename, before the folder is flushed.
    std::function<void()> after_sync{};
    std::function<void()> after_rename{};
};

// Replaces `path` by a file holding `bytes` so that no reader ever sees half a
// file: the bytes go to `temporary` (created exclusively beside `path`), which is
// flushed to stable storage and renamed over `path`; then the folder is flushed.
// The temporary is removed when a step fails; `path` is untouched then. The error's
// step is Rename when the rename failed, another step when the temporary did.
std::expected<void, IoError> replace_atomically(const fs::path& path, std::string_view bytes,
                                                const fs::path& temporary, const ReplaceOptions& options = {});

// ---- Paths and folders ------------------------------------------------------

std::expected<void, IoError> remove_file(const fs::path& path);
std::expected<void, IoError> rename_path(const fs::path& from, const fs::path& to);

// Creates the folder and its missing parents; nothing to do when it exists already.
std::expected<void, IoError> create_folders(const fs::path& folder);

// The last modification time, to the nanosecond as the file system keeps it.
struct ModificationTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend bool operator==(const ModificationTime&, const ModificationTime&) = default;
};

// What the file system says about a path without opening it, links followed.
struct Metadata {
    unsigned permission_bits = 0;  // mode & 07777
    std::uint64_t size = 0;        // in bytes
    ModificationTime modified;
};

// An error when the metadata cannot be read: nothing at the path, or a folder on
// the way that cannot be searched.
std::expected<Metadata, IoError> metadata(const fs::path& path);

// The entries of one folder, read one at a time in the order the file system
// gives them ("." and ".." included). The folder stays open while the listing lives.
class FolderListing {
public:
    struct Step {
        enum class Kind { Name, Unreadable, End };
        Kind kind = Kind::End;
        std::string name;  // for Name
    };

    static std::expected<FolderListing, IoError> open(const fs::path& folder);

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

}  // namespace halvix::platform::files
