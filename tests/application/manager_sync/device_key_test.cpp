/*
 * Tests the device key kept in the credential store. It is created once as base64 text of a PKCS#8
 * P-256 key, and later loads read back the same key without rewriting it. A damaged entry is
 * neither used nor replaced, and racing threads or forked processes end up sharing one stored key.
 * Further tests cover how store errors are passed on, htu normalisation for DPoP proofs, and
 * proofs checked by a separate Node script.
 */
#include "application/manager_sync/device_key.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/encoding.hpp"
#include "infrastructure/credential_store.hpp"
#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::manager_sync::device_key {
namespace {

namespace store = infrastructure::credential_store;
using common::json::Json;

// Each test gets its own temporary folder, and files_ is a FileStore opened on it.
class DeviceKeyStore : public testing::Test {
protected:
    test_support::ScopedTempDir dir_;
    std::filesystem::path folder_ = dir_ / "credentials";
    store::FileStore files_{folder_};

    // Assumes that opening the entry and reading it both succeed; the result is empty only when
    // nothing is stored.
    std::optional<std::string> stored_text() {
        auto entry = files_.entry(store::kDeviceKeyAccount);
        auto text = (*entry)->get_password();
        return *text ? std::optional<std::string>((**text).str()) : std::nullopt;
    }
    void put_text(std::string_view text) { ASSERT_TRUE((*files_.entry(store::kDeviceKeyAccount))->set_password(text)); }
};

// A second FileStore on the same folder acts as a later run: it loads the same key, and the stored
// text stays byte for byte the same.
TEST_F(DeviceKeyStore, MadeOnceThenReadBack) {
    auto first = DeviceKey::load_or_create(files_);
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto text = stored_text();
    ASSERT_TRUE(text.has_value());
    auto bytes = common::encoding::base64_decode(*text);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), platform::crypto::kP256Pkcs8Length);

    store::FileStore later_run{folder_};
    auto second = DeviceKey::load_or_create(later_run);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->public_point(), first->public_point());
    EXPECT_EQ(second->jwk(), first->jwk());
    EXPECT_EQ(stored_text(), text);
}

// All three damaged contents are valid base64: the key cut to 70 bytes, the key with one extra
// NUL, and bytes that are no key. Each fails twice, and the stored text is unchanged afterwards,
// so a failed load never writes a new key.
TEST_F(DeviceKeyStore, DamagedKeysAreNeverUsedNorReplaced) {
    auto good = DeviceKey::load_or_create(files_);
    const std::string document = *common::encoding::base64_decode(*stored_text());
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated", common::encoding::base64_encode(document.substr(0, 70))},
        {"extra byte", common::encoding::base64_encode(document + std::string(1, '\0'))},
        {"not a key", common::encoding::base64_encode("valid base64, no key")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        put_text(text);
        for (int i = 0; i < 2; ++i) {
            auto key = DeviceKey::load_or_create(files_);
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), "端末の鍵を読めませんでした");
        }
        EXPECT_EQ(stored_text(), text);
    }
    // Text that is not base64 gives a format error, and the error text does not echo the stored
    // content.
    put_text("not base64!");
    auto key = DeviceKey::load_or_create(files_);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().starts_with("端末の鍵の形式が不正です: ")) << key.error();
    EXPECT_EQ(key.error().find("not base64"), std::string::npos);
}

// Each racer opens its own FileStore on the shared folder. A racer that fails leaves its point
// empty, which fails the comparison, and the inner scope joins all jthreads before the check.
TEST_F(DeviceKeyStore, RacingFirstLoadsEndWithOneKey) {
    constexpr int kRacers = 8;
    std::vector<std::string> points(kRacers);
    {
        std::vector<std::jthread> racers;
        for (int i = 0; i < kRacers; ++i) {
            racers.emplace_back([&, i] {
                store::FileStore own{folder_};  // as another process would open it
                auto key = DeviceKey::load_or_create(own);
                if (key) points[static_cast<std::size_t>(i)] = key->public_point();
            });
        }
    }
    for (const auto& point : points) EXPECT_EQ(point, points[0]);
    auto reread = DeviceKey::load_or_create(files_);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->public_point(), points[0]);
}

// Each forked child writes its key's hex point, or nothing, to a file and exits 1 on failure. The
// parent then requires every child to exit 0 and every point to match the stored key.
TEST_F(DeviceKeyStore, RacingProcessesEndWithOneKey) {
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            store::FileStore own{folder_};
            auto key = DeviceKey::load_or_create(own);
            std::ofstream(dir_ / ("point-" + std::to_string(i))) << (key ? common::encoding::hex_lower(key->public_point()) : "");
            ::_exit(key ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto stored = DeviceKey::load_or_create(files_);
    ASSERT_TRUE(stored.has_value());
    for (int i = 0; i < kProcesses; ++i) {
        std::ifstream in(dir_ / ("point-" + std::to_string(i)));
        std::string point;
        in >> point;
        EXPECT_EQ(point, common::encoding::hex_lower(stored->public_point()));
    }
}

// Read and write errors come back with the store's own text after a fixed prefix, and a failed
// write leaves no entry behind.
TEST(DeviceKeyStoreFailures, StoreErrorsPassUnchanged) {
    store::MemoryStore memory;
    memory.fail_reads_with("keychain locked");
    auto read = DeviceKey::load_or_create(memory);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "資格情報ストアからの読込に失敗しました: keychain locked");
    store::MemoryStore unwritable;
    unwritable.fail_writes_with("disk full");
    auto write = DeviceKey::load_or_create(unwritable);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), "資格情報ストアへの保存に失敗しました: disk full");
    EXPECT_FALSE(unwritable.raw(store::kDeviceKeyAccount).has_value());
}

// The scheme and host are lowercased, the default ports (443 for https, 80 for http) are dropped,
// and the query and fragment are removed. Dot segments are resolved, and an empty path becomes
// "/". A relative path, plain text or a URL with no host is an error.
TEST(DpopProof, HtuNormalisation) {
    struct Case {
        const char* url;
        std::optional<std::string> htu;
    };
    const std::vector<Case> cases = {
        {"https://Manager.Example.COM:443/api/x?q=1#frag", "https://manager.example.com/api/x"},
        {"HTTPS://manager.example.com/p", "https://manager.example.com/p"},
        {"https://manager.example.com:8443/p?", "https://manager.example.com:8443/p"},
        {"http://manager.example.com:80/", "http://manager.example.com/"},
        {"https://manager.example.com", "https://manager.example.com/"},
        {"https://127.0.0.1:4443/a/./b/../c#x", "https://127.0.0.1:4443/a/c"},
        {"/api/desktop/v1/policy", std::nullopt},
        {"not a url", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = htu(c.url);
        if (c.htu) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.htu);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), "URL が不正です");
        }
    }
}

// A fixed clock gives every proof the same time. The jti set must grow with each case, and each
// signature part is 86 base64url characters, the unpadded length of a 64-byte ES256 signature.
TEST(DpopProof, VerifiedByIndependentCode) {
    store::MemoryStore memory;
    auto key = DeviceKey::load_or_create(memory);
    ASSERT_TRUE(key.has_value()) << key.error();
    common::time::FakeClock clock(common::time::from_unix_seconds(1'765'432'100));
    struct Case {
        const char* method;
        const char* url;
        const char* htm;
        const char* htu;
        const char* token;
    };
    const std::vector<Case> cases = {
        {"post", "https://Manager.Example:443/api/desktop/v1/devices?x=1#y", "POST",
         "https://manager.example/api/desktop/v1/devices", "access-token"},
        {"GET", "https://manager.example:8443/api/desktop/v1/policy", "GET",
         "https://manager.example:8443/api/desktop/v1/policy", "トークン/with+slash"},
        {"Put", "HTTPS://127.0.0.1/api/desktop/v1/devices/d%2F1/status?", "PUT",
         "https://127.0.0.1/api/desktop/v1/devices/d%2F1/status", ""},
    };
    Json input = Json::array();
    std::set<std::string> jtis;
    for (const auto& c : cases) {
        auto proof = key->proof(c.method, c.url, c.token, clock);
        ASSERT_TRUE(proof.has_value()) << proof.error();
        input.push_back({{"proof", *proof}, {"method", c.htm}, {"htu", c.htu}, {"token", c.token},
                         {"now", 1'765'432'100}});
        // Takes the part between the first and last dots, base64url-decodes it and parses it as
        // the claims JSON.
        const auto claims = common::json::parse(*common::encoding::base64url_decode(
            proof->substr(proof->find('.') + 1, proof->rfind('.') - proof->find('.') - 1)));
        jtis.insert((*claims)["jti"].get<std::string>());
        EXPECT_EQ(proof->size() - proof->rfind('.') - 1, 86U);
    }
    // The same request twice: a new jti each time.
    auto again = key->proof("post", cases[0].url, cases[0].token, clock);
    input.push_back({{"proof", *again}, {"method", "POST"}, {"htu", cases[0].htu}, {"token", cases[0].token},
                     {"now", 1'765'432'100}});
    EXPECT_EQ(jtis.size(), cases.size());

    test_support::ScopedTempDir dir;
    {
        std::ofstream(dir / "cases.json") << input.dump();
    }
    // The script checks the four proofs against their method, htu, token and time, and must print
    // one "ok" per proof.
    const auto result = test_support::run_program(
        "/usr/bin/node", {std::string(HALVIX_TESTS_DIR) + "/support/verify_dpop.mjs", (dir / "cases.json").string()});
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "ok\nok\nok\nok\n");
    EXPECT_NE(*again, input[0]["proof"].get<std::string>());

    // A proof for a URL that does not parse is refused.
    EXPECT_EQ(key->proof("GET", "manager/policy", "t", clock).error(), "URL が不正です");
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_key
