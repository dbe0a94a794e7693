// Libraries loaded on first use: the error texts say which library or symbol is
// missing, and a loaded library's functions work.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/shared_library.hpp"

namespace halvix::platform::shared_library {
namespace {

TEST(SharedLibrary, LoadsTheFirstNameThatExistsAndCallsItsFunctions) {
    auto library = SharedLibrary::open({"libhalvix-no-such-library.so.9", "libidn2.so.0"});
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(library->name(), "libidn2.so.0");
    const char* (*check_version)(const char*) = nullptr;
    std::string error;
    ASSERT_TRUE(library->bind(check_version, "idn2_check_version", error)) << error;
    EXPECT_NE(check_version(nullptr), nullptr);
}

TEST(SharedLibrary, MissingLibraryOrSymbolIsNamedInTheError) {
    auto missing = SharedLibrary::open({"libhalvix-no-such-library.so.9"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("libhalvix-no-such-library.so.9 could not be loaded"), std::string::npos)
        << missing.error();

    auto library = SharedLibrary::open({"libidn2.so.0"});
    ASSERT_TRUE(library) << library.error();
    void (*absent)() = nullptr;
    void (*also_absent)() = nullptr;
    std::string error;
    EXPECT_FALSE(library->bind(absent, "halvix_no_such_symbol", error));
    EXPECT_FALSE(library->bind(also_absent, "halvix_other_symbol", error));
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(error, "libidn2.so.0 lacks halvix_no_such_symbol");  // the first one missing
}

}  // namespace
}  // namespace halvix::platform::shared_library
