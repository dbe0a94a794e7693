#pragma once
// Helpers for the tool-configuration tests: temporary folders, environment
// overrides, small file utilities and running a step as an unprivileged user.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <ostream>
#include <string>
#include <system_error>

#include "application/tool_config/tools.hpp"
#include "support/drop_privileges.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::tool_config {

// Reports print as their JSON text in test failures.
inline void PrintTo(const ToolReport& report, std::ostream* os) { *os << report.serialize(); }

}  // namespace halvix::application::tool_config

namespace halvix::tool_config_test {

namespace fs = std::filesystem;

inline constexpr uid_t kNobody = test::kNobodyUid;

// A fresh temporary folder that the unprivileged user of the permission tests
// can traverse; folders a test locked are opened again so that removal succeeds.
class TempDir : public test_support::ScopedTempDir {
public:
    TempDir() : ScopedTempDir("halvix-tc-") { fs::permissions(path(), fs::perms(0755)); }
    ~TempDir() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms(0755), ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

using test_support::ScopedEnv;

inline void write_file(const fs::path& path, const std::string& content, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::permissions(path, fs::perms(mode));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 07777;
}

// Runs `step` as the unprivileged user 65534 in a forked child when the tests run
// as root (as CI does), so that permission checks apply; otherwise in-process.
// Returns the text `step` returned.
inline std::string run_unprivileged(const std::function<std::string()>& step) {
    if (!test::can_drop_privileges()) return step();
    return test::run_as_user_capturing(test::kNobodyUid, test::kNobodyGid, step);
}

}  // namespace halvix::tool_config_test
