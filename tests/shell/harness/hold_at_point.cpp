// Linked into the test build's keyed application only (tests/CMakeLists.txt):
// when HALVIX_TEST_HOLD_AT names a marked point (common/crash_points.hpp), the
// thread that reaches it creates the file HALVIX_TEST_HOLD_UNTIL with
// ".reached" appended, then waits there until the file HALVIX_TEST_HOLD_UNTIL
// exists (two minutes at most). A test holds an install between two of its
// steps so, and acts meanwhile.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/crash_points.hpp"

namespace {

std::string g_point;
std::filesystem::path g_until;

void hold(std::string_view point) {
    if (point != g_point) return;
    std::ofstream(g_until.string() + ".reached") << "reached\n";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code error;
    while (!std::filesystem::exists(g_until, error) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

const bool g_installed = [] {
    const char* point = std::getenv("HALVIX_TEST_HOLD_AT");
    const char* until = std::getenv("HALVIX_TEST_HOLD_UNTIL");
    if (point == nullptr || until == nullptr || *point == '\0' || *until == '\0') return false;
    g_point = point;
    g_until = until;
    halvix::common::crash_points::set_hook(&hold);
    return true;
}();

}  // namespace
