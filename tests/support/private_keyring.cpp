#include "support/private_keyring.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/secret_service.hpp"
#include "support/run_executable.hpp"

namespace halvix::test_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kControlVariable = "HALVIX_TEST_KEYRING_SILENT_WHILE";

// Starts the keyring on the bus dbus-run-session made, waits for its "ready",
// then becomes the test. The keyring ends with the bus.
constexpr const char* kScript = R"sh(
control="$1"; keyring="$2"; shift 2
"$keyring" --silent-while "$control" >"$control.out" 2>&1 &
for _ in $(seq 600); do
    grep -q '^ready$' "$control.out" && exec "$@"
    sleep 0.05
done
echo "the tests' keyring did not start:" >&2
cat "$control.out" >&2
exit 1
)sh";

}  // namespace

bool PrivateKeyring::here() { return std::getenv(kControlVariable) != nullptr; }

void PrivateKeyring::run_this_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(info, nullptr);
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    char folder_template[] = "/tmp/halvix-private-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const fs::path folder(folder_template);
    const fs::path control = folder / "silent";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const ProgramResult result = run_program(
        "/usr/bin/timeout", {"120", "/usr/bin/dbus-run-session", "--", "/bin/bash", "-c", kScript, "private-keyring",
                             control.string(), HALVIX_SILENT_SECRET_SERVICE, self.string(), "--gtest_filter=" + name},
        // The script's own tools from the system's folders, whatever the test set.
        {{kControlVariable, control.string()}, {"PATH", "/usr/bin:/bin"}});
    std::printf("%s%s", result.stdout_text.c_str(), result.stderr_text.c_str());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    EXPECT_EQ(result.exit_code, 0) << "the run beside the private keyring failed";
    EXPECT_NE(result.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << "it ran no test";
}

PrivateKeyring::PrivateKeyring(std::chrono::milliseconds call_timeout)
    : control_(std::getenv(kControlVariable) != nullptr ? std::getenv(kControlVariable) : ""),
      store_(std::make_unique<infrastructure::credential_store::SecretServiceStore>(
          std::string(infrastructure::credential_store::kService), std::nullopt, nullptr, std::nullopt, call_timeout)),
      scope_(std::make_unique<infrastructure::credential_store::ScopedDefaultStore>(*store_)) {
    answer_again();
}

PrivateKeyring::~PrivateKeyring() = default;

void PrivateKeyring::go_silent() const { std::ofstream(control_) << "silent\n"; }

void PrivateKeyring::answer_again() const {
    std::error_code ignored;
    fs::remove(control_, ignored);
    // As if the client's window after a call that ran out of time had passed:
    // the next call asks the keyring again.
    platform::secret_service::set_silence_settings({});
}

}  // namespace halvix::test_support
