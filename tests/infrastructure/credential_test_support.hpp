#pragma once
// Helpers shared by the credential-store and secure-store tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/secret_service.hpp"
#include "support/drop_privileges.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test::credentials {

namespace fs = std::filesystem;

inline constexpr uid_t kNobody = kNobodyUid;

using TempDir = test_support::ScopedTempDir;

inline std::string random_suffix() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

// A service name of its own, so tests never meet the application's items or each other's.
inline std::string unique_service() { return "cloud.halvix.desktop.v2.test-" + random_suffix(); }

inline unsigned file_mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}

// Whether a Secret Service answers here. The CI wrapper that starts one sets
// HALVIX_EXPECT_SECRET_SERVICE=1, and then its absence is a failure, not a skip.
inline bool secret_service_expected() {
    const char* v = std::getenv("HALVIX_EXPECT_SECRET_SERVICE");
    return v != nullptr && std::string(v) == "1";
}

inline const std::expected<void, std::string>& secret_service_probe() {
    static const auto result = platform::secret_service::probe();
    return result;
}

#define HALVIX_REQUIRE_SECRET_SERVICE()                                                                   \
    do {                                                                                                  \
        const auto& probe_result = ::halvix::test::credentials::secret_service_probe();                                \
        if (!probe_result) {                                                                              \
            if (::halvix::test::credentials::secret_service_expected()) {                                              \
                FAIL() << "a Secret Service was expected but does not answer: " << probe_result.error(); \
            }                                                                                             \
            GTEST_SKIP() << "no Secret Service: " << probe_result.error();                                \
        }                                                                                                 \
    } while (false)

// Runs `fn` in a forked child that has dropped to the user nobody (when running as
// root) and returns the text it produced.
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
    return run_as_user_capturing(kNobody, kNobodyGid, fn);
}

// Gives `path` (and everything below it) to nobody, so an unprivileged child can own it.
inline void give_to_nobody(const fs::path& path) {
    if (::geteuid() != 0) return;
    ::chown(path.c_str(), kNobody, kNobody);
    for (const auto& e : fs::recursive_directory_iterator(path)) ::lchown(e.path().c_str(), kNobody, kNobody);
}

}  // namespace halvix::test::credentials
