#pragma once
// What the sidecar answers to one runtime control frame.
#include <cstdint>

namespace halvix::domain::runtime {

struct RuntimeApplyResult {
    enum class Status : std::uint8_t { Applied, Failed };
    Status status = Status::Failed;
    std::uint64_t generation = 0;

    static RuntimeApplyResult applied(std::uint64_t g) { return {Status::Applied, g}; }
    static RuntimeApplyResult failed(std::uint64_t g) { return {Status::Failed, g}; }
    friend bool operator==(const RuntimeApplyResult&, const RuntimeApplyResult&) = default;
};

// The child is listening (one per readiness line).
struct ReadySignal {};

// The child has written its first standard-error line: it runs.
struct AliveSignal {};

}  // namespace halvix::domain::runtime
