// Callers of the application's Secret Service client, on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, run through a list of steps:
//
//   keyring_callers TIMEOUT_MS|default WINDOW_MS|default STEP...
//
//   together K   K reads of the same item at once
//   one          one read
//   keys K       K reads of the data key at once through the application's
//                credential store (chosen at its first use, as in the application)
//   advance MS   moves the clock of the client's silence window on by MS
//
// Each read is bounded by TIMEOUT_MS; the window after a read that ran out of
// time is WINDOW_MS long, on a clock that only the steps move. "default" keeps
// the application's own: its time-out, and its window on the real clock (where
// "advance" does nothing). For every read it prints "read <step> <milliseconds
// it took> ok|none|error <text>", and "step <step> <milliseconds the step took>"
// after each step of reads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/credential_store.hpp"
#include "platform/secret_service.hpp"

namespace {

namespace credential_store = halvix::infrastructure::credential_store;
namespace secret_service = halvix::platform::secret_service;
using Clock = std::chrono::steady_clock;

std::mutex g_print;
std::atomic<Clock::rep> g_clock_offset{0};

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

template <class T>
void print_read(int step, Clock::time_point started, const std::expected<std::optional<T>, std::string>& found) {
    const long took = elapsed_ms(started);
    const std::lock_guard lock(g_print);
    if (!found) {
        std::printf("read %d %ld error %s\n", step, took, found.error().c_str());
    } else {
        std::printf("read %d %ld %s\n", step, took, *found ? "ok" : "none");
    }
    std::fflush(stdout);
}

void read_once(int step, std::optional<std::chrono::milliseconds> timeout) {
    const auto started = Clock::now();
    const auto found = timeout ? secret_service::lookup("cloud.halvix.desktop.v2.test", "silence-test", *timeout)
                               : secret_service::lookup("cloud.halvix.desktop.v2.test", "silence-test");
    print_read(step, started, found);
}

void read_data_key(int step) {
    const auto started = Clock::now();
    print_read(step, started, credential_store::get_master_key());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: keyring_callers TIMEOUT_MS|default WINDOW_MS|default STEP...\n");
        return 2;
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (std::strcmp(argv[1], "default") != 0) timeout = std::chrono::milliseconds(std::atol(argv[1]));
    if (std::strcmp(argv[2], "default") != 0) {
        secret_service::SilenceSettings settings;
        settings.window = std::chrono::milliseconds(std::atol(argv[2]));
        // A clock that stands still unless a step moves it.
        const auto start = Clock::now();
        settings.now = [start] { return start + Clock::duration(g_clock_offset.load()); };
        secret_service::set_silence_settings(settings);
    }

    int step = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "advance" && i + 1 < argc) {
            const std::chrono::milliseconds by(std::atol(argv[++i]));
            g_clock_offset += std::chrono::duration_cast<Clock::duration>(by).count();
            continue;
        }
        ++step;
        const auto started = Clock::now();
        if ((word == "together" || word == "keys") && i + 1 < argc) {
            const int callers = std::atoi(argv[++i]);
            std::vector<std::jthread> threads;
            for (int c = 0; c < callers; ++c) {
                if (word == "keys") {
                    threads.emplace_back([step] { read_data_key(step); });
                } else {
                    threads.emplace_back([step, timeout] { read_once(step, timeout); });
                }
            }
        } else if (word == "one") {
            read_once(step, timeout);
        } else {
            std::fprintf(stderr, "unknown step %s\n", word.c_str());
            return 2;
        }
        std::printf("step %d %ld\n", step, elapsed_ms(started));
        std::fflush(stdout);
    }
    return 0;
}
