// The memory an update's download takes: a release archive of N MiB (1024 by
// default) served over HTTPS on the loopback without a Content-Length, signed
// with a key of the run's own, downloaded by the updater (to a file in its
// staging folder, the signature checked as the bytes arrive). The baseline
// beside it downloads the same archive as the updater did before, into memory,
// and checks the signature over the whole. Each runs in a process of its own,
// which reports its peak resident memory; the server runs in a third. Printed:
// the archive's size, each peak, and the peaks' ratio (subject / baseline).
//
//   halvix_update_download_bench [--mib N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "application/desktop_shell/updater/updater.hpp"
#include "bench_stats.hpp"
#include "platform/crypto/minisign.hpp"
#include "platform/http/client.hpp"
#include "support/test_server.hpp"
#include "support/update_release.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = halvix::platform::http;
namespace updater = halvix::application::desktop_shell::updater;

constexpr const char* kArchivePath = "/releases/halvix-0.4.22.tar.gz";

[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

// The peak resident memory of this process (VmHWM), in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// What the server process hands over.
struct Served {
    std::uint16_t port = 0;
    std::string ca_file;
    std::string public_key;
    std::string signature;
};

// Runs `body` in a child process; its result (a line) comes back through a pipe.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) fail("no pipe");
    const pid_t child = ::fork();
    if (child < 0) fail("no fork");
    if (child == 0) {
        ::close(fds[0]);
        const std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a measuring process failed");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 1024;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--mib") mib = static_cast<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    const std::size_t size = mib * 1024 * 1024;

    // The server: a process of its own, so that the archive it holds counts in
    // neither peak. It answers until the bench closes its pipe.
    int to_bench[2];
    int to_server[2];
    if (::pipe(to_bench) != 0 || ::pipe(to_server) != 0) fail("no pipe");
    const pid_t server_pid = ::fork();
    if (server_pid < 0) fail("no fork");
    if (server_pid == 0) {
        ::close(to_bench[0]);
        ::close(to_server[1]);
        std::string archive(size, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (std::size_t i = 0; i < size; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(archive.data() + i, &x, std::min<std::size_t>(8, size - i));
        }
        const auto key = halvix::test::MinisignKey::generate();
        const std::string signature = key.sign_base64(archive);
        {
            halvix::test::TestServer server;
            server.route("GET", kArchivePath,
                         halvix::test::Reply::text(200, std::move(archive), "application/gzip")
                             .with_header("Transfer-Encoding", "chunked"));
            const std::string handed = fmt::format("{}\n{}\n{}\n{}\n", server.port(), server.ca_file().string(),
                                                   key.public_key_compiled(), signature);
            (void)!::write(to_bench[1], handed.data(), handed.size());
            ::close(to_bench[1]);
            char byte = 0;
            (void)!::read(to_server[0], &byte, 1);  // until the bench is done
        }
        std::exit(0);
    }
    ::close(to_bench[1]);
    ::close(to_server[0]);
    std::string handed;
    char buffer[4096];
    for (ssize_t n; (n = ::read(to_bench[0], buffer, sizeof buffer)) > 0;) handed.append(buffer, static_cast<std::size_t>(n));
    Served served;
    {
        std::istringstream lines(handed);
        std::string port;
        std::getline(lines, port);
        std::getline(lines, served.ca_file);
        std::getline(lines, served.public_key);
        std::getline(lines, served.signature);
        served.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
    }
    if (served.port == 0) fail("the server did not start");
    const std::string url = fmt::format("https://127.0.0.1:{}{}", served.port, kArchivePath);
    http::ClientOptions trust;
    trust.extra_ca_file = served.ca_file;

    const fs::path folder = fs::temp_directory_path() / fmt::format("halvix-update-bench-{}", ::getpid());
    fs::create_directories(folder / "Halvix");

    // Subject: the updater's download (to a file, checked as it arrives).
    const auto subject_start = std::chrono::steady_clock::now();
    const std::string subject = in_child([&] {
        const http::ScopedClientOptions scoped(trust);
        updater::UpdaterSettings settings;
        settings.public_key = served.public_key;
        settings.feed_url = "https://127.0.0.1:1/unused";
        settings.current_version = "0.4.21";
        settings.installed_tree = folder / "Halvix";
        settings.max_archive_bytes = size + 1024;
        const updater::Updater u(settings);
        const updater::Update update{"0.4.22", std::nullopt, std::nullopt, url, served.signature};
        const auto downloaded = u.download(update, nullptr);
        if (!downloaded) fail("the download failed: " + downloaded.error());
        if (fs::file_size(downloaded->archive()) != size) fail("the downloaded file has another size");
        return std::to_string(peak_kib());
    });
    const double subject_ms = halvix::bench::millis_since(subject_start);

    // Baseline: the archive kept in memory and checked after its last byte.
    const auto baseline_start = std::chrono::steady_clock::now();
    const std::string baseline = in_child([&] {
        http::Request request;
        request.url = url;
        request.max_reply_bytes = size + 1024;
        request.timeout = std::chrono::minutes(30);
        std::string bytes;
        http::BodySink sink;
        sink.on_head = [](std::uint16_t status, const http::Headers&) { return status == 200; };
        sink.on_chunk = [&](std::string_view chunk) {
            bytes.append(chunk);
            return true;
        };
        const auto reply = http::send(request, trust, sink);
        if (!reply) fail("the baseline's download failed: " + reply.error().message);
        const auto key = halvix::platform::crypto::minisign::parse_public_key(served.public_key);
        if (!key || !halvix::platform::crypto::minisign::verify(*key, bytes, served.signature)) {
            fail("the baseline's signature check failed");
        }
        return std::to_string(peak_kib());
    });
    const double baseline_ms = halvix::bench::millis_since(baseline_start);

    char done = 1;
    (void)!::write(to_server[1], &done, 1);
    ::close(to_server[1]);
    ::waitpid(server_pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    const double subject_mib = std::strtod(subject.c_str(), nullptr) / 1024.0;
    const double baseline_mib = std::strtod(baseline.c_str(), nullptr) / 1024.0;
    fmt::print("{:<46}{:>9} MiB\n", "archive (no Content-Length)", mib);
    fmt::print("{:<46}{:>9.1f} MiB  ({:.0f} ms)\n", "peak memory, to a file (subject)", subject_mib, subject_ms);
    fmt::print("{:<46}{:>9.1f} MiB  ({:.0f} ms)\n", "peak memory, into memory (baseline)", baseline_mib, baseline_ms);
    fmt::print("ratio subject/baseline {:.3f}; subject/archive size {:.3f}; goal: subject under 64 MiB\n",
               subject_mib / baseline_mib, subject_mib / static_cast<double>(mib));
    return subject_mib < 64.0 ? 0 : 1;
}
