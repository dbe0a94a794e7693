#pragma once
// A keyring of a test's own that goes silent at the call the test chooses.
//
// The test runs twice: the test binary starts itself again, for that one test,
// on a private session bus (dbus-run-session) on which the tests' Secret Service
// (tests/shell/harness/silent_secret_service.cpp, in its answering mode) owns
// org.freedesktop.secrets; libsecret in the second run talks to it and to
// nothing else. The first run only checks that the second passed.
//
//   TEST(Keyring, Something) {
//       if (!test_support::PrivateKeyring::here()) return test_support::PrivateKeyring::run_this_test();
//       test_support::PrivateKeyring keyring(std::chrono::milliseconds(800));   // the calls' time-out
//       ... keyring.go_silent(); ... keyring.answer_again(); ...
//   }
#include <chrono>
#include <filesystem>
#include <memory>

#include "infrastructure/credential_store.hpp"

namespace halvix::test_support {

class PrivateKeyring {
public:
    // Whether this run is the one beside the private keyring.
    static bool here();
    // Runs the current test again beside a private keyring and expects it to pass
    // (within two minutes), printing what it wrote.
    static void run_this_test();

    // The application's store on the private keyring, with `call_timeout` for each
    // read and write, installed as the default store for the object's life.
    explicit PrivateKeyring(std::chrono::milliseconds call_timeout);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // From now on every search, read and write is kept waiting for good (each
    // caller's time-out ends its wait); `answer_again` makes it answer the ones
    // that come later, and ends the client's window in which calls fail at once
    // after one ran out of time (as if its seconds had passed).
    void go_silent() const;
    void answer_again() const;

    infrastructure::credential_store::Store& store() { return *store_; }

private:
    std::filesystem::path control_;
    std::unique_ptr<infrastructure::credential_store::SecretServiceStore> store_;
    std::unique_ptr<infrastructure::credential_store::ScopedDefaultStore> scope_;
};

}  // namespace halvix::test_support
