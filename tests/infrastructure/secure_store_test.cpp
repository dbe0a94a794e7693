/*
 * Exercises the secret store in three layers. First, seal and open are checked against a fixed
 * vector and against every kind of altered input. Second, secure:namespace:account references are
 * parsed and formatted. Third, put_secret, get_secret and delete_secret run on a fresh database.
 * Tests in the SecureStoreDb fixture share one MemoryStore as keychain and one FakeClock through
 * env(), so the first put leaves a master key that later reads find. Tampering tests rewrite
 * secure_secret columns with SQL between a put and a get to show which error each change yields.
 * The last test runs six writers on separate connections against one FileStore to check they
 * converge on one kept key.
 */
#include "infrastructure/secure_store.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "infrastructure/credential_test_support.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/fresh_database.hpp"

namespace halvix::infrastructure::secure_store {
namespace {

namespace fs = std::filesystem;
namespace test = ::halvix::test::credentials;
using credential_store::FileStore;
using credential_store::MemoryStore;
using sqlite::Connection;
using sqlite::DesktopDatabase;

// Turns each pair of hex digits into one byte with std::stoi in base 16. An odd trailing digit is
// dropped because the loop needs i + 1 < size, so "abc" gives a single byte.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Builds a 32-byte key from one repeated character, dereferencing on the assumption that
// from_bytes accepts 32 bytes. key_of('k') and key_of('K') differ in every byte, so they serve as
// two distinct keys.
MasterKey key_of(char fill) { return *MasterKey::from_bytes(std::string(32, fill)); }

// ---- the cipher ----

// The AEAD_XChaCha20_Poly1305 example of the XChaCha draft (appendix A.3.1).
TEST(SecureStoreCipher, PublishedTestVector) {
    const MasterKey key = *MasterKey::from_bytes(from_hex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3"));
    const std::string nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const std::string aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const std::string expected = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    // Both directions are checked. Sealing must match byte for byte, compared as lowercase hex so
    // a mismatch prints readably, and opening the expected bytes must give back the plaintext.
    auto sealed = seal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(common::encoding::hex_lower(*sealed), common::encoding::hex_lower(expected));
    auto opened = open(key, nonce, aad, expected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->str(), plaintext);
}

TEST(SecureStoreCipher, AnyChangeFailsAuthentication) {
    // One good sealed value is made, then each case changes exactly one input to open. Every case
    // must yield the same error text, whether the key, nonce, name, length or bytes changed.
    const MasterKey key = key_of('k');
    const std::string nonce(24, 'n');
    const std::string aad = associated_data("auth", "oidc-tokens");
    const std::string sealed = *seal(key, nonce, aad, "secret value");
    // seal adds no nonce or header to its output: "secret value" is 12 bytes, so the result is 12
    // plus kTagSize bytes.
    ASSERT_EQ(sealed.size(), std::string("secret value").size() + kTagSize);

    struct Case {
        const char* what;
        MasterKey key;
        std::string nonce, aad, ciphertext;
    };
    // Returns a copy of sealed with the lowest bit of one byte inverted. With a 12-byte plaintext,
    // index 0 and index 11 are the first and last ciphertext bytes, and size()-1 is the last tag
    // byte.
    auto flipped = [&](std::size_t at) {
        std::string s = sealed;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // The "other name" case drops one letter from the account, so only the associated data
    // differs. The "short nonce" and length cases show that wrong sizes give the same error as
    // wrong content.
    const std::vector<Case> cases{
        {"first ciphertext byte", key, nonce, aad, flipped(0)},
        {"last ciphertext byte", key, nonce, aad, flipped(11)},
        {"tag byte", key, nonce, aad, flipped(sealed.size() - 1)},
        {"other key", key_of('K'), nonce, aad, sealed},
        {"other nonce", key, std::string(23, 'n') + "m", aad, sealed},
        {"other name", key, nonce, associated_data("auth", "oidc-token"), sealed},
        {"short nonce", key, std::string(23, 'n'), aad, sealed},
        {"tag cut off", key, nonce, aad, sealed.substr(0, sealed.size() - 1)},
        {"shorter than a tag", key, nonce, aad, sealed.substr(0, 15)},
        {"empty", key, nonce, aad, ""},
    };
    for (const auto& c : cases) {
        auto r = open(c.key, c.nonce, c.aad, c.ciphertext);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), "secretの復号に失敗しました") << c.what;
    }
    // The untouched inputs still open, so each failure above comes from the single change in its
    // case.
    EXPECT_EQ(open(key, nonce, aad, sealed)->str(), "secret value");
}

// ---- names and references ----

TEST(SecureStoreReference, ParsesAndFormats) {
    struct Case {
        std::string_view reference, name_space, account;
    };
    // Each reference must parse into its namespace and account and then format back to the
    // identical string. Non-ASCII letters and a zero-width space are accepted inside names.
    for (const Case& c : {Case{"secure:auth:oidc-tokens", "auth", "oidc-tokens"},
                          Case{"secure:mcp:mcp-secret-42", "mcp", "mcp-secret-42"},
                          Case{"secure:desktop-device-token:claude_code.otel", "desktop-device-token", "claude_code.otel"},
                          Case{"secure:名前:アカウント", "名前", "アカウント"},
                          Case{"secure:a\u200bb:c", "a\u200bb", "c"}}) {  // zero-width space is not White_Space
        auto parsed = parse_secure_reference(c.reference);
        ASSERT_TRUE(parsed) << c.reference;
        EXPECT_EQ(parsed->name_space, c.name_space);
        EXPECT_EQ(parsed->account, c.account);
        EXPECT_EQ(format_secure_reference(parsed->name_space, parsed->account), c.reference);
    }
}

// Every input here must fail with one error text. The inputs cover colons beyond the two
// separators, empty parts, any prefix but the exact lowercase "secure:", ASCII or non-ASCII white
// space and line breaks anywhere, and bytes that are not valid UTF-8.
TEST(SecureStoreReference, RefusesMalformedReferences) {
    for (std::string_view bad : {
             "secure:auth:oidc:tokens",  // a second colon after the namespace
             "secure::oidc-tokens",      // empty namespace
             "secure:auth:",             // empty account
             "secure:auth",              // no colon after the namespace
             "secure:",                  //
             "",                         //
             "secret:auth:oidc-tokens",  // another prefix
             "SECURE:auth:oidc-tokens",  //
             " secure:auth:oidc-tokens", //
             "secure:au th:oidc-tokens", // space
             "secure:auth:oidc\u00a0tokens",  // no-break space
             "secure:auth:oidc-tokens\n",     //
             "secure:\tauth:x",               //
             "secure:auth:x\u3000",           // ideographic space
             "secure:auth:x\u2028",           // line separator
             "secure:auth:x\u0085",           // next line
             "secure:auth:\xff",              // not UTF-8
         }) {
        auto r = parse_secure_reference(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "資格情報参照が不正です") << bad;
    }
}

TEST(SecureStoreReference, ValidatesNames) {
    // validate_namespace_account applies the part rules on their own: both non-empty, no colon, no
    // white space. It fails with the same text as the reference parser.
    EXPECT_TRUE(validate_namespace_account("auth", "oidc-tokens"));
    EXPECT_TRUE(validate_namespace_account("oauth-client", "oauth-client-3f2a"));
    for (auto [ns, account] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"", "x"}, {"x", ""}, {"a:b", "x"}, {"x", "a:b"}, {"a b", "x"}, {"x", "\u2003"}, {"x\r", "y"}}) {
        auto r = validate_namespace_account(ns, account);
        ASSERT_FALSE(r) << ns << "/" << account;
        EXPECT_EQ(r.error(), "資格情報参照が不正です");
    }
}

// ---- the store on a real database ----

class SecureStoreDb : public ::testing::Test {
protected:
    // Passes the fixture's keychain and clock by pointer, so every call in a test sees the same
    // master key and the same time, and advancing clock_ changes the next put's timestamps.
    Environment env() { return Environment{&store_, &clock_}; }

    // One secure_secret row read straight from SQL, so tests can check what is stored without
    // going through get_secret.
    struct Row {
        std::string algorithm;
        std::int64_t key_version = 0;
        std::vector<std::uint8_t> nonce, ciphertext;
        std::string created_at, updated_at;
    };
    // Takes its own lock for just this query; the tests close the scope of their own lock before
    // calling it. Returns nullopt when the statement cannot be prepared or finds no row.
    std::optional<Row> row(std::string_view ns, std::string_view account) {
        auto locked = db_->lock();
        auto st = locked->prepare_bound(
            "SELECT algorithm,key_version,nonce,ciphertext,created_at,updated_at FROM secure_secret "
            "WHERE namespace=?1 AND account=?2",
            ns, account);
        if (!st || !*st->step()) return std::nullopt;
        return Row{st->column_text(0), st->column_int64(1), st->column_blob(2),
                   st->column_blob(3), st->column_text(4), st->column_text(5)};
    }
    // Runs raw SQL under its own lock. An ASSERT inside a void helper only returns from the
    // helper, so a failing statement marks the test failed but the caller keeps running.
    void sql(std::string_view statement) {
        auto locked = db_->lock();
        auto r = locked->execute_batch(statement);
        ASSERT_TRUE(r) << r.error();
    }

    // fresh_ must stay declared before db_, since db_ is initialised from it and members
    // initialise in declaration order.
    test_support::FreshDatabase fresh_;
    DesktopDatabase* db_ = &fresh_.db();
    MemoryStore store_;
    common::time::FakeClock clock_{common::time::from_unix_millis(1767323045120)};  // 2026-01-02T03:04:05.120Z
};

TEST_F(SecureStoreDb, PutThenGetGivesTheSameText) {
    auto locked = db_->lock();
    // Covers the empty value, multibyte UTF-8, a large value and an embedded NUL, built with an
    // explicit length of 10 so the NUL is kept. Each put overwrites the same name and returns the
    // formatted reference.
    for (std::string value : {std::string(), std::string("plain"), std::string("日本語のトークン🔑"),
                              std::string(100000, 'x'), std::string("nul\0inside", 10)}) {
        auto reference = put_secret(*locked, "auth", "oidc-tokens", value, env());
        ASSERT_TRUE(reference) << reference.error();
        EXPECT_EQ(*reference, "secure:auth:oidc-tokens");
        auto read = get_secret(*locked, "auth", "oidc-tokens", env());
        // read is a result holding an optional. It must succeed and hold a value; the message says
        // "absent" when the lookup succeeded but found no row.
        ASSERT_TRUE(read && *read) << (read ? "absent" : read.error());
        EXPECT_EQ((*read)->str(), value);
    }
}

TEST_F(SecureStoreDb, RecordLayout) {
    {
        auto locked = db_->lock();
        ASSERT_TRUE(put_secret(*locked, "mcp", "mcp-secret-7", "{\"access_token\":\"a\"}", env()));
    }
    auto r = row("mcp", "mcp-secret-7");
    ASSERT_TRUE(r);
    // The row records the algorithm and key_version next to the data. The nonce is 24 bytes, and
    // the ciphertext is 16 bytes longer than the 20-byte JSON plaintext, so 36 bytes.
    EXPECT_EQ(r->algorithm, "xchacha20-poly1305");
    EXPECT_EQ(r->key_version, 1);
    EXPECT_EQ(r->nonce.size(), 24u);
    EXPECT_EQ(r->ciphertext.size(), std::string("{\"access_token\":\"a\"}").size() + 16);
    // Timestamps are the fake clock's time with milliseconds and a +00:00 offset; a first put sets
    // both columns to the same value.
    EXPECT_EQ(r->created_at, "2026-01-02T03:04:05.120+00:00");
    EXPECT_EQ(r->updated_at, r->created_at);

    // Decrypts with the stored key, the stored nonce and the name as associated data.
    auto key = credential_store::get_master_key(store_);
    ASSERT_TRUE(key && *key);
    auto plain = open(**key, std::string(r->nonce.begin(), r->nonce.end()), associated_data("mcp", "mcp-secret-7"),
                      std::string(r->ciphertext.begin(), r->ciphertext.end()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->str(), "{\"access_token\":\"a\"}");
    // associated_data is kAssociatedDataLabel followed by ":namespace:account".
    EXPECT_EQ(associated_data("mcp", "mcp-secret-7"), std::string(kAssociatedDataLabel) + ":mcp:mcp-secret-7");
}

// A second put of the same value draws a fresh nonce, so nonce and ciphertext both change. The row
// is updated in place: created_at is kept, updated_at moves by the 90 s advance, and the table
// still holds one row.
TEST_F(SecureStoreDb, RewritingDrawsANewNonceAndKeepsCreatedAt) {
    {
        auto locked = db_->lock();
        ASSERT_TRUE(put_secret(*locked, "auth", "oidc-tokens", "same", env()));
    }
    auto first = row("auth", "oidc-tokens");
    clock_.advance(std::chrono::seconds(90));
    {
        auto locked = db_->lock();
        ASSERT_TRUE(put_secret(*locked, "auth", "oidc-tokens", "same", env()));
    }
    auto second = row("auth", "oidc-tokens");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->nonce, second->nonce);
    EXPECT_NE(first->ciphertext, second->ciphertext);
    EXPECT_EQ(second->created_at, "2026-01-02T03:04:05.120+00:00");
    EXPECT_EQ(second->updated_at, "2026-01-02T03:05:35.120+00:00");
    auto locked = db_->lock();
    auto count = locked->query_optional_int64("SELECT COUNT(*) FROM secure_secret");
    EXPECT_EQ(count->value_or(-1), 1);
}

TEST_F(SecureStoreDb, UnknownNameIsNoneWithoutAskingTheKeychain) {
    // With keychain entries set to fail, success here shows that get and delete of an absent name
    // return before the keychain is asked. get yields an empty optional rather than an error, and
    // deleting a missing row succeeds.
    store_.fail_entries_with("keychain must not be asked");
    auto locked = db_->lock();
    auto read = get_secret(*locked, "auth", "nothing-here", env());
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(*read);
    auto deleted = delete_secret(*locked, "auth", "nothing-here");
    EXPECT_TRUE(deleted);
    // Even with a key supplied, a missing row is reported as absent rather than as a decryption
    // failure.
    auto with_key = get_secret_with_master_key(*locked, "auth", "nothing-here", key_of('x'));
    ASSERT_TRUE(with_key);
    EXPECT_FALSE(*with_key);
}

// A row whose master key is missing from the keychain gives its own error, distinct from both an
// absent result and a decryption failure.
TEST_F(SecureStoreDb, RecordWithoutAKeyInTheKeychain) {
    auto locked = db_->lock();
    ASSERT_TRUE(put_secret(*locked, "auth", "oidc-tokens", "v", env()));
    MemoryStore empty;
    auto read = get_secret(*locked, "auth", "oidc-tokens", Environment{&empty, &clock_});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "master keyが見つかりません");
}

TEST_F(SecureStoreDb, TamperedRecordsDoNotDecrypt) {
    struct Case {
        const char* what;
        const char* statement;
        const char* expected;
    };
    // Changed bytes, a zeroed or shortened nonce, a text nonce and a cut ciphertext all fail as
    // decryption errors. Any other key_version, including 1.5, or any other algorithm string,
    // including the right one in capitals, gives the unsupported-format error. Each CASE
    // expression makes sure the byte really changes: 00 becomes 01 and any other value becomes 00.
    const std::vector<Case> cases{
        {"ciphertext byte changed",
         "UPDATE secure_secret SET ciphertext = (CASE WHEN substr(ciphertext,1,1) = x'00' THEN x'01' ELSE x'00' END) "
         "|| substr(ciphertext,2)",
         "secretの復号に失敗しました"},
        {"tag byte changed",
         "UPDATE secure_secret SET ciphertext = substr(ciphertext,1,length(ciphertext)-1) || "
         "(CASE WHEN substr(ciphertext,-1,1) = x'00' THEN x'01' ELSE x'00' END)",
         "secretの復号に失敗しました"},
        {"nonce changed", "UPDATE secure_secret SET nonce = zeroblob(24)", "secretの復号に失敗しました"},
        {"nonce of 23 bytes", "UPDATE secure_secret SET nonce = substr(nonce,1,23)", "secretの復号に失敗しました"},
        {"nonce as text", "UPDATE secure_secret SET nonce = 'abcdefghijklmnopqrstuvwx'", "secretの復号に失敗しました"},
        {"ciphertext cut", "UPDATE secure_secret SET ciphertext = substr(ciphertext,1,10)", "secretの復号に失敗しました"},
        {"key version 2", "UPDATE secure_secret SET key_version = 2", "未対応のsecret暗号化形式です"},
        {"key version 1.5", "UPDATE secure_secret SET key_version = 1.5", "未対応のsecret暗号化形式です"},
        {"other algorithm", "UPDATE secure_secret SET algorithm = 'aes-256-gcm'", "未対応のsecret暗号化形式です"},
        {"algorithm in capitals", "UPDATE secure_secret SET algorithm = 'XCHACHA20-POLY1305'",
         "未対応のsecret暗号化形式です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE labels any failure with its case, and the DELETE ensures each case sees
        // only the one row put just before.
        sql("DELETE FROM secure_secret");
        {
            auto locked = db_->lock();
            ASSERT_TRUE(put_secret(*locked, "auth", "oidc-tokens", "the session", env()));
        }
        // sql takes its own lock, so it runs between the scoped put and the next lock.
        sql(c.statement);
        auto locked = db_->lock();
        auto read = get_secret(*locked, "auth", "oidc-tokens", env());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.expected);
    }
}

// The format check comes before decryption: with both an unsupported key_version and a wrong key,
// the format error is what gets returned.
TEST_F(SecureStoreDb, UnknownFormatIsReportedBeforeTheKeyIsUsed) {
    auto locked = db_->lock();
    ASSERT_TRUE(put_secret(*locked, "auth", "oidc-tokens", "v", env()));
    ASSERT_TRUE(locked->execute("UPDATE secure_secret SET key_version = 2"));
    auto read = get_secret_with_master_key(*locked, "auth", "oidc-tokens", key_of('w'));  // a wrong key, too
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "未対応のsecret暗号化形式です");
}

// Replacing the keychain's master key leaves existing rows unreadable, and they fail with the
// decryption error rather than a missing-key error.
TEST_F(SecureStoreDb, ChangedMasterKeyFails) {
    auto locked = db_->lock();
    ASSERT_TRUE(put_secret(*locked, "auth", "oidc-tokens", "v", env()));
    ASSERT_TRUE(credential_store::set_master_key(store_, key_of('n')));
    auto read = get_secret(*locked, "auth", "oidc-tokens", env());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "secretの復号に失敗しました");
}

TEST_F(SecureStoreDb, CiphertextMovedToAnotherNameDoesNotDecrypt) {
    {
        auto locked = db_->lock();
        ASSERT_TRUE(put_secret(*locked, "mcp", "mcp-secret-1", "one", env()));
        ASSERT_TRUE(put_secret(*locked, "mcp", "mcp-secret-2", "two", env()));
    }
    // Copies secret-1's nonce and ciphertext into secret-2's row. Because the name is associated
    // data, the moved bytes fail under the new name while the original row still opens.
    sql("UPDATE secure_secret SET (nonce, ciphertext) = (SELECT nonce, ciphertext FROM secure_secret "
        "WHERE account = 'mcp-secret-1') WHERE account = 'mcp-secret-2'");
    auto locked = db_->lock();
    auto read = get_secret(*locked, "mcp", "mcp-secret-2", env());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "secretの復号に失敗しました");
    EXPECT_EQ((*get_secret(*locked, "mcp", "mcp-secret-1", env()))->str(), "one");
}

// Rows are sealed by hand with the keychain's key and a fixed nonce, since put_secret only takes
// text. get_secret then decrypts but cannot convert the bytes to a string, and its error appends
// the converter's message with the index of the first bad byte.
TEST_F(SecureStoreDb, PlaintextThatIsNotUtf8) {
    const MasterKey key = key_of('u');
    ASSERT_TRUE(credential_store::set_master_key(store_, key));
    struct Case {
        std::string bytes, fault;
    };
    // The cases are a lone invalid byte, a sequence cut off at the end, a bad continuation byte,
    // an encoded surrogate, and a four-byte sequence whose last byte is not a continuation.
    for (const Case& c : {Case{"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
                          Case{"ok\xe3\x81", "incomplete utf-8 byte sequence from index 2"},
                          Case{"ab\xe3\x41", "invalid utf-8 sequence of 1 bytes from index 2"},
                          Case{"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
                          Case{"x\xf0\x9f\x94", "incomplete utf-8 byte sequence from index 1"},
                          Case{"\xf0\x9f\x94\x41", "invalid utf-8 sequence of 3 bytes from index 0"}}) {
        const std::string nonce(24, '\x07');
        auto sealed = seal(key, nonce, associated_data("auth", "bytes"), c.bytes);
        ASSERT_TRUE(sealed);
        auto locked = db_->lock();
        // INSERT OR REPLACE keeps one ('auth','bytes') row across cases. algorithm and key_version
        // come from column defaults, and the conversion error that follows shows those defaults
        // pass the format check.
        ASSERT_TRUE(locked->execute(
            "INSERT OR REPLACE INTO secure_secret(namespace,account,nonce,ciphertext,created_at,updated_at) "
            "VALUES('auth','bytes',?1,?2,'t','t')",
            sqlite::BlobRef(nonce), sqlite::BlobRef(*sealed)));
        auto read = get_secret(*locked, "auth", "bytes", env());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "secretの文字列変換に失敗しました: " + c.fault);
    }
}

TEST_F(SecureStoreDb, DeleteRemovesOnlyThatName) {
    auto locked = db_->lock();
    ASSERT_TRUE(put_secret(*locked, "oauth-client", "oauth-client-a", "a", env()));
    ASSERT_TRUE(put_secret(*locked, "oauth-client", "oauth-client-b", "b", env()));
    store_.fail_entries_with("keychain must not be asked");
    // Delete works while keychain entries fail, and a second delete of the same name still
    // succeeds.
    ASSERT_TRUE(delete_secret(*locked, "oauth-client", "oauth-client-a"));
    ASSERT_TRUE(delete_secret(*locked, "oauth-client", "oauth-client-a"));  // again: no error
    // Keychain access is restored before the reads, which need the master key.
    store_.fail_entries_with(std::nullopt);
    EXPECT_FALSE(*get_secret(*locked, "oauth-client", "oauth-client-a", env()));
    EXPECT_EQ((*get_secret(*locked, "oauth-client", "oauth-client-b", env()))->str(), "b");
}

TEST_F(SecureStoreDb, EveryOperationChecksTheNames) {
    // Every entry point validates the names before any keychain or database work. Each call fails
    // with the reference error even though the keychain would fail, and no row is written.
    store_.fail_entries_with("keychain must not be asked");
    auto locked = db_->lock();
    for (auto [ns, account] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"", "x"}, {"x", ""}, {"a:b", "x"}, {"x", "a b"}, {"x", "a\u00a0b"}}) {
        EXPECT_EQ(put_secret(*locked, ns, account, "v", env()).error(), "資格情報参照が不正です");
        EXPECT_EQ(get_secret(*locked, ns, account, env()).error(), "資格情報参照が不正です");
        EXPECT_EQ(get_secret_with_master_key(*locked, ns, account, key_of('k')).error(), "資格情報参照が不正です");
        EXPECT_EQ(delete_secret(*locked, ns, account).error(), "資格情報参照が不正です");
    }
    auto count = locked->query_optional_int64("SELECT COUNT(*) FROM secure_secret");
    EXPECT_EQ(count->value_or(-1), 0);
}

TEST_F(SecureStoreDb, KeychainFailuresArePassedOnAndNothingIsWritten) {
    {
        auto locked = db_->lock();
        // A keychain read failure and a write failure each come back with their own prefix before
        // the store's message.
        store_.fail_reads_with("the keyring is locked");
        EXPECT_EQ(put_secret(*locked, "auth", "oidc-tokens", "v", env()).error(),
                  "資格情報ストアからの読込に失敗しました: the keyring is locked");
        store_.fail_reads_with(std::nullopt);
        store_.fail_writes_with("no space");
        EXPECT_EQ(put_secret(*locked, "auth", "oidc-tokens", "v", env()).error(),
                  "資格情報ストアへの保存に失敗しました: no space");
        store_.fail_writes_with(std::nullopt);
    }
    // After both failures there is neither a row nor a master key, so put_secret writes nothing
    // when it cannot get or store a key.
    EXPECT_FALSE(row("auth", "oidc-tokens"));
    EXPECT_FALSE(store_.raw(credential_store::kMasterKeyAccount));
}

TEST_F(SecureStoreDb, SqliteFailuresKeepThePreviousRecordAndTheNewKey) {
    {
        auto locked = db_->lock();
        ASSERT_TRUE(put_secret(*locked, "auth", "oidc-tokens", "old", env()));
    }
    // A trigger aborts every UPDATE, so putting the existing name again fails with the trigger's
    // message and the old value stays readable.
    sql("CREATE TRIGGER no_updates BEFORE UPDATE ON secure_secret BEGIN SELECT RAISE(ABORT, 'updates are off'); END");
    auto locked = db_->lock();
    auto put = put_secret(*locked, "auth", "oidc-tokens", "new", env());
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "updates are off");
    EXPECT_EQ((*get_secret(*locked, "auth", "oidc-tokens", env()))->str(), "old");

    // A key made by a put whose row write then fails stays and is used from then on.
    auto bare = Connection::open_in_memory();
    ASSERT_TRUE(bare);
    MemoryStore fresh;
    auto failed = put_secret(*bare, "auth", "oidc-tokens", "v", Environment{&fresh, &clock_});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no such table: secure_secret");
    auto kept = credential_store::get_master_key(fresh);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(get_secret(*bare, "auth", "oidc-tokens", Environment{&fresh, &clock_}).error(),
              "no such table: secure_secret");
}

// Writers on separate connections racing for the first key all write under the one
// key that was kept, so every record stays readable.
TEST_F(SecureStoreDb, FirstWritersOnSeparateConnectionsShareOneKey) {
    // All writers share one FileStore directory but each opens its own DesktopDatabase on the same
    // file, so creating the first key races across connections.
    FileStore files(fresh_.dir() / "credentials");
    constexpr int kWriters = 6;
    std::atomic<int> ready{0};
    std::vector<std::string> errors(kWriters);
    {
        // The jthreads join when the vector leaves this scope, so errors is complete before it is
        // checked.
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                auto db = DesktopDatabase::open_path(fresh_.file());
                if (!db) {
                    errors[i] = db.error();
                    return;
                }
                // The counter acts as a start barrier: each thread spins until all six have opened
                // their connection, so the puts start together.
                ready.fetch_add(1);
                while (ready.load() < kWriters) std::this_thread::yield();
                auto locked = db->lock();
                auto r = put_secret(*locked, "race", fmt::format("writer-{}", i), fmt::format("value-{}", i),
                                    Environment{&files, &clock_});
                if (!r) errors[i] = r.error();
            });
        }
    }
    // An empty string means that writer both opened its database and stored its value.
    for (const auto& e : errors) EXPECT_EQ(e, "");
    auto locked = db_->lock();
    // Reading every record through one connection and the shared FileStore shows that all six were
    // sealed under the key that stayed.
    for (int i = 0; i < kWriters; ++i) {
        auto read = get_secret(*locked, "race", fmt::format("writer-{}", i), Environment{&files, &clock_});
        ASSERT_TRUE(read && *read) << (read ? "absent" : read.error());
        EXPECT_EQ((*read)->str(), fmt::format("value-{}", i));
    }
}

}  // namespace
}  // namespace halvix::infrastructure::secure_store
