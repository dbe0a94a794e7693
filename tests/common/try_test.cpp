#include "common/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace halvix::common {
namespace {

using Result = std::expected<int, std::string>;

Result number(int n) {
    if (n < 0) return std::unexpected("negative: " + std::to_string(n));
    return n;
}

std::expected<std::unique_ptr<int>, std::string> boxed(int n) {
    if (n < 0) return std::unexpected(std::string("no box"));
    return std::make_unique<int>(n);
}

// The checking form: an lvalue stays usable after it.
Result doubled(int n) {
    auto value = number(n);
    HALVIX_TRY(value);
    HALVIX_TRY(number(10 - n));  // a temporary
    return *value * 2;
}

struct Pair {
    int first = 0;
    int second = 0;
};

// The binding form: into a declaration, into an existing member, and a value
// that can only be moved.
std::expected<Pair, std::string> pair_of(int a, int b) {
    HALVIX_TRY(const int first, number(a));
    Pair pair;
    pair.first = first;
    HALVIX_TRY(pair.second, number(b));
    HALVIX_TRY(std::unique_ptr<int> box, boxed(a));
    pair.first += *box - first;
    return pair;
}

TEST(TryTest, BothFormsReturnTheFirstErrorAndOtherwiseCarryOn) {
    EXPECT_EQ(doubled(4), Result(8));
    EXPECT_EQ(doubled(-5), Result(std::unexpected("negative: -5")));
    EXPECT_EQ(doubled(11), Result(std::unexpected("negative: -1")));
    EXPECT_EQ(number(0).value(), 0);

    const auto both = pair_of(3, 7);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->first, 3);
    EXPECT_EQ(both->second, 7);
    EXPECT_EQ(pair_of(-2, 7).error(), "negative: -2");
    EXPECT_EQ(pair_of(3, -7).error(), "negative: -7");
}

}  // namespace
}  // namespace halvix::common
