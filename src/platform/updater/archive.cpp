/*
 * Unpacks a gzip-compressed tar release into a destination folder and refuses any entry that would
 * place or point anything outside it. libarchive is loaded from a shared library on first use and
 * its functions are bound into ArchiveApi. unpack_with checks that load before any other
 * libarchive call, then walks the headers in order: it checks each path, creates the parent
 * folders, and writes folders, regular files, hard links and symbolic links with masked modes. A
 * final pass resolves every symbolic link on disk against the canonical root. unpack_tar_gz reads
 * from bytes in memory and ArchiveFile reads from an open descriptor, and both go through
 * unpack_with.
 */
#include "platform/updater/archive.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crash_points.hpp"
#include "common/try.hpp"
#include "platform/pipe_io.hpp"
#include "platform/shared_library.hpp"

namespace halvix::platform::updater {

namespace fs = std::filesystem;

namespace {

// --- libarchive, loaded on first use ----------------------------------------------

// Loaded when the first release archive is unpacked rather than linked, so the
// command-line modes start without it and its compression libraries.
struct ArchiveApi {
    // Each pointer is filled by load_archive from the libarchive symbol of the same name.
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_open_memory) read_open_memory = nullptr;
    decltype(&::archive_read_open_fd) read_open_fd = nullptr;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
};

// All binds share one error string. Any text in it after the last bind fails the whole load, so
// one missing symbol rejects the API.
std::expected<ArchiveApi, std::string> load_archive() {
    auto library = shared_library::SharedLibrary::open({"libarchive.so.13", "libarchive.so"});
    HALVIX_TRY(library);
    ArchiveApi api;
    std::string error;
    library->bind(api.entry_filetype, "archive_entry_filetype", error);
    library->bind(api.entry_hardlink, "archive_entry_hardlink", error);
    library->bind(api.entry_pathname, "archive_entry_pathname", error);
    library->bind(api.entry_perm, "archive_entry_perm", error);
    library->bind(api.entry_symlink, "archive_entry_symlink", error);
    library->bind(api.error_string, "archive_error_string", error);
    library->bind(api.read_data_block, "archive_read_data_block", error);
    library->bind(api.read_free, "archive_read_free", error);
    library->bind(api.read_new, "archive_read_new", error);
    library->bind(api.read_next_header, "archive_read_next_header", error);
    library->bind(api.read_open_memory, "archive_read_open_memory", error);
    library->bind(api.read_open_fd, "archive_read_open_fd", error);
    library->bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip", error);
    library->bind(api.read_support_format_tar, "archive_read_support_format_tar", error);
    if (!error.empty()) return std::unexpected(std::move(error));
    return api;
}

// loaded_archive is the only route to this object, and unpack_with checks its result before it
// calls through archive_api.
shared_library::Loaded<ArchiveApi> g_archive(load_archive);

const std::expected<ArchiveApi, std::string>& loaded_archive() { return g_archive.load(); }

// Only called once loaded_archive() has succeeded.
const ArchiveApi& archive_api() { return *loaded_archive(); }

// Lets unique_ptr free the reader with the loaded archive_read_free. A reader exists only after
// the load has succeeded, so archive_api is usable here.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_api().read_free(a); }
};

using Fd = pipe_io::OwnedFd;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The components of an entry's path, or none when it is absolute or climbs with "..".
// "." components and empty ones (doubled or trailing slashes) are dropped.
std::optional<std::vector<std::string>> entry_components(std::string_view path) {
    if (path.starts_with('/')) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    // For example, "./bin//app/" gives {bin, app}, while "a/../b" and "/etc" give none. "./" gives
    // an empty list, which the caller treats as the archive's root.
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") {
            return std::nullopt;
        }
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Only the first count parts are appended, so count i names the i-th ancestor of the entry and
// count == size names the entry itself.
fs::path join(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
    fs::path out = root;
    for (std::size_t i = 0; i < count; ++i) out /= parts[i];
    return out;
}

// True when a link at `link_parts` with the relative `target` stays inside the root
// when read as text.
bool link_text_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
    if (target.empty() || target.starts_with('/')) {
        return false;
    }
    // The walk starts from the folder holding the link, which is every part but the last. For link
    // a/b/l, the target ../x pops b and ends at a/x, inside the root. The target ../../../x pops
    // b, then a, then finds the stack empty and fails.
    std::vector<std::string_view> stack;
    for (std::size_t i = 0; i + 1 < link_parts.size(); ++i) stack.emplace_back(link_parts[i]);
    while (!target.empty()) {
        const auto slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
        } else if (!part.empty() && part != ".") {
            stack.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    // Only the text is checked here. Paths that pass through other links are checked after
    // unpacking by check_links_resolve_inside.
    return true;
}

// Makes the folders above an entry, refusing any that exists as something other than a folder.
std::expected<void, std::string> make_parents(const fs::path& root, const std::vector<std::string>& parts,
                                              std::string_view name) {
    // The loop starts at 1, so the root itself is not checked, and it stops before the last part,
    // which is the entry itself: for {a, b, f} it visits root/a and root/a/b.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const fs::path dir = join(root, parts, i);
        struct stat info {};
        // lstat does not follow links, so a symbolic link left by an earlier entry where a folder
        // is expected is refused rather than traversed.
        if (::lstat(dir.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return std::unexpected(fmt::format("the archive entry \"{}\" passes through a link or a file", name));
            }
            continue;
        }
        // Only a missing path is created. Any other lstat error, or a failed mkdir, is reported
        // with the errno that the failing call set.
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0755) != 0) {
            return std::unexpected(fmt::format("cannot create a folder for \"{}\": {}", name, errno_text(errno)));
        }
    }
    return {};
}

std::expected<void, std::string> write_file(archive* reader, const fs::path& path, mode_t mode,
                                            std::string_view name) {
    // O_EXCL and O_NOFOLLOW make creation fail if anything, including a link, already sits at the
    // path. The file starts owner-only at 0600 and gets its final mode only after the data is
    // written.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return std::unexpected(fmt::format("cannot create \"{}\": {}", name, errno_text(errno)));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    off_t written = 0;
    for (;;) {
        const int r = archive_api().read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            return std::unexpected(fmt::format("the archive is damaged at \"{}\": {}", name,
                                               archive_api().error_string(reader) ? archive_api().error_string(reader) : "read error"));
        }
        // Each block carries its offset in the file. A gap between the end of the data written so
        // far and the next offset is a hole, which is skipped by seeking forward.
        if (offset > written && ::lseek(fd.get(), offset, SEEK_SET) < 0) {
            return std::unexpected(fmt::format("cannot write \"{}\": {}", name, errno_text(errno)));
        }
        if (auto put = pipe_io::write_all_waiting(fd.get(), std::string_view(static_cast<const char*>(block), size));
            !put) {
            return std::unexpected(fmt::format("cannot write \"{}\": {}", name, put.error().message));
        }
        // written tracks the end of the data: a 4096-byte block at offset 8192 leaves written at
        // 12288.
        written = offset + static_cast<off_t>(size);
    }
    // Truncating to written gives the file its full size even when the last block is empty and
    // sits at a later offset, as the seek above did not extend it. The mode and fsync follow so
    // the content is on disk before the close.
    if (::ftruncate(fd.get(), written) != 0 || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        return std::unexpected(fmt::format("cannot finish \"{}\": {}", name, errno_text(errno)));
    }
    // release passes the descriptor to close so its result is checked and the owner does not close
    // it a second time.
    if (::close(fd.release()) != 0) {
        return std::unexpected(fmt::format("cannot finish \"{}\": {}", name, errno_text(errno)));
    }
    return {};
}

// After unpacking: every link must resolve to a path inside the root.
std::expected<void, std::string> check_links_resolve_inside(const fs::path& root) {
    std::error_code ec;
    // The root is made canonical so it can be compared with the canonical paths the links resolve
    // to.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) {
        return std::unexpected("cannot resolve the unpacked folder");
    }
    // The error_code form ends the loop on a failure with ec set, which is reported after the
    // loop. Directory links are not followed by default, so each link is checked once as an entry.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // weakly_canonical follows the chain of links and also accepts a final target that does
        // not exist.
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec) {
            return std::unexpected("cannot resolve a link of the archive");
        }
        const auto rel = resolved.lexically_relative(real_root);
        // A path outside the root gives a relative path starting with "..", and a path with no
        // relative form gives an empty one. A link that resolves to the root itself gives "." and
        // is accepted.
        if (rel.empty() || *rel.begin() == "..") {
            return std::unexpected(fmt::format("the archive's link \"{}\" points outside the application",
                                               it->path().lexically_relative(root).string()));
        }
    }
    if (ec) {
        return std::unexpected("cannot walk the unpacked folder");
    }
    return {};
}

// Unpacks from a reader that `open` has opened on its source.
std::expected<void, std::string> unpack_with(const std::function<int(archive*)>& open, const fs::path& destination) {
    // Fails with the load error before any call through archive_api, which expects a loaded API.
    if (!loaded_archive()) return std::unexpected(loaded_archive().error());
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_api().read_new());
    if (!reader) {
        return std::unexpected("the archive reader could not start");
    }
    archive* a = reader.get();
    // Only the gzip filter and the tar format are enabled, so any other compression or format
    // fails to open.
    if (archive_api().read_support_filter_gzip(a) != ARCHIVE_OK || archive_api().read_support_format_tar(a) != ARCHIVE_OK ||
        open(a) != ARCHIVE_OK) {
        return std::unexpected("the update is not a gzip-compressed tar archive");
    }
    std::size_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_api().read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            const char* why = archive_api().error_string(a);
            return std::unexpected(fmt::format("the archive is damaged: {}", why ? why : "read error"));
        }
        const char* raw_name = archive_api().entry_pathname(entry);
        if (raw_name == nullptr) {
            return std::unexpected("the archive holds an entry without a name");
        }
        const std::string name(raw_name);
        const auto parts = entry_components(name);
        if (!parts) {
            return std::unexpected(fmt::format("the archive entry \"{}\" leaves the application folder", name));
        }
        if (parts->empty()) {
            continue;  // the archive's own root ("./")
        }
        // Making the parents first ensures every ancestor is a real folder, so the lstat and the
        // creation of the target below cannot pass through a link.
        if (auto made = make_parents(destination, *parts, name); !made) {
            return made;
        }
        const fs::path target = join(destination, *parts, parts->size());
        // The mask drops the setuid, setgid and sticky bits and group and other write: 04777
        // becomes 0755, and 0640 stays 0640.
        const mode_t mode = archive_api().entry_perm(entry) & 0755;
        struct stat existing {};
        const bool exists = ::lstat(target.c_str(), &existing) == 0;
        const char* hardlink = archive_api().entry_hardlink(entry);
        const auto type = archive_api().entry_filetype(entry);

        // A hard link needs a target that does not exist yet and a source that is a regular file
        // already unpacked at an in-root path. Both names then share one file.
        if (hardlink != nullptr) {
            const auto link_parts = entry_components(hardlink);
            if (!link_parts || link_parts->empty()) {
                return std::unexpected(fmt::format("the archive's link \"{}\" points outside the application", name));
            }
            const fs::path source = join(destination, *link_parts, link_parts->size());
            struct stat info {};
            if (exists || ::lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                return std::unexpected(fmt::format("the archive's link \"{}\" does not name a file unpacked before it", name));
            }
            // The source's own parents must be plain folders too.
            if (auto checked = make_parents(destination, *link_parts, name); !checked) {
                return checked;
            }
            if (::link(source.c_str(), target.c_str()) != 0) {
                return std::unexpected(fmt::format("cannot create \"{}\": {}", name, errno_text(errno)));
            }
        } else if (type == AE_IFDIR) {
            // A folder may appear again, for example as an explicit entry after make_parents has
            // created it. A new folder starts owner-only, and the chmod always keeps the owner's
            // rwx so later entries can be written inside it.
            if (exists) {
                if (!S_ISDIR(existing.st_mode)) {
                    return std::unexpected(fmt::format("the archive entry \"{}\" appears twice", name));
                }
            } else if (::mkdir(target.c_str(), 0700) != 0) {
                return std::unexpected(fmt::format("cannot create \"{}\": {}", name, errno_text(errno)));
            }
            if (::chmod(target.c_str(), mode | 0700) != 0) {
                return std::unexpected(fmt::format("cannot set the permissions of \"{}\": {}", name, errno_text(errno)));
            }
        } else if (exists) {
            return std::unexpected(fmt::format("the archive entry \"{}\" appears twice", name));
        } else if (type == AE_IFREG) {
            // Adding 0600 keeps the owner able to read and write the file whatever mode the
            // archive gives it.
            if (auto written = write_file(a, target, mode | 0600, name); !written) {
                return written;
            }
            common::crash_points::reached("update.unpacking");
        } else if (type == AE_IFLNK) {
            const char* link_target = archive_api().entry_symlink(entry);
            // The link text is checked before the link is created. Resolution through other links
            // is checked once all entries exist.
            if (link_target == nullptr || !link_text_stays_inside(*parts, link_target)) {
                return std::unexpected(fmt::format("the archive's link \"{}\" points outside the application", name));
            }
            if (::symlink(link_target, target.c_str()) != 0) {
                return std::unexpected(fmt::format("cannot create \"{}\": {}", name, errno_text(errno)));
            }
        } else {
            return std::unexpected(fmt::format("the archive entry \"{}\" is neither a file, a folder nor a link", name));
        }
        ++entries;
    }
    // The root entry is skipped before the count, so an archive holding only "./" also counts as
    // empty.
    if (entries == 0) {
        return std::unexpected("the archive is empty");
    }
    return check_links_resolve_inside(destination);
}

}  // namespace

// The lambda captures archive_bytes by reference. This is valid because unpack_with finishes
// reading before this function returns.
std::expected<void, std::string> unpack_tar_gz(std::string_view archive_bytes, const fs::path& destination) {
    return unpack_with(
        [&](archive* a) { return archive_api().read_open_memory(a, archive_bytes.data(), archive_bytes.size()); },
        destination);
}

std::expected<ArchiveFile, std::string> ArchiveFile::open(const fs::path& path) {
    // O_NOFOLLOW refuses a path whose last part is a link, and fstat on the open descriptor
    // confirms that it is a regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(fmt::format("cannot open the downloaded archive: {}", errno_text(errno)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected("the downloaded archive is not a file");
    }
    return ArchiveFile(std::move(fd));
}

// Reads with pread in 1 MiB pieces from offset 0, so the descriptor's own position is left alone.
// Each piece points into a reused buffer and is valid only during the callback. EINTR retries the
// same read, and a zero-byte read ends at end of file.
std::expected<void, std::string> ArchiveFile::read_all(const std::function<void(std::string_view piece)>& piece) const {
    constexpr std::size_t kPiece = 1024 * 1024;
    std::vector<char> buffer(kPiece);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return std::unexpected(fmt::format("cannot read the downloaded archive: {}", errno_text(errno)));
        }
        if (n == 0) return {};
        piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        offset += n;
    }
}

std::expected<void, std::string> ArchiveFile::unpack_tar_gz(const fs::path& destination) const {
    // Rewinds first because reading through the descriptor advances its position, and a second
    // unpack would otherwise start at the end. read_all uses pread and does not move it.
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
        return std::unexpected(fmt::format("cannot read the downloaded archive: {}", errno_text(errno)));
    }
    return unpack_with([this](archive* a) { return archive_api().read_open_fd(a, fd_.get(), 1024 * 1024); },
                       destination);
}

}  // namespace halvix::platform::updater
