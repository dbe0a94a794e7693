#pragma once
// The two keys kept outside the database: the secure store's data key and the
// device key. Both are generic-password items of the service
// "cloud.halvix.desktop.v2", each holding standard Base64 text.
//
// Where the items live depends on the machine:
//   - Linux with a Secret Service on the session bus (a desktop keyring): there,
//     matched by the attributes "service" and "account";
//   - Linux without one: a private folder of the user's data folder
//     (Halvix/credentials, mode 0700, one 0600 file per item), with one warning in
//     the application log that the secrets are then protected by file permissions only;
//   - macOS: the login keychain through the Security framework (slot kept below,
//     not part of the Linux build);
//   - tests: memory.
// The backend is chosen once per process (`default_store`).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/secret_memory.hpp"
#include "platform/secret_service.hpp"

namespace halvix::infrastructure::credential_store {

inline constexpr std::string_view kService = "cloud.halvix.desktop.v2";
inline constexpr std::string_view kMasterKeyAccount = "master-key-v1";
inline constexpr std::string_view kDeviceKeyAccount = "device-key-v1";

inline constexpr std::string_view kReadFailed = "資格情報ストアからの読込に失敗しました: {}";
inline constexpr std::string_view kWriteFailed = "資格情報ストアへの保存に失敗しました: {}";
inline constexpr std::string_view kMasterKeyFormat = "master keyの形式が不正です: {}";
inline constexpr std::string_view kMasterKeyLength = "master keyの長さが不正です";
inline constexpr std::string_view kDeviceKeyFormat = "端末の鍵の形式が不正です: {}";
// An item recorded as living in the Secret Service while none answers: nothing is
// made in its place (that would be a second key); the caller tries again later.
inline constexpr std::string_view kSecretServiceSilent =
    "鍵を保管している Secret Service が応答しません。しばらくしてからもう一度お試しください: {}";

enum class BackendKind { MacosKeychain, SecretService, PrivateFiles, Memory };

// "macos-keychain", "secret-service", "private-files" or "memory".
std::string_view backend_name(BackendKind kind);

// One generic-password item. Errors are the backend's own messages.
class Entry {
public:
    virtual ~Entry() = default;
    // None when the item does not exist.
    virtual std::expected<std::optional<SecretString>, std::string> get_password() = 0;
    // Creates the item or replaces its password.
    virtual std::expected<void, std::string> set_password(std::string_view password) = 0;
    // Stores `password` only when the item does not exist, as one step against every
    // other caller (threads and processes), and returns the password the item holds
    // afterwards: `password` when it was created here, else the one already stored.
    virtual std::expected<SecretString, std::string> create_password_if_absent(std::string_view password) = 0;
};

// The generic-password items of one service.
class Store {
public:
    virtual ~Store() = default;
    [[nodiscard]] virtual BackendKind kind() const = 0;
    [[nodiscard]] virtual const std::string& service() const = 0;
    // The item of `account`, or the backend's message when it cannot be addressed.
    virtual std::expected<std::unique_ptr<Entry>, std::string> entry(std::string_view account) = 0;
};

// Items in memory, for tests. Reads and writes can be made to fail.
class MemoryStore final : public Store {
public:
    explicit MemoryStore(std::string service = std::string(kService)) : service_(std::move(service)) {}

    [[nodiscard]] BackendKind kind() const override { return BackendKind::Memory; }
    [[nodiscard]] const std::string& service() const override { return service_; }
    std::expected<std::unique_ptr<Entry>, std::string> entry(std::string_view account) override;

    // Test hooks: the stored text as it is, and failures to report.
    void put_raw(std::string_view account, std::string_view text);
    [[nodiscard]] std::optional<std::string> raw(std::string_view account) const;
    void fail_entries_with(std::optional<std::string> message);
    void fail_reads_with(std::optional<std::string> message);
    void fail_writes_with(std::optional<std::string> message);

private:
    friend class MemoryEntry;
    std::string service_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
    std::optional<std::string> entry_failure_, read_failure_, write_failure_;
};

// One 0600 file per item (named after the account) in a 0700 folder.
class FileStore final : public Store {
public:
    explicit FileStore(std::filesystem::path folder, std::string service = std::string(kService))
        : folder_(std::move(folder)), service_(std::move(service)) {}

    [[nodiscard]] BackendKind kind() const override { return BackendKind::PrivateFiles; }
    [[nodiscard]] const std::string& service() const override { return service_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    // Accounts must be plain file names: letters, digits, ".", "_" and "-", not
    // starting with ".".
    std::expected<std::unique_ptr<Entry>, std::string> entry(std::string_view account) override;

private:
    std::filesystem::path folder_;
    std::string service_;
};

// Where each item lives, as a non-secret record: one file per account in a folder,
// holding "secret-service" or "private-files". A run in which no Secret Service
// answers makes no item that the record places in the Secret Service.
class KeyLocations {
public:
    explicit KeyLocations(std::filesystem::path folder) : folder_(std::move(folder)) {}
    [[nodiscard]] std::optional<std::string> get(std::string_view account) const;
    // Writes the record unless it already says `where`.
    std::expected<void, std::string> set(std::string_view account, std::string_view where) const;

private:
    std::filesystem::path folder_;
};

inline constexpr std::string_view kInSecretService = "secret-service";
inline constexpr std::string_view kInPrivateFiles = "private-files";

// How long one read or write of the Secret Service may take (an unlock prompt on a
// desktop counts here): the client's own bound, below GDBus's; tests give their
// store a shorter one.
inline constexpr std::chrono::milliseconds kSecretServiceCallTimeout = platform::secret_service::kCallTimeout;

// Items of the Secret Service (libsecret) with the attributes service and account.
//
// `lock_file` (optional) serialises `create_password_if_absent` across processes:
// the Secret Service itself has no "create unless present". An item that the Secret
// Service lacks is also looked up in `earlier_files` (optional), the private file
// store, so that keys made while no Secret Service answered stay readable. With
// `locations`, where an item is found is recorded, and an item is recorded as in
// the Secret Service before it is made there.
class SecretServiceStore final : public Store {
public:
    explicit SecretServiceStore(std::string service = std::string(kService),
                                std::optional<std::filesystem::path> lock_file = std::nullopt,
                                std::unique_ptr<FileStore> earlier_files = nullptr,
                                std::optional<KeyLocations> locations = std::nullopt,
                                std::chrono::milliseconds call_timeout = kSecretServiceCallTimeout);

    [[nodiscard]] BackendKind kind() const override { return BackendKind::SecretService; }
    [[nodiscard]] const std::string& service() const override { return service_; }
    std::expected<std::unique_ptr<Entry>, std::string> entry(std::string_view account) override;

private:
    friend class SecretServiceEntry;
    std::string service_;
    std::optional<std::filesystem::path> lock_file_;
    std::unique_ptr<FileStore> earlier_files_;
    std::optional<KeyLocations> locations_;
    std::chrono::milliseconds call_timeout_;
    std::mutex create_mutex_;
};

#if defined(__APPLE__)
// Generic-password items of the login keychain through the Security framework.
// Provided by the macOS build (src/platform/macos_keychain.*), not by this one.
std::unique_ptr<Store> make_macos_keychain_store(std::string service);
#endif

// Where the private file store keeps its items: <data folder>/Halvix/credentials.
std::expected<std::filesystem::path, std::string> private_files_folder();

// The store the application uses, chosen on first use and kept for the life of the
// process: the Secret Service when it answers (probed once, with a short time-out),
// else the private file store, announced by one warning. In the private file store,
// an item recorded as living in the Secret Service (KeyLocations, in
// <data folder>/Halvix/key-locations) is never made anew: it is looked up in the
// Secret Service once that answers and fails with kSecretServiceSilent until then.
// Whether it answers is probed again at later uses, with no lock held: once for
// the callers that come together, and not at all within the window after a
// keyring call that ran out of time (they fail at once). When not even the user's data folder is known,
// every entry fails with that reason.
Store& default_store();

// Receives the warning about the private file store. Without one, the warning goes
// to app.log in the default log folder at level "warn".
using WarningSink = std::function<void(std::string_view message, const common::json::Json& context)>;
void set_warning_sink(WarningSink sink);

inline constexpr std::string_view kPrivateFilesWarning =
    "No Secret Service is available: credentials are kept in private files, protected by file permissions only";

// Test hook: `default_store()` returns `store` for the life of the object.
class ScopedDefaultStore {
public:
    explicit ScopedDefaultStore(Store& store);
    ~ScopedDefaultStore();
    ScopedDefaultStore(const ScopedDefaultStore&) = delete;
    ScopedDefaultStore& operator=(const ScopedDefaultStore&) = delete;

private:
    Store* previous_;
};

// The data key: none when the item is absent.
std::expected<std::optional<MasterKey>, std::string> get_master_key(Store& store);
std::expected<std::optional<MasterKey>, std::string> get_master_key();
// Stores `key` as the data key (creating or replacing the item).
std::expected<void, std::string> set_master_key(Store& store, const MasterKey& key);
std::expected<void, std::string> set_master_key(const MasterKey& key);
// The stored data key; when there is none, a new random one is stored unless another
// caller stored one first, and whatever the item then holds is returned. Two
// processes making their first key at once therefore end up with the same key.
std::expected<MasterKey, std::string> get_or_create_master_key(Store& store);
std::expected<MasterKey, std::string> get_or_create_master_key();

// The device key's bytes: none when the item is absent.
std::expected<std::optional<SecretString>, std::string> get_device_key(Store& store);
std::expected<std::optional<SecretString>, std::string> get_device_key();
std::expected<void, std::string> set_device_key(Store& store, std::string_view bytes);
std::expected<void, std::string> set_device_key(std::string_view bytes);
// Stores `bytes` as the device key unless another caller (thread or process)
// stored one first; returns the bytes the item holds afterwards.
std::expected<SecretString, std::string> create_device_key_if_absent(Store& store, std::string_view bytes);
std::expected<SecretString, std::string> create_device_key_if_absent(std::string_view bytes);

}  // namespace halvix::infrastructure::credential_store
