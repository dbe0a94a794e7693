// Makes the signing key of the test build's updater: writes a header that
// compiles its public half into the keyed test executable, and the key pair's
// text that the tests sign their releases with. Both stay in the build folder.
//
//   updater_test_key <public_key.h> <key_pair.txt>
#include <cstdio>
#include <fstream>

#include "support/update_release.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: updater_test_key <public_key.h> <key_pair.txt>\n", stderr);
        return 2;
    }
    const auto key = halvix::test::MinisignKey::generate();
    std::ofstream header(argv[1], std::ios::trunc);
    header << "// Made by updater_test_key: the test build's updater key.\n"
           << "#define HALVIX_UPDATER_PUBLIC_KEY \"" << key.public_key_compiled() << "\"\n";
    std::ofstream pair(argv[2], std::ios::trunc);
    pair << key.to_text() << "\n";
    return header && pair ? 0 : 1;
}
