// A second launch handing its arguments to the running instance while 64 peers
// of the same user sit connected to the instance's socket and say nothing,
// against the same hand-over with no such peer. The goal: idle peers cost a
// second launch nothing (a ratio near 1; before the listener served its peers
// side by side, each silent one held every launch up for its whole read limit).
//
// The running instance is this process's own listener (read limit one hour, so
// no idle peer goes during the run); each sample is one `claim` as a second
// launch makes it (lock taken, connect, send, receipt). The two cases alternate
// in rounds; the medians and their ratio are printed.
//
//   halvix_single_instance_bench [--iterations N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench_stats.hpp"
#include "platform/single_instance.hpp"
#include "support/idle_peers.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace si = halvix::platform::single_instance;
using halvix::test_support::IdlePeers;

constexpr std::size_t kIdlePeers = 64;
constexpr int kRounds = 10;

// One second launch; its time in microseconds, or a negative value when it did not hand over.
double one_hand_over(const std::filesystem::path& folder, const si::Launch& launch) {
    const auto start = std::chrono::steady_clock::now();
    auto claimed = si::claim(folder, launch);
    const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!claimed || !std::holds_alternative<si::HandedOver>(*claimed)) return -1;
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = 400;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--iterations") iterations = std::max(kRounds, std::atoi(argv[i + 1]));
    }

    const halvix::test_support::ScopedTempDir tmp("halvix-bench-");
    const auto folder = tmp / "halvix";
    auto first = si::claim(folder, {{"halvix"}, "/"}, {.read_timeout = std::chrono::hours(1)});
    if (!first || !std::holds_alternative<std::unique_ptr<si::Listener>>(*first)) {
        std::fprintf(stderr, "cannot become the first instance: %s\n", first ? "taken" : first.error().c_str());
        return 1;
    }
    std::get<std::unique_ptr<si::Listener>>(*first)->set_handler([](const si::Launch&) {});

    const si::Launch launch{{"halvix", "halvix-v2://connect?organization=acme"}, "/home/user"};
    std::vector<double> alone;
    std::vector<double> beside_idle;
    const int per_round = iterations / kRounds;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < per_round; ++i) {
            const double micros = one_hand_over(folder, launch);
            if (micros < 0) {
                std::fprintf(stderr, "a hand-over with no idle peer failed\n");
                return 1;
            }
            alone.push_back(micros);
        }
        auto peers = IdlePeers::to_unix_socket(folder / si::kSocketFileName, kIdlePeers);
        if (!peers) {
            std::fprintf(stderr, "cannot connect the idle peers: %s\n", peers.error().c_str());
            return 1;
        }
        for (int i = 0; i < per_round; ++i) {
            const double micros = one_hand_over(folder, launch);
            if (micros < 0) {
                std::fprintf(stderr, "a hand-over beside %zu idle peers failed\n", kIdlePeers);
                return 1;
            }
            beside_idle.push_back(micros);
        }
        if (peers->count(IdlePeers::Seen::Idle) != kIdlePeers) {
            std::fprintf(stderr, "an idle peer was closed during the round\n");
            return 1;
        }
    }

    const double base = halvix::bench::median(alone);
    const double subject = halvix::bench::median(beside_idle);
    std::printf("second-launch hand-over, %zu samples each (median)\n", alone.size());
    std::printf("  no idle peer (baseline)   %9.1f us\n", base);
    std::printf("  beside %zu idle peers      %9.1f us\n", kIdlePeers, subject);
    std::printf("  ratio                     %9.2f\n", base > 0 ? subject / base : 0.0);
    return 0;
}
