/*
 * Tests the credential store, which keeps a 32-byte master key and a device key of any length as
 * padded standard base64 text under fixed accounts in a Store backend. The get, set and
 * get-or-create functions run over three backends: an in-memory store that can inject failures, a
 * private file store, and a Secret Service store with an optional file fallback. Cases cover text
 * checks on read, error texts on backend failure, single key creation under racing threads and
 * processes, and the file store's mode, owner and symbolic link rules.
 */
#include "infrastructure/credential_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "infrastructure/credential_test_support.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/secret_service.hpp"

namespace halvix::infrastructure::credential_store {
namespace {

namespace fs = std::filesystem;
namespace test = ::halvix::test::credentials;
using test::TempDir;

// Makes a master key of 32 copies of one byte, so tests can compare known, distinct keys.
MasterKey key_of(char fill) { return *MasterKey::from_bytes(std::string(32, fill)); }

// Reads a whole file as bytes, giving an empty string if it cannot be opened.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- the two keys over a store (memory) ----

TEST(CredentialStoreKeys, AbsentItemsReadAsNone) {
    // A store with no items yields success holding no key, not an error.
    MemoryStore store;
    auto master = get_master_key(store);
    ASSERT_TRUE(master) << master.error();
    EXPECT_FALSE(*master);
    auto device = get_device_key(store);
    ASSERT_TRUE(device) << device.error();
    EXPECT_FALSE(*device);
}

TEST(CredentialStoreKeys, MasterKeyRoundTripIsPaddedBase64) {
    MemoryStore store;
    MasterKey key = MasterKey::generate();
    ASSERT_TRUE(set_master_key(store, key));
    auto text = store.raw(kMasterKeyAccount);
    ASSERT_TRUE(text);
    // 32 bytes encode to 44 characters: 30 bytes make 40 and the last 2 make 3 plus one pad, so
    // the character before the last is not a pad.
    EXPECT_EQ(text->size(), 44u);
    EXPECT_EQ(text->back(), '=');
    EXPECT_NE((*text)[42], '=');
    auto read = get_master_key(store);
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(**read == key);

    MemoryStore fixed;
    ASSERT_TRUE(set_master_key(fixed, key_of('\0')));
    EXPECT_EQ(fixed.raw(kMasterKeyAccount), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(CredentialStoreKeys, StoredTextProblems) {
    struct Case {
        std::string_view account;
        std::string stored;
        std::string expected_prefix;
        bool exact;
    };
    // Length errors are exact texts, while format errors start with a fixed prefix and append the
    // decoder's message. Two pads in 44 characters hold 31 bytes and no pad holds 33. 43
    // characters lack padding, and a final B before the pad leaves non-zero spare bits. Device
    // keys refuse missing padding, spaces, a trailing newline and the URL-safe alphabet. Empty
    // text counts as a length error.
    const std::vector<Case> cases{
        {kMasterKeyAccount, std::string(40, 'A') + "AAA=", "", true},  // 32 bytes: fine (checked below)
        {kMasterKeyAccount, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "master keyの長さが不正です", true},  // 31
        {kMasterKeyAccount, std::string(44, 'A'), "master keyの長さが不正です", true},                          // 33
        {kMasterKeyAccount, std::string(43, 'A'), "master keyの形式が不正です: ", false},  // padding missing
        {kMasterKeyAccount, std::string(43, 'A') + "!", "master keyの形式が不正です: ", false},
        {kMasterKeyAccount, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "master keyの形式が不正です: ", false},
        {kMasterKeyAccount, "", "master keyの長さが不正です", true},
        {kDeviceKeyAccount, "QQ", "端末の鍵の形式が不正です: ", false},
        {kDeviceKeyAccount, "Q Q=", "端末の鍵の形式が不正です: ", false},
        {kDeviceKeyAccount, "QQ==\n", "端末の鍵の形式が不正です: ", false},
        {kDeviceKeyAccount, "-_8=", "端末の鍵の形式が不正です: ", false},  // URL-safe alphabet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        MemoryStore store;
        store.put_raw(c.account, c.stored);
        std::string error;
        if (c.account == kMasterKeyAccount) {
            auto r = get_master_key(store);
            // An empty expected prefix marks the valid 32-byte case, which only needs to read
            // back.
            if (c.expected_prefix.empty()) {
                ASSERT_TRUE(r && *r);
                continue;
            }
            ASSERT_FALSE(r);
            error = r.error();
        } else {
            auto r = get_device_key(store);
            ASSERT_FALSE(r);
            error = r.error();
        }
        if (c.exact) {
            EXPECT_EQ(error, c.expected_prefix);
        } else {
            EXPECT_TRUE(error.starts_with(c.expected_prefix)) << error;
            // The prefix alone would mean the decoder's own message was lost.
            EXPECT_GT(error.size(), c.expected_prefix.size()) << "the decoder's text is missing";
        }
    }
}

TEST(CredentialStoreKeys, DeviceKeysOfAnyLengthReadBackUnchanged) {
    MemoryStore store;
    // Lengths cover empty, each remainder modulo 3 and longer keys, so every padding form is read
    // back.
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 121u, 138u}) {
        std::string bytes;
        // Deterministic bytes spread across the 0 to 255 range, non-ASCII included.
        for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((i * 37 + 200) & 0xff);
        ASSERT_TRUE(set_device_key(store, bytes));
        auto read = get_device_key(store);
        ASSERT_TRUE(read && *read) << length;
        EXPECT_EQ((*read)->str(), bytes);
    }
    ASSERT_TRUE(set_device_key(store, "\x01\x02\x03\x04"));
    // Four bytes are one full 3-byte group plus a 1-byte group with two pads, giving 8 characters.
    EXPECT_EQ(store.raw(kDeviceKeyAccount), "AQIDBA==");
}

TEST(CredentialStoreKeys, BackendFailuresCarryTheirTexts) {
    MemoryStore store;
    // Read failures are wrapped in the read prefix and write failures in the write prefix, but
    // failures to open an entry at all are passed through unchanged.
    store.fail_reads_with("keyring exploded");
    EXPECT_EQ(get_master_key(store).error(), "資格情報ストアからの読込に失敗しました: keyring exploded");
    EXPECT_EQ(get_device_key(store).error(), "資格情報ストアからの読込に失敗しました: keyring exploded");
    store.fail_reads_with(std::nullopt);

    store.fail_writes_with("disk full");
    EXPECT_EQ(set_master_key(store, key_of('k')).error(), "資格情報ストアへの保存に失敗しました: disk full");
    EXPECT_EQ(set_device_key(store, "abc").error(), "資格情報ストアへの保存に失敗しました: disk full");
    // Creating a key fails with the save error and leaves nothing stored.
    EXPECT_EQ(get_or_create_master_key(store).error(), "資格情報ストアへの保存に失敗しました: disk full");
    EXPECT_FALSE(store.raw(kMasterKeyAccount));
    store.fail_writes_with(std::nullopt);

    store.fail_entries_with("no such keychain");
    EXPECT_EQ(get_master_key(store).error(), "no such keychain");
    EXPECT_EQ(set_master_key(store, key_of('k')).error(), "no such keychain");
    EXPECT_EQ(get_device_key(store).error(), "no such keychain");
    EXPECT_EQ(set_device_key(store, "x").error(), "no such keychain");
    EXPECT_EQ(get_or_create_master_key(store).error(), "no such keychain");
}

TEST(CredentialStoreKeys, FailedWriteKeepsThePreviousItem) {
    MemoryStore store;
    ASSERT_TRUE(set_master_key(store, key_of('a')));
    store.fail_writes_with("locked");
    // A refused write must not disturb the key already stored.
    EXPECT_FALSE(set_master_key(store, key_of('b')));
    store.fail_writes_with(std::nullopt);
    EXPECT_TRUE(**get_master_key(store) == key_of('a'));
}

TEST(CredentialStoreKeys, MasterKeyIsMadeOnceAndReused) {
    MemoryStore store;
    auto first = get_or_create_master_key(store);
    ASSERT_TRUE(first) << first.error();
    auto second = get_or_create_master_key(store);
    ASSERT_TRUE(second);
    EXPECT_TRUE(*first == *second);
    EXPECT_TRUE(**get_master_key(store) == *first);

    MemoryStore existing;
    ASSERT_TRUE(set_master_key(existing, key_of('e')));
    EXPECT_TRUE(*get_or_create_master_key(existing) == key_of('e'));

    MemoryStore broken;
    // An existing but unreadable key is reported as a format error and is not overwritten by a new
    // key.
    broken.put_raw(kMasterKeyAccount, "not base64");
    EXPECT_TRUE(get_or_create_master_key(broken).error().starts_with("master keyの形式が不正です: "));
    EXPECT_EQ(broken.raw(kMasterKeyAccount), "not base64") << "a broken key must never be replaced";
}

// Every thread that races for the first key ends up with the one that was stored.
void expect_one_key_from_racing_threads(Store& store) {
    constexpr int kThreads = 8;
    std::vector<std::optional<MasterKey>> keys(kThreads);
    // Spin barrier: each thread counts itself in and waits for all eight, so the
    // get_or_create_master_key calls overlap as closely as possible.
    std::atomic<int> ready{0};
    {
        // The jthreads join when this block ends, so keys is fully written before it is read
        // below; each thread writes only its own slot.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                auto key = get_or_create_master_key(store);
                if (key) keys[i] = *key;
            });
        }
    }
    auto stored = get_master_key(store);
    ASSERT_TRUE(stored && *stored);
    for (const auto& key : keys) {
        // A thread whose call failed leaves its slot empty and fails here.
        ASSERT_TRUE(key);
        EXPECT_TRUE(*key == **stored);
    }
}

TEST(CredentialStoreKeys, RacingThreadsShareOneKeyInMemory) {
    MemoryStore store;
    expect_one_key_from_racing_threads(store);
}

TEST(CredentialStoreKeys, RacingThreadsShareOneKeyInFiles) {
    TempDir dir;
    FileStore store(dir.path() / "credentials");
    expect_one_key_from_racing_threads(store);
}

// ---- the private file store ----

TEST(CredentialFileStore, FolderIs0700AndItemsAre0600) {
    TempDir dir;
    // A zero umask makes the resulting modes come from the store alone, not the process mask; it
    // is restored right after the write.
    mode_t old_mask = ::umask(0);
    FileStore store(dir.path() / "Halvix" / "credentials");
    auto written = set_master_key(store, key_of('m'));
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::file_mode(store.folder()), 0700u);
    EXPECT_EQ(test::file_mode(store.folder() / "master-key-v1"), 0600u);
    // The item holds only the base64 text, with no trailing newline.
    EXPECT_EQ(read_file(store.folder() / "master-key-v1"), "bW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW0=");
    ASSERT_TRUE(set_device_key(store, "device"));
    EXPECT_EQ(test::file_mode(store.folder() / "device-key-v1"), 0600u);
    EXPECT_EQ(read_file(store.folder() / "device-key-v1"), "ZGV2aWNl");
    // Nothing else is left in the folder (no temporary files).
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(store.folder())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"device-key-v1", "master-key-v1"}));
}

TEST(CredentialFileStore, WiderFolderModeIsNarrowed) {
    TempDir dir;
    fs::path folder = dir.path() / "credentials";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    FileStore store(folder);
    ASSERT_TRUE(set_device_key(store, "x"));
    EXPECT_EQ(test::file_mode(folder), 0700u);
}

TEST(CredentialFileStore, ReplacingKeepsTheModeAndTheLatestValue) {
    TempDir dir;
    FileStore store(dir.path() / "c");
    ASSERT_TRUE(set_master_key(store, key_of('1')));
    ASSERT_TRUE(set_master_key(store, key_of('2')));
    EXPECT_TRUE(**get_master_key(store) == key_of('2'));
    // Replacing an item keeps its 0600 mode.
    EXPECT_EQ(test::file_mode(store.folder() / "master-key-v1"), 0600u);
}

TEST(CredentialFileStore, MissingFolderReadsAsNone) {
    TempDir dir;
    FileStore store(dir.path() / "never-made");
    auto master = get_master_key(store);
    ASSERT_TRUE(master) << master.error();
    EXPECT_FALSE(*master);
    // Reading never creates the folder.
    EXPECT_FALSE(fs::exists(dir.path() / "never-made"));
}

TEST(CredentialFileStore, SymbolicLinksAreNotFollowed) {
    TempDir dir;
    fs::path folder = dir.path() / "c";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // A valid-looking key outside the folder, reachable only through a link named like the master
    // key item.
    std::ofstream(dir.path() / "elsewhere") << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    fs::create_symlink(dir.path() / "elsewhere", folder / "master-key-v1");
    FileStore store(folder);
    auto read = get_master_key(store);
    // Reading through the link fails with a read error instead of returning the target's key.
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("資格情報ストアからの読込に失敗しました: ")) << read.error();

    // A write replaces the link itself, never the file it points at.
    ASSERT_TRUE(set_master_key(store, key_of('z')));
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    EXPECT_TRUE(**get_master_key(store) == key_of('z'));

    // The folder itself must not be a link either.
    fs::create_directory_symlink(folder, dir.path() / "linked");
    FileStore linked(dir.path() / "linked");
    // Writing through a linked folder fails with the save prefix.
    auto write = set_device_key(linked, "x");
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().starts_with("資格情報ストアへの保存に失敗しました: ")) << write.error();
}

TEST(CredentialFileStore, AccountsMustBePlainFileNames) {
    TempDir dir;
    FileStore store(dir.path());
    // Accounts are file names inside the folder, so empty, dot-leading, path-bearing and
    // control-character names are refused.
    for (std::string_view bad : {"", ".hidden", "../escape", "a/b", "tab\tname"}) {
        EXPECT_FALSE(store.entry(bad)) << bad;
    }
    EXPECT_TRUE(store.entry("master-key-v1"));
}

TEST(CredentialFileStore, PermissionDeniedIsReportedWithTheStoreTexts) {
    TempDir dir;
    fs::path folder = dir.path() / "credentials";
    FileStore setup(folder);
    ASSERT_TRUE(set_master_key(setup, key_of('p')));
    ::chmod((folder / "master-key-v1").c_str(), 0000);
    test::give_to_nobody(dir.path());
    ::chmod(dir.path().c_str(), 0755);

    std::string read_error = test::run_unprivileged([&] {
        FileStore store(folder);
        auto r = get_master_key(store);
        return r ? std::string("read succeeded") : r.error();
    });
    EXPECT_TRUE(read_error.starts_with("資格情報ストアからの読込に失敗しました: ")) << read_error;
    EXPECT_NE(read_error.find("Permission denied"), std::string::npos) << read_error;

    // A folder its owner made read-only keeps that: the write fails instead.
    ::chmod(folder.c_str(), 0500);
    std::string write_error = test::run_unprivileged([&] {
        FileStore store(folder);
        auto r = set_device_key(store, "d");
        return r ? std::string("write succeeded") : r.error();
    });
    EXPECT_TRUE(write_error.starts_with("資格情報ストアへの保存に失敗しました: ")) << write_error;
    EXPECT_NE(write_error.find("Permission denied"), std::string::npos) << write_error;
    // The store did not change the owner's 0500 mode to make the write succeed.
    EXPECT_EQ(test::file_mode(folder), 0500u);
}

TEST(CredentialFileStore, AnotherUsersFolderIsRefused) {
    // Handing a folder to another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    TempDir dir;
    fs::path folder = dir.path() / "credentials";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    ::chown(folder.c_str(), test::kNobody, test::kNobody);
    FileStore store(folder);
    auto r = set_device_key(store, "d");
    ASSERT_FALSE(r);
    // The folder is refused on ownership alone, even with mode 0700.
    EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
}

// ---- processes racing for the first key ----

// Run only as a child of ProcessesRacingForTheFirstKeyAgree: makes or reads the key
// and writes its hex form to HALVIX_RACE_OUT.
TEST(CredentialStoreRace, DISABLED_Child) {
    // Settings come from the parent through the environment: store kind, output file, start signal
    // file and store location.
    const char* kind = std::getenv("HALVIX_RACE_STORE");
    const char* out = std::getenv("HALVIX_RACE_OUT");
    const char* go = std::getenv("HALVIX_RACE_GO");
    ASSERT_TRUE(kind && out && go);
    std::unique_ptr<Store> store;
    if (std::string(kind) == "files") {
        store = std::make_unique<FileStore>(std::getenv("HALVIX_RACE_FOLDER"));
    } else {
        store = std::make_unique<SecretServiceStore>(std::getenv("HALVIX_RACE_SERVICE"),
                                                     fs::path(std::getenv("HALVIX_RACE_LOCK")));
    }
    if (std::string(kind) != "files") {
        ASSERT_TRUE(platform::secret_service::probe());
    }
    while (!fs::exists(go)) std::this_thread::yield();
    auto key = get_or_create_master_key(*store);
    ASSERT_TRUE(key) << key.error();
    // Written in hex so the parent can compare the keys as plain text.
    std::ofstream(out) << common::encoding::hex_lower(key->view());
}

// Starts six copies of this test binary running only the disabled child test, each with its own
// output file. It then releases them together and returns the distinct keys they wrote, so one
// entry means all of them agreed.
std::set<std::string> race_processes(const std::map<std::string, std::string>& env, const fs::path& dir) {
    constexpr int kProcesses = 6;
    fs::path go = dir / "go";
    std::vector<platform::process::Child> children;
    for (int i = 0; i < kProcesses; ++i) {
        platform::process::SpawnOptions options;
        // On Linux, /proc/self/exe relaunches the running test binary.
        options.executable = "/proc/self/exe";
        options.args = {"--gtest_filter=CredentialStoreRace.DISABLED_Child", "--gtest_also_run_disabled_tests"};
        options.env_set = env;
        options.env_set["HALVIX_RACE_OUT"] = (dir / fmt::format("key-{}", i)).string();
        options.env_set["HALVIX_RACE_GO"] = go.string();
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        auto child = platform::process::spawn(options);
        if (!child) {
            ADD_FAILURE() << child.error();
            // An empty set also makes the caller's size check fail.
            return {};
        }
        children.push_back(std::move(*child));
    }
    // Gives the children time to reach their wait loop before the go file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them all reach the start line
    std::ofstream(go) << "go";
    std::set<std::string> keys;
    for (int i = 0; i < kProcesses; ++i) {
        auto code = children[i].wait();
        EXPECT_TRUE(code && *code == 0) << "child " << i;
        // A child that wrote nothing adds an empty string, which makes the set larger than one.
        keys.insert(read_file(dir / fmt::format("key-{}", i)));
    }
    return keys;
}

TEST(CredentialStoreRace, ProcessesRacingForTheFirstKeyAgreeInFiles) {
    TempDir dir;
    fs::path folder = dir.path() / "credentials";
    auto keys = race_processes({{"HALVIX_RACE_STORE", "files"}, {"HALVIX_RACE_FOLDER", folder.string()}},
                               dir.path());
    // The agreed key must also be the one stored in the folder.
    ASSERT_EQ(keys.size(), 1u);
    FileStore store(folder);
    auto stored = get_master_key(store);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(*keys.begin(), common::encoding::hex_lower((*stored)->view()));
}

TEST(CredentialStoreRace, ProcessesRacingForTheFirstKeyAgreeInTheSecretService) {
    HALVIX_REQUIRE_SECRET_SERVICE();
    TempDir dir;
    // A unique service name keeps these items apart from other runs; the item is cleared at the
    // end.
    std::string service = test::unique_service();
    auto keys = race_processes({{"HALVIX_RACE_STORE", "secret-service"},
                                {"HALVIX_RACE_SERVICE", service},
                                {"HALVIX_RACE_LOCK", (dir.path() / "lock").string()}},
                               dir.path());
    EXPECT_EQ(keys.size(), 1u);
    SecretServiceStore store(service);
    auto stored = get_master_key(store);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(*keys.begin(), common::encoding::hex_lower((*stored)->view()));
    platform::secret_service::clear(service, kMasterKeyAccount);
}

// ---- the Secret Service ----

class CredentialSecretService : public ::testing::Test {
protected:
    // Each test gets its own service name, and both key items under it are cleared afterwards.
    void SetUp() override { HALVIX_REQUIRE_SECRET_SERVICE(); }
    void TearDown() override {
        platform::secret_service::clear(service_, kMasterKeyAccount);
        platform::secret_service::clear(service_, kDeviceKeyAccount);
    }
    std::string service_ = test::unique_service();
};

TEST_F(CredentialSecretService, KeysRoundTrip) {
    SecretServiceStore store(service_);
    EXPECT_FALSE(*get_master_key(store));
    EXPECT_FALSE(*get_device_key(store));

    MasterKey key = MasterKey::generate();
    auto set = set_master_key(store, key);
    ASSERT_TRUE(set) << set.error();
    auto read = get_master_key(store);
    ASSERT_TRUE(read && *read) << (read ? "" : read.error());
    EXPECT_TRUE(**read == key);

    // Writing again replaces the item rather than adding a second one.
    MasterKey other = MasterKey::generate();
    ASSERT_TRUE(set_master_key(store, other));
    EXPECT_TRUE(**get_master_key(store) == other);

    // A device key with a NUL and a 0xff byte, so the length is given explicitly and both bytes
    // must survive the round trip.
    ASSERT_TRUE(set_device_key(store, std::string("\0\xff device", 9)));
    EXPECT_EQ((*get_device_key(store))->str(), std::string("\0\xff device", 9));
}

TEST_F(CredentialSecretService, ItemsAreMatchedByServiceAndAccount) {
    SecretServiceStore store(service_);
    ASSERT_TRUE(set_device_key(store, "mine"));
    // Items are matched by service and account, so another service name sees nothing.
    SecretServiceStore stranger(service_ + "-other");
    EXPECT_FALSE(*get_device_key(stranger));
    auto raw = platform::secret_service::lookup(service_, kDeviceKeyAccount);
    ASSERT_TRUE(raw && *raw);
    // The keyring holds the same base64 text the other stores write.
    EXPECT_EQ(**raw, "bWluZQ==");
}

TEST_F(CredentialSecretService, StoredTextIsCheckedLikeAnyOther) {
    // A malformed text written straight into the keyring gets the same format error as in the
    // other stores.
    ASSERT_TRUE(platform::secret_service::store(service_, kMasterKeyAccount, "test", std::string(43, 'A')));
    SecretServiceStore store(service_);
    EXPECT_TRUE(get_master_key(store).error().starts_with("master keyの形式が不正です: "));
}

TEST_F(CredentialSecretService, KeysMadeWhileNoSecretServiceAnsweredStayReadable) {
    TempDir dir;
    FileStore files(dir.path() / "credentials");
    MasterKey earlier = MasterKey::generate();
    ASSERT_TRUE(set_master_key(files, earlier));
    // The file store is given as a fallback; with no keyring item, the key made there is read.
    SecretServiceStore store(service_, dir.path() / "lock", std::make_unique<FileStore>(files.folder()));
    EXPECT_TRUE(**get_master_key(store) == earlier);
    EXPECT_TRUE(*get_or_create_master_key(store) == earlier);
    // Nothing was copied into the keyring behind the user's back.
    EXPECT_FALSE(*platform::secret_service::lookup(service_, kMasterKeyAccount));
    // Once the keyring holds an item, it wins.
    MasterKey newer = MasterKey::generate();
    ASSERT_TRUE(set_master_key(store, newer));
    EXPECT_TRUE(**get_master_key(store) == newer);
}

TEST_F(CredentialSecretService, RacingThreadsShareOneKey) {
    TempDir dir;
    SecretServiceStore store(service_, dir.path() / "lock");
    expect_one_key_from_racing_threads(store);
}

}  // namespace
}  // namespace halvix::infrastructure::credential_store
