// Start-up of the command-line modes that other programs run as a tool, against
// a bare C++ program that prints one line, linked exactly like halvix (the C++
// runtime in the executable, position-independent), with a bare C program's
// start-up, the floor of any start, printed beside them.
//
// GitHub Copilot starts `halvix --copilot-otlp-headers` every time it needs its
// telemetry headers, and AI clients start `halvix --mcp-proxy` for every session,
// so these starts must cost about what starting any small program costs. The
// benchmark spawns the real executable and the bare programs (built beside it)
// many times, alternately, each with its standard output read through a pipe
// as a caller would, and prints the median wall time of each case, its ratio
// to the bare C++ program's median of the same run and to the C floor's, and
// the median count of minor page faults the process took (getrusage of the
// ended child): most of what a start costs beyond the baseline's is pages
// touched, above all those of the relocated read-only data.
//
//   halvix_startup_bench [--iterations N] [--halvix PATH] [--bare PATH] [--bare-c PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include "bench_stats.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // the whole environment of the child
    std::string expected_prefix;   // what standard output must start with
    std::vector<double> micros;
    std::vector<double> minor_faults;
};

struct Run {
    double micros = 0;
    long minor_faults = 0;
    std::string output;
    int status = -1;
};

// Spawns the command, reads its standard output to the end and waits for it.
Run spawn_and_wait(const Case& c) {
    std::vector<char*> argv;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Run run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::close(out[1]);
    if (rc == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                run.output.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        int status = 0;
        struct rusage usage {};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        run.status = status;
        run.minor_faults = usage.ru_minflt;
    }
    const auto end = std::chrono::steady_clock::now();
    ::close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    run.micros = std::chrono::duration<double, std::micro>(end - start).count();
    return run;
}

using halvix::bench::median;

// The mean of the middle half: steadier than the mean on a shared machine.
double interquartile_mean(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t from = values.size() / 4;
    const std::size_t to = values.size() - from;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += values[i];
    return sum / static_cast<double>(to - from);
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            return entry.starts_with(o.first + "=");
        });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = 300;
    std::string halvix = HALVIX_EXECUTABLE;
    std::string bare = HALVIX_BARE_PROGRAM;
    std::string bare_c = HALVIX_BARE_C_PROGRAM;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag(argv[i]);
        if (flag == "--iterations") iterations = std::max(5, std::atoi(argv[i + 1]));
        if (flag == "--halvix") halvix = argv[i + 1];
        if (flag == "--bare") bare = argv[i + 1];
        if (flag == "--bare-c") bare_c = argv[i + 1];
    }

    // A private data folder: one without a token file, one with a valid one.
    const fs::path root = fs::temp_directory_path() / ("halvix-startup-bench-" + std::to_string(::getpid()));
    const fs::path empty_data = root / "empty";
    const fs::path token_data = root / "token";
    fs::create_directories(empty_data);
    fs::create_directories(token_data / "Halvix");
    std::ofstream(token_data / "Halvix" / "copilot-otlp-token.json")
        << R"({"token":"bench-token-0123456789","expiresAt":"2200-01-01T00:00:00+00:00"})";
    const auto without_token = environment_with({{"HOME", root.string()}, {"XDG_DATA_HOME", empty_data.string()}});
    const auto with_token = environment_with({{"HOME", root.string()}, {"XDG_DATA_HOME", token_data.string()}});

    std::vector<Case> cases{
        {"bare C++ program, linked like halvix", {bare}, without_token, "{}\n", {}, {}},
        {"bare C program (the floor)", {bare_c}, without_token, "{}\n", {}, {}},
        {"--copilot-otlp-headers, no token file", {halvix, "--copilot-otlp-headers"}, without_token, "{}\n", {}, {}},
        {"--copilot-otlp-headers, valid token file", {halvix, "--copilot-otlp-headers"}, with_token,
         "{\"Authorization\":\"Bearer bench-token-0123456789\"}\n", {}, {}},
        // The stdio launcher's own work is not built yet: this is the start-up path
        // every other mode shares, up to where the mode would begin.
        {"--mcp-proxy (start-up up to the mode)", {halvix, "--mcp-proxy"}, without_token, "", {}, {}},
    };

    bool ok = true;
    for (auto& c : cases) {
        const Run first = spawn_and_wait(c);
        if (first.status < 0 || !first.output.starts_with(c.expected_prefix)) {
            std::fprintf(stderr, "%s: unexpected output \"%s\" (status %d)\n", c.name.c_str(), first.output.c_str(),
                         first.status);
            ok = false;
        }
    }
    if (!ok) {
        fs::remove_all(root);
        return 1;
    }

    // Rounds in a rotating order, so that no case always follows the same one.
    for (int round = 0; round < iterations; ++round) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            Case& c = cases[(k + static_cast<std::size_t>(round)) % cases.size()];
            const Run run = spawn_and_wait(c);
            c.micros.push_back(run.micros);
            c.minor_faults.push_back(static_cast<double>(run.minor_faults));
        }
    }
    fs::remove_all(root);

    const Case& base = cases[0];
    const Case& floor = cases[1];
    const double base_median = median(base.micros);
    const double base_iqm = interquartile_mean(base.micros);
    const double floor_median = median(floor.micros);
    std::printf("start-up, %d runs of each case, alternating (wall time from spawn to exit, output read)\n",
                iterations);
    std::printf("ratios: to the bare C++ program linked like halvix (median, interquartile mean, median of the\n"
                "per-round quotients), and the median's to the bare C program; minor faults: median per run\n");
    std::printf("%-44s %10s %10s %7s %7s %9s %8s %8s\n", "case", "median us", "IQ-mean us", "ratio", "IQM",
                "per-round", "to C", "faults");
    for (const auto& c : cases) {
        const double m = median(c.micros);
        const double q = interquartile_mean(c.micros);
        // The quotient with the baseline run of the same round, whose median
        // is spared most of the drift of a shared machine.
        std::vector<double> per_round;
        for (std::size_t i = 0; i < c.micros.size(); ++i) per_round.push_back(c.micros[i] / base.micros[i]);
        std::printf("%-44s %10.1f %10.1f %7.3f %7.3f %9.3f %8.3f %8.0f\n", c.name.c_str(), m, q, m / base_median,
                    q / base_iqm, median(per_round), m / floor_median, median(c.minor_faults));
    }
    std::printf("goal: --copilot-otlp-headers within 1.10 of the bare C++ program linked like halvix\n");
    return 0;
}
