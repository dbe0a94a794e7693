#pragma once
// A whole file's bytes; empty when it cannot be read. Files under /proc vanish
// with their process, and a read of one that ends meanwhile fails with ESRCH,
// which the standard library throws from inside the stream: that too reads as
// empty, like a process already gone.
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace halvix::test_support {

inline std::string read_file(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

}  // namespace halvix::test_support
