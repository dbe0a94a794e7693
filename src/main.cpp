// Entry point of the Halvix desktop companion.
#include <cstdio>

#include <fmt/core.h>

#include "platform/process.hpp"

int main(int argc, char** argv) {
    halvix::platform::process::ignore_sigpipe();
    (void)argc;
    (void)argv;
    fmt::print(stderr, "Halvix {}\n", HALVIX_VERSION);
    return 0;
}
