#pragma once
// Release material for updater tests: minisign keys and signatures made on the
// spot, gzip-compressed tar archives with any entries (also hostile ones), and a
// byte-for-byte snapshot of a folder tree.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::test {

class MinisignKey {
public:
    static MinisignKey generate();

    // "untrusted comment: minisign public key XXXXXXXXXXXXXXXX\n<key line>\n"
    [[nodiscard]] std::string public_key_file() const;
    // The Base64 of the key file: the form the application carries compiled in.
    [[nodiscard]] std::string public_key_compiled() const;
    // A signature file over `message`; prehashed ("ED") or legacy ("Ed").
    [[nodiscard]] std::string sign(std::string_view message, bool prehashed = true,
                                   std::string_view trusted_comment = "timestamp:1765584000\tfile:release.tar.gz") const;
    // The whole key pair as one text (Base64), and back: a key made by one
    // program and used by another.
    [[nodiscard]] std::string to_text() const;
    static MinisignKey from_text(std::string_view text);
    // The Base64 of sign(): the form the release feed carries.
    [[nodiscard]] std::string sign_base64(std::string_view message, bool prehashed = true) const;

    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
};

struct TarEntry {
    enum class Type { File, Folder, Symlink, Hardlink, Fifo };
    std::string path;
    Type type = Type::File;
    std::string data;  // file content, or the link's target
    unsigned mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The entries of the folder tree at `root`, as an archive of its contents holds
// them (folders first, sorted; files with their content and permission bits;
// links with their targets).
std::vector<TarEntry> tree_entries(const std::filesystem::path& root);

// Every path below `root` (relative, sorted) mapped to its kind, permission bits
// and content or link target. Two equal snapshots mean byte-for-byte equal trees.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

}  // namespace halvix::test
