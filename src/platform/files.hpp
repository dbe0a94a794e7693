#pragma once
// Whole files: reading one with a size cap, writing through an owned descriptor,
// replacing one atomically, and appending to one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/pipe_io.hpp"

namespace halvix::platform::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

struct ReadOptions {
    std::size_t max_bytes = kNoSizeLimit;
    // Off: a symbolic link at the path is refused (Open with too_many_symbolic_link_levels).
    bool follow_links = true;
};

struct ReadError {
    enum class Kind {
        Open,        // the file could not be opened: `error` is the operating system's
        NotRegular,  // a folder (is_a_directory) or another kind of file (invalid_argument)
        TooLarge,    // more than max_bytes (file_too_large)
        Read,        // reading failed: `error` is the operating system's
    };
    Kind kind = Kind::Open;
    std::error_code error;
};

// The bytes of a regular file. It is opened non-blocking, so a FIFO in the file's
// place cannot stall the open, and only a regular file is read, so neither a FIFO
// nor a device can stall or never end the read.
std::expected<std::string, ReadError> read_regular(const fs::path& path, const ReadOptions& options = {});

// A file open for writing, closed when it goes.
class WritableFile {
public:
    // Creates the file exclusively: fails with file_exists when anything is at the
    // path, a symbolic link included. `mode` is set explicitly, whatever the umask.
    static std::expected<WritableFile, std::error_code> create_new(const fs::path& path, unsigned mode = 0600);
    // Opens the file and empties it, creating it with `mode` (less the umask) when absent.
    static std::expected<WritableFile, std::error_code> create_or_truncate(const fs::path& path,
                                                                           unsigned mode = 0666);
    // Opens the file for appending, creating it with `mode` (less the umask) when absent.
    static std::expected<WritableFile, std::error_code> open_append(const fs::path& path, unsigned mode = 0600);

    WritableFile() = default;
    // Takes over a descriptor open for writing.
    explicit WritableFile(pipe_io::OwnedFd fd) : fd_(std::move(fd)) {}

    [[nodiscard]] int fd() const { return fd_.get(); }
    // Writes every byte (short and interrupted writes are retried).
    std::error_code write_all(std::string_view bytes);
    // Flushes the file's data and metadata to stable storage.
    std::error_code sync();
    std::error_code set_mode(unsigned mode);
    // Closes now; an interrupted close counts as done (the descriptor is gone on Linux).
    std::error_code close();

private:
    pipe_io::OwnedFd fd_;
};

// Appends the bytes of the file at `source` to `into`.
std::error_code copy_into(const fs::path& source, WritableFile& into);

// The operating system's error of each step; none on success.
std::error_code remove_file(const fs::path& path);
std::error_code rename_path(const fs::path& from, const fs::path& to);

// Creates the folder and its missing parents; none when it exists already.
std::error_code create_folders(const fs::path& folder);

// The permission bits (mode & 07777) of what the path names, links followed;
// none when its metadata cannot be read.
std::optional<unsigned> permission_bits(const fs::path& path);

// The size in bytes of what the path names, links followed; none when its
// metadata cannot be read.
std::optional<std::uint64_t> size_of(const fs::path& path);

// Whether the path names something, links followed.
bool exists(const fs::path& path);

struct ReplaceOptions {
    unsigned mode = 0600;  // the mode of the new file
    // Called once the temporary is complete on stable storage, before the rename;
    // and after the rename, before the folder is flushed.
    std::function<void()> after_sync{};
    std::function<void()> after_rename{};
};

struct ReplaceError {
    std::error_code error;
    fs::path path;  // the temporary, or the target when the rename failed
};

// Replaces `path` by a file holding `bytes` so that no reader ever sees half a
// file: the bytes go to `temporary` (created exclusively beside `path`), which is
// flushed to stable storage and renamed over `path`; then the folder is flushed.
// The temporary is removed when a step fails; `path` is untouched then.
std::expected<void, ReplaceError> replace_atomically(const fs::path& path, std::string_view bytes,
                                                     const fs::path& temporary, const ReplaceOptions& options = {});

// Appends `line` to the file (created with `mode`, then set to it) in one write
// where the kernel allows: lines appended by several processes do not interleave.
std::error_code append(const fs::path& path, std::string_view line, unsigned mode = 0600);

}  // namespace halvix::platform::files
