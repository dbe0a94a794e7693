#pragma once
// Polls a condition until it holds. The limit only bounds a hang: a loaded
// machine may take long, so it is a generous minute unless a caller says more.
#include <chrono>
#include <thread>

namespace halvix::test_support {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace halvix::test_support
