#pragma once
// Helpers shared by the credential-store and secure-store tests.
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/secret_service.hpp"

extern char** environ;

namespace halvix::test {

namespace fs = std::filesystem;

inline constexpr uid_t kNobody = 65534;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "halvix-credentials-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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
        const auto& probe_result = ::halvix::test::secret_service_probe();                                \
        if (!probe_result) {                                                                              \
            if (::halvix::test::secret_service_expected()) {                                              \
                FAIL() << "a Secret Service was expected but does not answer: " << probe_result.error(); \
            }                                                                                             \
            GTEST_SKIP() << "no Secret Service: " << probe_result.error();                                \
        }                                                                                                 \
    } while (false)

// Runs `fn` in a forked child that has dropped to the user nobody (when running as
// root) and returns the text it produced.
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            out = "could not drop privileges";
        } else {
            out = fn();
        }
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

// Gives `path` (and everything below it) to nobody, so an unprivileged child can own it.
inline void give_to_nobody(const fs::path& path) {
    if (::geteuid() != 0) return;
    ::chown(path.c_str(), kNobody, kNobody);
    for (const auto& e : fs::recursive_directory_iterator(path)) ::lchown(e.path().c_str(), kNobody, kNobody);
}

struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Starts a program with the inherited environment changed by `env` (an empty value
// removes the variable) and collects its output.
class SpawnedProgram {
public:
    SpawnedProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const fs::path& output_dir) {
        out_path_ = output_dir / fmt::format("out-{}", random_suffix());
        err_path_ = output_dir / fmt::format("err-{}", random_suffix());
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v.empty()) {
                merged.erase(k);
            } else {
                merged[k] = v;
            }
        }
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings{program};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SpawnedProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    ChildResult wait() {
        ChildResult r;
        if (pid_ <= 0) {
            r.err = "spawn failed";
            return r;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out_path_);
        r.err = slurp(err_path_);
        return r;
    }

private:
    static std::string slurp(const fs::path& p) {
        std::string s;
        if (FILE* f = std::fopen(p.c_str(), "rb")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
            std::fclose(f);
        }
        return s;
    }
    pid_t pid_ = -1;
    fs::path out_path_, err_path_;
};

}  // namespace halvix::test
