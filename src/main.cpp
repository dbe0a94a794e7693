// Entry point of the Halvix desktop companion.
#include <csignal>
#include <cstdio>

#include <fmt/core.h>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    (void)argc;
    (void)argv;
    fmt::print(stderr, "Halvix {}\n", HALVIX_VERSION);
    return 0;
}
