// The stdio launcher's relay: what `halvix --mcp-proxy` adds between an AI client
// and the sidecar. The launcher runs from a copy of the application tree whose
// runtime is a shell script that takes the frame line and then becomes `cat`;
// the baseline is `cat` alone on a plain pipe, in the same run.
//
// Printed: bytes per second through each (goal: the launcher at least half the
// baseline's rate) and the round-trip time of one short line (goal: no more than
// 50 us added by the launcher).
//
//   halvix_stdio_proxy_bench [--megabytes N] [--lines N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pipe_io.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = halvix::platform::process;
namespace pipe_io = halvix::platform::pipe_io;
using Clock = std::chrono::steady_clock;

struct Subject {
    std::string name;
    process::SpawnOptions options;
};

process::Child start(const Subject& subject) {
    auto child = process::spawn(subject.options);
    if (!child) {
        std::fprintf(stderr, "%s: %s\n", subject.name.c_str(), child.error().c_str());
        std::exit(1);
    }
    return std::move(*child);
}

// Megabytes per second from the client's input to its output.
double throughput(const Subject& subject, std::size_t megabytes) {
    process::Child child = start(subject);
    const std::string block(1 << 20, 'x');
    const int in = child.stdin_fd();
    const auto began = Clock::now();
    std::jthread writer([&] {
        for (std::size_t i = 0; i < megabytes; ++i) {
            if (!pipe_io::write_all_waiting(in, block)) break;
        }
        child.close_stdin();
    });
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
        auto got = pipe_io::read_some(child.stdout_fd(), buffer.data(), buffer.size());
        if (!got || *got == 0) break;
        total += *got;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    writer.join();
    (void)child.wait();
    if (total != megabytes * block.size()) {
        std::fprintf(stderr, "%s: %zu bytes came back of %zu\n", subject.name.c_str(), total,
                     megabytes * block.size());
        std::exit(1);
    }
    return static_cast<double>(total) / (1 << 20) / seconds;
}

// Median microseconds for one line to go through and come back.
double round_trip(const Subject& subject, int lines) {
    process::Child child = start(subject);
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    std::vector<double> micros;
    std::vector<char> buffer(4096);
    for (int i = 0; i < lines; ++i) {
        const auto began = Clock::now();
        if (!pipe_io::write_all_waiting(child.stdin_fd(), line)) break;
        std::size_t got_total = 0;
        while (got_total < line.size()) {
            auto got = pipe_io::read_some(child.stdout_fd(), buffer.data(), buffer.size());
            if (!got || *got == 0) {
                std::fprintf(stderr, "%s: output ended\n", subject.name.c_str());
                std::exit(1);
            }
            got_total += *got;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    child.close_stdin();
    (void)child.wait();
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    process::ignore_sigpipe();
    std::size_t megabytes = 256;
    int lines = 2000;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--megabytes") megabytes = std::strtoul(argv[i + 1], nullptr, 10);
        if (arg == "--lines") lines = std::atoi(argv[i + 1]);
    }
    megabytes = std::max<std::size_t>(megabytes, 1);
    lines = std::max(lines, 1);

    char pattern[] = "/tmp/halvix-proxy-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path tmp = pattern;
    const fs::path macos = tmp / "Halvix" / "Contents" / "MacOS";
    const fs::path sidecar = tmp / "Halvix" / "Contents" / "Resources" / "sidecar";
    fs::create_directories(macos);
    fs::create_directories(sidecar);
    fs::copy_file(HALVIX_EXECUTABLE, macos / "halvix");
    std::ofstream(macos / "halvix-node") << "#!/bin/sh\nIFS= read -r frame\nexec cat\n";
    fs::permissions(macos / "halvix-node", fs::perms(0755));
    std::ofstream(sidecar / "index.mjs") << "\n";

    Subject baseline{"cat on a plain pipe", {}};
    baseline.options.executable = "/bin/cat";
    Subject launcher{"halvix --mcp-proxy --server none", {}};
    launcher.options.executable = macos / "halvix";
    launcher.options.args = {"--mcp-proxy", "--server", "no-such-server"};
    launcher.options.env_set = {{"HOME", (tmp / "home").string()},
                                {"XDG_STATE_HOME", (tmp / "state").string()},
                                {"XDG_DATA_HOME", (tmp / "data").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                {"HALVIX_DESKTOP_NEXT_DB", (tmp / "db" / "desktop.sqlite3").string()}};
    for (Subject* s : {&baseline, &launcher}) {
        s->options.pipe_stdin = true;
        s->options.pipe_stdout = true;
        s->options.pipe_stderr = false;
    }

    // Alternating runs; the best of three of each counts.
    double base_rate = 0, proxy_rate = 0, base_trip = 1e18, proxy_trip = 1e18;
    for (int round = 0; round < 3; ++round) {
        base_rate = std::max(base_rate, throughput(baseline, megabytes));
        proxy_rate = std::max(proxy_rate, throughput(launcher, megabytes));
        base_trip = std::min(base_trip, round_trip(baseline, lines));
        proxy_trip = std::min(proxy_trip, round_trip(launcher, lines));
    }
    fs::remove_all(tmp);

    std::printf("relay of %zu MiB, best of 3 alternating runs\n", megabytes);
    std::printf("%-36s %12.1f MiB/s\n", baseline.name.c_str(), base_rate);
    std::printf("%-36s %12.1f MiB/s  ratio %.3f (goal: at least 0.5)\n", launcher.name.c_str(), proxy_rate,
                proxy_rate / base_rate);
    std::printf("round trip of one line, median of %d, best of 3\n", lines);
    std::printf("%-36s %12.1f us\n", baseline.name.c_str(), base_trip);
    std::printf("%-36s %12.1f us  added %.1f us (goal: at most 50)\n", launcher.name.c_str(), proxy_trip,
                proxy_trip - base_trip);
    return 0;
}
