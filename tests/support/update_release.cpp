/*
 * Produces signed release artefacts for update tests. MinisignKey makes an Ed25519 key pair with
 * libsodium and writes public keys and signatures in minisign's text layout, and `make_tar_gz`
 * builds a gzip-compressed tar archive wholly in memory from a list of TarEntry. `tree_entries`
 * turns a folder on disk into such a list, and `snapshot_tree` records a folder as a
 * path-to-description map so an unpacked tree can be compared with its source. `generate` starts
 * libsodium before making keys.
 */
#include "support/update_release.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include "common/encoding.hpp"

namespace halvix::test {

namespace fs = std::filesystem;

namespace {

// Copies any container of bytes into a string, byte for byte, so binary parts can be concatenated
// before encoding.
std::string bytes_of(const auto& array) { return std::string(array.begin(), array.end()); }

// Walking the bytes from last to first gives the little-endian order, e.g. bytes 01 02 03 04 05 06
// 07 08 print as "0807060504030201".
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
    // minisign prints the id as a little-endian 64-bit number in upper-case hex.
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

// A detached Ed25519 signature has a fixed size, so no length output is needed; the raw signature
// bytes are returned, not encoded.
std::string detached(std::string_view message, const std::array<std::uint8_t, 64>& secret_key) {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key.data());
    return bytes_of(signature);
}

}  // namespace

// The key id is eight random bytes, unrelated to the key material.
MinisignKey MinisignKey::generate() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    MinisignKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

// The second line is base64 of the two-letter "Ed" marker, the key id and the public key, under a
// comment line carrying the id in hex.
std::string MinisignKey::public_key_file() const {
    const std::string line = common::encoding::base64_encode("Ed" + bytes_of(key_id) + bytes_of(public_key));
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(key_id), line);
}

// Key id, public key and secret key concatenated in that order and base64-encoded; `from_text`
// reads the same layout back.
std::string MinisignKey::to_text() const {
    return common::encoding::base64_encode(bytes_of(key_id) + bytes_of(public_key) + bytes_of(secret_key));
}

// Trailing newlines and spaces are trimmed first; the decoded length must equal the three arrays'
// sizes together, otherwise it throws, and the parts are copied back in the order `to_text` wrote
// them.
MinisignKey MinisignKey::from_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto bytes = common::encoding::base64_decode(text);
    MinisignKey key;
    if (!bytes || bytes->size() != key.key_id.size() + key.public_key.size() + key.secret_key.size()) {
        throw std::runtime_error("not a key pair's text");
    }
    const auto* at = reinterpret_cast<const std::uint8_t*>(bytes->data());
    std::copy_n(at, key.key_id.size(), key.key_id.begin());
    at += key.key_id.size();
    std::copy_n(at, key.public_key.size(), key.public_key.begin());
    at += key.public_key.size();
    std::copy_n(at, key.secret_key.size(), key.secret_key.begin());
    return key;
}

// The whole public key file, both lines, base64-encoded once more into a single line.
std::string MinisignKey::public_key_compiled() const { return common::encoding::base64_encode(public_key_file()); }

// With `prehashed` the message is first reduced to a 64-byte BLAKE2b digest and the marker is
// "ED"; otherwise the message itself is signed and the marker is "Ed". The result is the four
// minisign lines: untrusted comment, encoded signature, trusted comment and global signature.
std::string MinisignKey::sign(std::string_view message, bool prehashed, std::string_view trusted_comment) const {
    std::string signature;
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), nullptr, 0);
        signature = detached(bytes_of(digest), secret_key);
    } else {
        signature = detached(message, secret_key);
    }
    // The global signature covers the raw signature bytes followed by the trusted comment text,
    // which ties the comment to this signature.
    const std::string global = detached(signature + std::string(trusted_comment), secret_key);
    return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                       common::encoding::base64_encode((prehashed ? "ED" : "Ed") + bytes_of(key_id) + signature),
                       trusted_comment, common::encoding::base64_encode(global));
}

// Base64 of the complete four-line signature text, using `sign`'s default trusted comment.
std::string MinisignKey::sign_base64(std::string_view message, bool prehashed) const {
    return common::encoding::base64_encode(sign(message, prehashed));
}

// Setting one byte per last block stops libarchive padding the final block, so the output ends
// right after the gzip stream.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive* a = writer.get();
    // The archive grows in memory as it is written, whatever its size.
    std::string out;
    // `data` is the address of `out`; returning the full length tells libarchive every byte was
    // taken, so writes never fail here.
    const auto append = [](archive*, void* data, const void* bytes, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(bytes), length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK || archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open2(a, &out, nullptr, append, nullptr, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error("cannot start a tar writer");
    }
    // Entries are written in the given order; every entry gets the same fixed modification time,
    // so the archive bytes depend only on the entries.
    for (const auto& item : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.path.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        archive_entry_set_mtime(entry.get(), 1765584000, 0);
        // Only File entries carry a size and contents; for Symlink and Hardlink `data` is the link
        // target instead, and Folder and Fifo carry nothing.
        switch (item.type) {
            case TarEntry::Type::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
                break;
            case TarEntry::Type::Folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case TarEntry::Type::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), item.data.c_str());
                break;
            case TarEntry::Type::Hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), item.data.c_str());
                break;
            case TarEntry::Type::Fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(fmt::format("cannot write the tar entry {}", item.path));
        }
        // Empty files skip the data call; a short write throws with the entry's path.
        if (item.type == TarEntry::Type::File && !item.data.empty() &&
            archive_write_data(a, item.data.data(), item.data.size()) != static_cast<la_ssize_t>(item.data.size())) {
            throw std::runtime_error(fmt::format("cannot write the tar data of {}", item.path));
        }
    }
    // Closing flushes the last tar blocks and the gzip trailer into `out`, which is only a
    // complete archive after this.
    if (archive_write_close(a) != ARCHIVE_OK) {
        throw std::runtime_error("cannot finish the tar archive");
    }
    return out;
}

// The mode is read with lstat, so a symlink gets its own bits, and masked to permission bits, e.g.
// 0100755 becomes 0755. Folders get a trailing "/" and are all placed, sorted, before the sorted
// other entries, so each folder precedes every file or link written beneath it.
std::vector<TarEntry> tree_entries(const fs::path& root) {
    std::vector<TarEntry> folders;
    std::vector<TarEntry> others;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        const unsigned mode = info.st_mode & 07777;
        if (it->is_symlink()) {
            others.push_back({rel, TarEntry::Type::Symlink, fs::read_symlink(it->path()).string(), mode});
        } else if (it->is_directory()) {
            folders.push_back({rel + "/", TarEntry::Type::Folder, "", mode});
        } else {
            // The file's whole contents are read into the entry.
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            others.push_back({rel, TarEntry::Type::File, content.str(), mode});
        }
    }
    const auto by_path = [](const TarEntry& a, const TarEntry& b) { return a.path < b.path; };
    std::sort(folders.begin(), folders.end(), by_path);
    std::sort(others.begin(), others.end(), by_path);
    folders.insert(folders.end(), others.begin(), others.end());
    return folders;
}

// Values read like "file 644 <contents>", "folder 755" or "link 777 <target>", with the mode in
// octal and no leading zero; folder keys have no trailing slash, and the map keeps keys in path
// order.
std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        const auto mode = fmt::format("{:o}", info.st_mode & 07777);
        if (it->is_symlink()) {
            out[rel] = "link " + mode + " " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "folder " + mode;
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            out[rel] = "file " + mode + " " + content.str();
        }
    }
    return out;
}

}  // namespace halvix::test
