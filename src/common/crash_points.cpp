/*
 * Keeps the test hook in one atomic pointer, read with acquire ordering, so any thread reaching a
 * point sees the installed hook.
 */
#include "common/crash_points.hpp"

#include <atomic>

namespace halvix::common::crash_points {

namespace {
std::atomic<Hook> g_hook{nullptr};
}  // namespace

void set_hook(Hook hook) { g_hook.store(hook, std::memory_order_release); }

void reached(std::string_view point) {
    if (Hook hook = g_hook.load(std::memory_order_acquire); hook != nullptr) hook(point);
}

}  // namespace halvix::common::crash_points
