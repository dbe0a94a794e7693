/*
 * Tests the credential vault self-test in two ways. In process, MemoryStore checks that the data
 * key is made once and kept, and that store failures come back with their texts. Through the
 * executable, HOME and the user database sit in a temporary folder, and the session bus points at
 * nothing, at a socket that never answers, or, only when HALVIX_EXPECT_SECRET_SERVICE is 1, at a
 * real Secret Service. The helpers read files, file modes and the JSON log lines the process
 * writes. In the Secret Service tests the runs are ordered: the first makes the key there, and
 * later runs must reuse it.
 */
#include "application/desktop_runtime/credential_vault_smoke.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "infrastructure/credential_store.hpp"
#include "platform/secret_service.hpp"
#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::desktop_runtime {
namespace {

namespace fs = std::filesystem;
namespace credential_store = infrastructure::credential_store;
using test_support::ScopedTempDir;

// The exact one-line report that every successful run here must print.
constexpr std::string_view kReport =
    R"({"backend":"macOS Keychain + encrypted SQLite","delete":true,"read":true,"service":"cloud.halvix.desktop.v2","write":true})";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports a symlink's own mode; on failure 0xffff is returned, which lies outside 07777, so
// a missing path never matches an expected mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

// Lines that do not parse are skipped, so counts cover JSON lines only.
std::vector<common::json::Json> log_lines(const fs::path& log) {
    std::vector<common::json::Json> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        auto parsed = common::json::parse(line);
        if (parsed) lines.push_back(*parsed);
    }
    return lines;
}

bool secret_service_expected() {
    const char* v = std::getenv("HALVIX_EXPECT_SECRET_SERVICE");
    // Only the exact value "1" enables the Secret Service tests.
    return v != nullptr && std::string(v) == "1";
}

// ---- in process, on a store in memory ----

TEST(CredentialVaultSmoke, MakesTheKeyOnceAndReportsSuccess) {
    credential_store::MemoryStore store;
    auto report = run_credential_vault_smoke_with(store);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->dump(), kReport);
    auto key = store.raw(credential_store::kMasterKeyAccount);
    ASSERT_TRUE(key) << "a missing data key is made and kept";
    // 44 characters is the Base64 of 32 bytes: 11 groups of four characters, the last one padded.
    EXPECT_EQ(key->size(), 44u);

    ASSERT_TRUE(run_credential_vault_smoke_with(store));
    EXPECT_EQ(store.raw(credential_store::kMasterKeyAccount), key) << "a second run uses the same key";
}

TEST(CredentialVaultSmoke, StoreProblemsEndTheTestWithTheirTexts) {
    credential_store::MemoryStore broken;
    // A four-character key is too short to be a data key, and the self-test leaves it in place
    // rather than replacing it.
    broken.put_raw(credential_store::kMasterKeyAccount, "AAAA");
    EXPECT_EQ(run_credential_vault_smoke_with(broken).error(), "master keyの長さが不正です");
    EXPECT_EQ(broken.raw(credential_store::kMasterKeyAccount), "AAAA");

    credential_store::MemoryStore unreadable;
    unreadable.fail_reads_with("the keyring is locked");
    EXPECT_EQ(run_credential_vault_smoke_with(unreadable).error(),
              "資格情報ストアからの読込に失敗しました: the keyring is locked");

    credential_store::MemoryStore unwritable;
    unwritable.fail_writes_with("read-only keyring");
    EXPECT_EQ(run_credential_vault_smoke_with(unwritable).error(),
              "資格情報ストアへの保存に失敗しました: read-only keyring");
}

// ---- the real executable ----

struct Home {
    // Declared first, so it is built before the paths derived from it.
    ScopedTempDir tmp;
    fs::path home = tmp / "home";
    fs::path credentials = home / ".local" / "share" / "Halvix" / "credentials";
    fs::path user_db = tmp / "user-db" / "desktop-v2.sqlite3";
    fs::path app_log = home / ".local" / "state" / "cloud.halvix.desktop.v2" / "app.log";

    // Environment of a user whose folders are all below the temporary one.
    std::map<std::string, std::optional<std::string>> env(std::optional<std::string> bus) const {
        // The XDG variables and DISPLAY are listed with no value, so the locations under HOME used
        // above apply.
        return {{"HOME", home.string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_STATE_HOME", std::nullopt},
                {"XDG_RUNTIME_DIR", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"HALVIX_DESKTOP_NEXT_DB", user_db.string()},
                {"DBUS_SESSION_BUS_ADDRESS", std::move(bus)}};
    }
};

TEST(CredentialVaultSmokeCommand, UsesPrivateFilesWithoutASecretService) {
    Home h;
    // A socket path that does not exist, so no bus can be reached.
    const std::string nowhere = "unix:path=" + (h.tmp / "no-bus").string();
    auto first = test_support::run_halvix({"--credential-vault-smoke"}, h.env(nowhere));
    EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text, std::string(kReport) + "\n");
    EXPECT_EQ(first.stderr_text, "");

    const fs::path item = h.credentials / "master-key-v1";
    // The folder must be owner-only at 0700 and the key file owner read-write at 0600.
    EXPECT_EQ(mode_of(h.credentials), 0700u);
    EXPECT_EQ(mode_of(item), 0600u);
    const std::string key = read_file(item);
    auto decoded = common::encoding::base64_decode(key);
    ASSERT_TRUE(decoded);
    // The stored text decodes to a 32-byte key.
    EXPECT_EQ(decoded->size(), 32u);

    // One warning in the application log that file permissions are all that protects them.
    auto lines = log_lines(h.app_log);
    // Exactly one JSON line, a warning that names the credentials folder.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["message"], credential_store::kPrivateFilesWarning);
    EXPECT_EQ(lines[0]["context"]["folder"], h.credentials.string());

    auto second = test_support::run_halvix({"--credential-vault-smoke"}, h.env(nowhere));
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    EXPECT_EQ(second.stdout_text, std::string(kReport) + "\n");
    EXPECT_EQ(read_file(item), key) << "the key made by the first run is used again";
    // The second process appends its own warning, which makes two lines in total.
    EXPECT_EQ(log_lines(h.app_log).size(), 2u) << "one warning per process";
    // The database path set through HALVIX_DESKTOP_NEXT_DB is never created.
    EXPECT_FALSE(fs::exists(h.user_db)) << "the user's database is never opened";
}

TEST(CredentialVaultSmokeCommand, ABusThatNeverAnswersDoesNotHang) {
    Home h;
    // A socket that takes connections into its backlog and never says a word.
    const fs::path socket_path = h.tmp / "silent-bus";
    // A socket that is bound and listening but never accepting: connections wait in the backlog of
    // 16 without a reply, so the run passes only if the process gives up on the bus and falls back
    // to private files.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path instead of writing past it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 16), 0);

    auto result = test_support::run_halvix({"--credential-vault-smoke"}, h.env("unix:path=" + socket_path.string()));
    ::close(fd);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, std::string(kReport) + "\n");
    EXPECT_TRUE(fs::exists(h.credentials / "master-key-v1"));
}

TEST(CredentialVaultSmokeCommand, UsesTheSecretServiceWhenOneAnswers) {
    // Only inside the test wrapper's private keyring: elsewhere this would make a
    // data key in the developer's own keyring.
    if (!secret_service_expected()) GTEST_SKIP() << "runs only with the private test keyring";
    // The wrapper's bus address is handed on to the child process.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    Home h;
    auto first = test_support::run_halvix({"--credential-vault-smoke"}, h.env(std::string(bus)));
    EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text, std::string(kReport) + "\n");
    EXPECT_EQ(first.stderr_text, "");
    // While a Secret Service answers, the credentials folder is never created.
    EXPECT_FALSE(fs::exists(h.credentials)) << "no private files while a Secret Service answers";
    EXPECT_TRUE(log_lines(h.app_log).empty()) << "and no warning about them";

    // lookup returns an expected holding an optional; both the call and the key's presence are
    // checked.
    auto key = platform::secret_service::lookup(credential_store::kService, credential_store::kMasterKeyAccount);
    ASSERT_TRUE(key && *key) << (key ? "absent" : key.error());
    EXPECT_EQ((*key)->size(), 44u);

    auto second = test_support::run_halvix({"--credential-vault-smoke"}, h.env(std::string(bus)));
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    auto again = platform::secret_service::lookup(credential_store::kService, credential_store::kMasterKeyAccount);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **key) << "the key stays and is used again";
}

// Once the data key lives in the Secret Service, a run in which none answers makes no
// second key in the private files (secrets written under one would not read under the
// other): it fails with a clear text, and a later run with the Secret Service works.
TEST(CredentialVaultSmokeCommand, ARunWithoutTheSecretServiceMakesNoSecondKey) {
    if (!secret_service_expected()) GTEST_SKIP() << "runs only with the private test keyring";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    Home h;
    const std::string nowhere = "unix:path=" + (h.tmp / "no-bus").string();

    auto first = test_support::run_halvix({"--credential-vault-smoke"}, h.env(std::string(bus)));
    EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
    auto key = platform::secret_service::lookup(credential_store::kService, credential_store::kMasterKeyAccount);
    ASSERT_TRUE(key && *key);

    // Without the bus, this run must exit with 1, print only the error, and write no key file.
    auto without = test_support::run_halvix({"--credential-vault-smoke"}, h.env(nowhere));
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_EQ(without.stdout_text, "");
    EXPECT_TRUE(without.stderr_text.starts_with(
        "Desktop v2 credential vault smoke failed: 鍵を保管している Secret Service が応答しません。"))
        << without.stderr_text;
    EXPECT_FALSE(fs::exists(h.credentials / "master-key-v1")) << "no second key in the private files";

    // A later run with the bus again finds the same key.
    auto again = test_support::run_halvix({"--credential-vault-smoke"}, h.env(std::string(bus)));
    EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
    auto same = platform::secret_service::lookup(credential_store::kService, credential_store::kMasterKeyAccount);
    ASSERT_TRUE(same && *same);
    EXPECT_EQ(**same, **key);
    EXPECT_FALSE(fs::exists(h.credentials / "master-key-v1"));
}

TEST(CredentialVaultSmokeCommand, FailureGoesToStandardError) {
    Home h;
    fs::create_directories(h.credentials);
    // The folder is owner-only, as a run leaves it, so only the key's content is wrong.
    fs::permissions(h.credentials, fs::perms::owner_all, fs::perm_options::replace);
    // Unpadded text, which the self-test rejects as an invalid Base64 length.
    std::ofstream(h.credentials / "master-key-v1") << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // no padding
    auto result = test_support::run_halvix({"--credential-vault-smoke"},
                                           h.env("unix:path=" + (h.tmp / "no-bus").string()));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text,
              "Desktop v2 credential vault smoke failed: master keyの形式が不正です: invalid Base64 length\n");
}

}  // namespace
}  // namespace halvix::application::desktop_runtime
