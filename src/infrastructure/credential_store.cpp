/*
 * Keeps the application's master key and device key as base64 text in one of several stores:
 * memory with injectable failures, private files in a folder, the Secret Service, the macOS
 * keychain, or a store that refuses every item. Each store hands out an Entry per account name,
 * and the key functions at the end read, replace or create-if-absent the text through that Entry.
 * default_store picks the backend once per process, unless ScopedDefaultStore has installed an
 * override. A key-locations folder records whether each account lives in the Secret Service or in
 * private files, so runs with and without a Secret Service keep using the same item. Creation is
 * serialised by a shared lock file.
 */
#include "infrastructure/credential_store.hpp"

#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/try.hpp"
#include "infrastructure/logging.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/secret_service.hpp"

namespace halvix::infrastructure::credential_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace private_files = platform::private_files;
namespace secret_service = platform::secret_service;

// kReadFailed and kWriteFailed are format strings checked only at run time, each given the
// underlying message as its one argument.
std::string read_failed(std::string_view message) { return fmt::format(fmt::runtime(kReadFailed), message); }
std::string write_failed(std::string_view message) { return fmt::format(fmt::runtime(kWriteFailed), message); }

// A private file's error as this store's text: its message, which names the file.
template <class T>
std::expected<T, std::string> as_text(std::expected<T, platform::IoError>&& result) {
    // Only the IoError's message is kept. On success a void result becomes an empty success, and
    // any other value is moved out.
    if (!result) return std::unexpected(std::move(result.error().message));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// ---- memory ----

}  // namespace

// An item of a MemoryStore, held by reference, so the store must outlive every entry it hands out.
// Each call takes the store's mutex.
class MemoryEntry final : public Entry {
public:
    MemoryEntry(MemoryStore& store, std::string account) : store_(store), account_(std::move(account)) {}

    std::expected<std::optional<SecretString>, std::string> get_password() override {
        std::lock_guard lock(store_.mutex_);
        // An injected read failure wins even when the item is absent.
        if (store_.read_failure_) return std::unexpected(*store_.read_failure_);
        auto it = store_.items_.find(account_);
        if (it == store_.items_.end()) return std::optional<SecretString>();
        return std::optional<SecretString>(SecretString(it->second));
    }
    std::expected<void, std::string> set_password(std::string_view password) override {
        std::lock_guard lock(store_.mutex_);
        if (store_.write_failure_) return std::unexpected(*store_.write_failure_);
        auto& slot = store_.items_[account_];
        // The old value is passed to wipe before the new text is assigned.
        wipe(slot);
        slot.assign(password);
        return {};
    }
    std::expected<SecretString, std::string> create_password_if_absent(std::string_view password) override {
        std::lock_guard lock(store_.mutex_);
        // The lookup and the insertion happen under one lock, so concurrent creators of one
        // account all get the first text stored. Only the branch taken consults a failure: an
        // existing item sees the read failure, an absent one the write failure.
        auto it = store_.items_.find(account_);
        if (it != store_.items_.end()) {
            if (store_.read_failure_) return std::unexpected(*store_.read_failure_);
            return SecretString(it->second);
        }
        if (store_.write_failure_) return std::unexpected(*store_.write_failure_);
        store_.items_.emplace(account_, std::string(password));
        // The given text is returned because it is now what the store holds.
        return SecretString(password);
    }

private:
    MemoryStore& store_;
    std::string account_;
};

// The entry failure is read under the lock, which is released before the entry is built. Read and
// write failures injected later still reach the entry, because it checks them on each call.
std::expected<std::unique_ptr<Entry>, std::string> MemoryStore::entry(std::string_view account) {
    {
        std::lock_guard lock(mutex_);
        if (entry_failure_) return std::unexpected(*entry_failure_);
    }
    return std::make_unique<MemoryEntry>(*this, std::string(account));
}

// Places the text as it is, with no wipe and no injected failure, so any content, well-formed or
// not, can be staged for the key functions.
void MemoryStore::put_raw(std::string_view account, std::string_view text) {
    std::lock_guard lock(mutex_);
    items_[std::string(account)] = std::string(text);
}

// Returns a copy of the stored text even while reads are made to fail.
std::optional<std::string> MemoryStore::raw(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

// A message makes every later entry() fail with it, and none clears it. The read and write
// failures below work the same way.
void MemoryStore::fail_entries_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    entry_failure_ = std::move(message);
}
void MemoryStore::fail_reads_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(message);
}
void MemoryStore::fail_writes_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(message);
}

// ---- private files ----

namespace {

// Accepts 1 to 200 bytes of ASCII letters, digits, '.', '_' and '-', not starting with '.'. So
// "master-key" passes, while "", ".lock" and "a/b" fail. Because '/' is refused, an accepted name
// is always one path component.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() > 200) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// One private file per item. folder_ is made private before any write, and reads do not create it.
class FileEntry final : public Entry {
public:
    FileEntry(fs::path folder, fs::path file) : folder_(std::move(folder)), file_(std::move(file)) {}

    std::expected<std::optional<SecretString>, std::string> get_password() override {
        // A read that yields no content is no item; an I/O error comes back as its message.
        auto content = as_text(private_files::read(file_));
        HALVIX_TRY(content);
        if (!*content) return std::optional<SecretString>();
        return std::optional<SecretString>(SecretString(std::move(**content)));
    }
    std::expected<void, std::string> set_password(std::string_view password) override {
        HALVIX_TRY(as_text(private_files::ensure_private_dir(folder_)));
        return as_text(private_files::write_replace(file_, password));
    }
    std::expected<SecretString, std::string> create_password_if_absent(std::string_view password) override {
        HALVIX_TRY(as_text(private_files::ensure_private_dir(folder_)));
        // The caller gets the text that create_if_absent returns, not password.
        auto stored = as_text(private_files::create_if_absent(file_, password));
        HALVIX_TRY(stored);
        return SecretString(std::move(*stored));
    }

private:
    fs::path folder_;
    fs::path file_;
};

}  // namespace

// The item's file is folder_/account; only plain file names are accepted.
std::expected<std::unique_ptr<Entry>, std::string> FileStore::entry(std::string_view account) {
    if (!is_plain_file_name(account)) {
        return std::unexpected(fmt::format("the account name \"{}\" cannot name a credential file", account));
    }
    return std::make_unique<FileEntry>(folder_, folder_ / std::string(account));
}

// ---- where items live ----

std::optional<std::string> KeyLocations::get(std::string_view account) const {
    // An invalid name, an unreadable record and a missing record all read as no location, and
    // callers cannot tell them apart. Trailing CR and LF are stripped, so a record "abc\r\n" reads
    // as "abc".
    if (!is_plain_file_name(account)) return std::nullopt;
    auto content = private_files::read(folder_ / std::string(account));
    if (!content || !*content) return std::nullopt;
    std::string text = std::move(**content);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::expected<void, std::string> KeyLocations::set(std::string_view account, std::string_view where) const {
    // An unchanged location is not rewritten, so the best-effort records made on reads cost only a
    // read. get answers none for an invalid name, so such a name always falls through to the error
    // below.
    if (get(account) == where) return {};
    if (!is_plain_file_name(account)) {
        return std::unexpected(fmt::format("the account name \"{}\" cannot name a credential file", account));
    }
    HALVIX_TRY(as_text(private_files::ensure_private_dir(folder_)));
    // The record is written with one trailing newline, which get strips again.
    return as_text(private_files::write_replace(folder_ / std::string(account), std::string(where) + "\n"));
}

// ---- Secret Service ----

class SecretServiceEntry final : public Entry {
public:
    // Holds the store by reference, so the store must outlive the entry.
    SecretServiceEntry(SecretServiceStore& store, std::string account)
        : store_(store), account_(std::move(account)) {}

    // Looks in the Secret Service first. Only when it has no item and an earlier file store is
    // configured does it fall back to the private files, so an item kept as a file before is still
    // found.
    std::expected<std::optional<SecretString>, std::string> get_password() override {
        auto found = lookup();
        if (!found) return found;
        if (*found) {
            // Best effort: an item made before locations were recorded gets its record here.
            if (store_.locations_) (void)store_.locations_->set(account_, kInSecretService);
            return found;
        }
        if (!store_.earlier_files_) return found;
        auto earlier = store_.earlier_files_->entry(account_);
        if (!earlier) return std::optional<SecretString>();  // not a name the file store could hold
        auto in_files = (*earlier)->get_password();
        // Recording is best effort, so a failed record does not hide a secret that was found. An
        // error from the files is returned as it is.
        if (in_files && *in_files && store_.locations_) (void)store_.locations_->set(account_, kInPrivateFiles);
        return in_files;
    }
    std::expected<void, std::string> set_password(std::string_view password) override {
        // The location is recorded before the item is stored; if recording fails, nothing is
        // stored.
        if (auto recorded = record_in_secret_service(); !recorded) return recorded;
        return secret_service::store(store_.service_, account_, label(), password, store_.call_timeout_);
    }
    std::expected<SecretString, std::string> create_password_if_absent(std::string_view password) override {
        // The mutex serialises creators within the process and the file lock serialises processes.
        // Both are held across the check, the store and the read-back, and the file lock, declared
        // second, is released first.
        std::lock_guard in_process(store_.create_mutex_);
        std::optional<private_files::FileLock> across_processes;
        if (store_.lock_file_) {
            std::error_code ec;
            // The lock file's folder must exist before the lock can be taken; if it cannot be
            // made, the creation fails.
            fs::create_directories(store_.lock_file_->parent_path(), ec);
            if (ec) return std::unexpected(fmt::format("{}: {}", store_.lock_file_->parent_path().string(), ec.message()));
            auto lock = as_text(private_files::FileLock::acquire(*store_.lock_file_));
            HALVIX_TRY(lock);
            across_processes.emplace(std::move(*lock));
        }
        // get_password also consults the earlier files, so an existing file item is returned
        // rather than shadowed by a new keyring item.
        auto existing = get_password();
        HALVIX_TRY(existing);
        if (*existing) return std::move(**existing);
        // Recorded first: a later run without a Secret Service must not make another.
        HALVIX_TRY(record_in_secret_service());
        HALVIX_TRY(secret_service::store(store_.service_, account_, label(), password, store_.call_timeout_));
        // Read back what the keyring now holds rather than trusting what was sent.
        auto kept = lookup();
        HALVIX_TRY(kept);
        if (!*kept) return std::unexpected(std::string("the Secret Service did not keep the new item"));
        return std::move(**kept);
    }

private:
    std::expected<void, std::string> record_in_secret_service() {
        if (!store_.locations_) return {};
        return store_.locations_->set(account_, kInSecretService);
    }
    std::expected<std::optional<SecretString>, std::string> lookup() {
        auto found = secret_service::lookup(store_.service_, account_, store_.call_timeout_);
        HALVIX_TRY(found);
        if (!*found) return std::optional<SecretString>();
        return std::optional<SecretString>(SecretString(std::move(**found)));
    }
    std::string label() const { return fmt::format("{} ({})", store_.service_, account_); }

    SecretServiceStore& store_;
    std::string account_;
};

// The lock file, the earlier file store and the locations are optional. select_store supplies all
// three only when the private-files folder is known.
SecretServiceStore::SecretServiceStore(std::string service, std::optional<fs::path> lock_file,
                                       std::unique_ptr<FileStore> earlier_files,
                                       std::optional<KeyLocations> locations,
                                       std::chrono::milliseconds call_timeout)
    : service_(std::move(service)),
      lock_file_(std::move(lock_file)),
      earlier_files_(std::move(earlier_files)),
      locations_(std::move(locations)),
      call_timeout_(call_timeout) {}

// Any non-empty account is accepted; no file-name rule applies here.
std::expected<std::unique_ptr<Entry>, std::string> SecretServiceStore::entry(std::string_view account) {
    if (account.empty()) return std::unexpected(std::string("an empty account names no Secret Service item"));
    return std::make_unique<SecretServiceEntry>(*this, std::string(account));
}

// ---- selection ----

namespace {

// A store that cannot address any item, with the reason.
class UnavailableStore final : public Store {
public:
    // Reports the private-files kind and the usual service name; only entry() shows the reason.
    explicit UnavailableStore(std::string reason) : reason_(std::move(reason)) {}
    [[nodiscard]] BackendKind kind() const override { return BackendKind::PrivateFiles; }
    [[nodiscard]] const std::string& service() const override { return service_; }
    std::expected<std::unique_ptr<Entry>, std::string> entry(std::string_view) override {
        return std::unexpected(reason_);
    }

private:
    std::string service_{kService};
    std::string reason_;
};

// The private file store of a run in which no Secret Service answered. Items recorded
// as living in the Secret Service are looked up there once it answers and are never
// made in the files; the others are private files, recorded as such when made.
class PrivateFilesStore final : public Store {
public:
    // files_ is built from folder_, which has to be declared before it. first_reason_ is the
    // failure of the probe made at selection.
    PrivateFilesStore(fs::path folder, fs::path lock_file, KeyLocations locations, std::string first_reason)
        : folder_(std::move(folder)),
          files_(folder_),
          lock_file_(std::move(lock_file)),
          locations_(std::move(locations)),
          first_reason_(std::move(first_reason)) {}

    [[nodiscard]] BackendKind kind() const override { return BackendKind::PrivateFiles; }
    [[nodiscard]] const std::string& service() const override { return files_.service(); }
    std::expected<std::unique_ptr<Entry>, std::string> entry(std::string_view account) override;

    // The Secret Service's store once it answers. One caller asks it whether it
    // answers, with no lock held; those that come meanwhile share that answer.
    // Within the window after a keyring call that ran out of time the answer
    // is at once.
    std::expected<Store*, std::string> secret_service_now() {
        // late_ is never reset, so once the Secret Service has answered, every later call uses
        // that store without probing.
        std::unique_lock lock(mutex_);
        if (late_) return late_.get();
        // The reason of the probe at selection serves the first use; later uses probe again.
        if (!first_reason_.empty()) return std::unexpected(silent(std::exchange(first_reason_, std::string())));
        if (probing_) {
            // rounds_ counts finished probes. A waiter remembers the count and wakes when it
            // changes, which also catches a probe that ended before the waiter ran even if another
            // has started since.
            const std::uint64_t round = rounds_;
            // The probe waits for the keyring calls before it, each bounded, and
            // ends with them when the application ends.
            const bool ended = checked_.wait_for(lock, secret_service::kProbeTimeout + kSecretServiceCallTimeout + 1s,
                                                 [&] { return rounds_ != round; });
            if (late_) return late_.get();
            // A wait that timed out says so, apart from a probe that ended with a reason.
            if (!ended) return std::unexpected(silent("the Secret Service did not answer in time"));
            return std::unexpected(silent(last_reason_));
        }
        probing_ = true;
        // The probe runs without the mutex, so other callers reach the wait above instead of
        // blocking on the lock.
        lock.unlock();
        auto probe = secret_service::probe();
        lock.lock();
        probing_ = false;
        ++rounds_;
        if (probe) {
            // The late store shares this store's lock file and locations, and reads older items
            // through a new FileStore over the same folder.
            late_ = std::make_unique<SecretServiceStore>(std::string(kService), lock_file_,
                                                         std::make_unique<FileStore>(folder_), locations_);
        } else {
            last_reason_ = probe.error();
        }
        // Waiters are woken only after rounds_ and the result are set under the lock.
        checked_.notify_all();
        if (!probe) return std::unexpected(silent(probe.error()));
        return late_.get();
    }

    // These fields are public because PrivateFilesEntry reads the lock file and the locations.
    fs::path folder_;
    FileStore files_;
    fs::path lock_file_;
    KeyLocations locations_;

private:
    // Wraps a reason in kSecretServiceSilent; every answer that is not a store uses it.
    static std::string silent(std::string_view reason) {
        return fmt::format(fmt::runtime(kSecretServiceSilent), reason);
    }

    std::mutex mutex_;
    std::condition_variable checked_;
    std::string first_reason_;
    bool probing_ = false;      // a caller is asking the keyring now
    std::uint64_t rounds_ = 0;  // probes ended so far
    std::string last_reason_;   // why the last one failed
    std::unique_ptr<SecretServiceStore> late_;
};

// An item of the private files whose location is checked again under the creation
// lock before it is made, and recorded.
class PrivateFilesEntry final : public Entry {
public:
    // file_ is the FileStore entry for the same account; this wrapper adds the location check and
    // the record around writes.
    PrivateFilesEntry(PrivateFilesStore& store, std::string account, std::unique_ptr<Entry> file)
        : store_(store), account_(std::move(account)), file_(std::move(file)) {}

    // Reads go straight to the file, with no location check.
    std::expected<std::optional<SecretString>, std::string> get_password() override { return file_->get_password(); }
    std::expected<void, std::string> set_password(std::string_view password) override {
        // A write is refused when the item is recorded as living in the Secret Service, so the
        // file never holds a second copy. The record made after a successful write is best effort.
        if (store_.locations_.get(account_) == kInSecretService) return std::unexpected(in_secret_service());
        auto stored = file_->set_password(password);
        if (stored) (void)store_.locations_.set(account_, kInPrivateFiles);
        return stored;
    }
    std::expected<SecretString, std::string> create_password_if_absent(std::string_view password) override {
        std::error_code ec;
        // select_store gives this store and the Secret Service store the same lock file path, so
        // runs with and without a Secret Service never create an item at the same time.
        fs::create_directories(store_.lock_file_.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", store_.lock_file_.parent_path().string(), ec.message()));
        auto lock = as_text(private_files::FileLock::acquire(store_.lock_file_));
        HALVIX_TRY(lock);
        // A run with a Secret Service may have made the item there meanwhile.
        if (store_.locations_.get(account_) == kInSecretService) return std::unexpected(in_secret_service());
        auto kept = file_->create_password_if_absent(password);
        // The record follows the creation and is best effort; kept may be an item that already
        // existed.
        if (kept) (void)store_.locations_.set(account_, kInPrivateFiles);
        return kept;
    }

private:
    std::string in_secret_service() {
        return fmt::format(fmt::runtime(kSecretServiceSilent), "the Secret Service holds this item");
    }
    PrivateFilesStore& store_;
    std::string account_;
    std::unique_ptr<Entry> file_;
};

// An account recorded in the Secret Service is served by the late store, or fails with the reason
// that store is silent. Every other account becomes a private file.
std::expected<std::unique_ptr<Entry>, std::string> PrivateFilesStore::entry(std::string_view account) {
    if (locations_.get(account) == kInSecretService) {
        auto store = secret_service_now();
        HALVIX_TRY(store);
        return (*store)->entry(account);
    }
    auto file = files_.entry(account);
    HALVIX_TRY(file);
    return std::make_unique<PrivateFilesEntry>(*this, std::string(account), std::move(*file));
}

// Guards the override, the warning sink and the one-time selection. A function-local static is
// initialised once, on first use, even when several threads get there together.
std::mutex& selection_mutex() {
    static std::mutex m;
    return m;
}
WarningSink& warning_sink() {
    static WarningSink sink;
    return sink;
}
// The store installed by ScopedDefaultStore, or null; it is read and written only under
// selection_mutex.
Store*& override_store() {
    static Store* store = nullptr;
    return store;
}

// Said once per process, when the private file store is chosen.
void announce_private_files(const fs::path& folder, std::string_view reason) {
    const common::json::Json context{{"folder", folder.string()}, {"reason", reason}};
    // This runs from select_store with selection_mutex held, so reading the sink is guarded. With
    // no sink the warning goes to the default log directory, and it is dropped if that directory
    // or the log state cannot be had.
    if (auto& sink = warning_sink()) {
        sink(kPrivateFilesWarning, context);
        return;
    }
    auto directory = logging::default_log_directory();
    if (!directory) return;
    auto state = logging::LogState::create(*directory);
    if (!state) return;
    logging::push(*state, logging::Level::Warn, kPrivateFilesWarning, context);
}

// On Apple platforms the keychain is always chosen. Elsewhere a Secret Service that answers the
// probe wins. Otherwise the private files are used, or, when even their folder cannot be found, a
// store that refuses every item with the folder's error.
std::unique_ptr<Store> select_store() {
    auto folder = private_files_folder();
#if defined(__APPLE__)
    (void)folder;
    return make_macos_keychain_store(std::string(kService));
#else
    auto probe = secret_service::probe();
    if (probe) {
        std::optional<fs::path> lock_file;
        std::unique_ptr<FileStore> earlier;
        std::optional<KeyLocations> locations;
        if (folder) {
            // The lock file and the key-locations folder sit in the credentials folder's parent,
            // the same paths the private-files branch below uses.
            lock_file = folder->parent_path() / ".credentials.lock";
            earlier = std::make_unique<FileStore>(*folder);
            locations.emplace(folder->parent_path() / "key-locations");
        }
        return std::make_unique<SecretServiceStore>(std::string(kService), std::move(lock_file), std::move(earlier),
                                                    std::move(locations));
    }
    if (!folder) return std::make_unique<UnavailableStore>(folder.error());
    // The probe's error becomes the first reason the private-files store gives for the Secret
    // Service.
    announce_private_files(*folder, probe.error());
    return std::make_unique<PrivateFilesStore>(*folder, folder->parent_path() / ".credentials.lock",
                                               KeyLocations(folder->parent_path() / "key-locations"), probe.error());
#endif
}

}  // namespace

// The fallback covers a value outside the enumerators, such as one cast from an integer.
std::string_view backend_name(BackendKind kind) {
    switch (kind) {
        case BackendKind::MacosKeychain: return "macos-keychain";
        case BackendKind::SecretService: return "secret-service";
        case BackendKind::PrivateFiles: return "private-files";
        case BackendKind::Memory: return "memory";
    }
    return "unknown";
}

std::expected<fs::path, std::string> private_files_folder() {
    auto data = platform::paths::data_dir();
    HALVIX_TRY(data);
    // An error in finding the data directory is returned as it is.
    return *data / "Halvix" / "credentials";
}

// An override wins on every call. Otherwise the backend is selected on the first call and kept for
// the process. The reference is used after the lock is released, so an override must outlive its
// users.
Store& default_store() {
    std::lock_guard lock(selection_mutex());
    if (Store* store = override_store()) return *store;
    static std::unique_ptr<Store> selected;
    if (!selected) selected = select_store();
    return *selected;
}

// A sink set after the first selection misses the private-files warning, which is announced only
// during selection.
void set_warning_sink(WarningSink sink) {
    std::lock_guard lock(selection_mutex());
    warning_sink() = std::move(sink);
}

// Saves the previous override for the destructor, so scopes have to end in the reverse order of
// their creation.
ScopedDefaultStore::ScopedDefaultStore(Store& store) {
    std::lock_guard lock(selection_mutex());
    previous_ = override_store();
    override_store() = &store;
}

ScopedDefaultStore::~ScopedDefaultStore() {
    std::lock_guard lock(selection_mutex());
    override_store() = previous_;
}

// ---- the two keys ----

namespace {

using common::encoding::base64_decode;
using common::encoding::base64_encode;

// The decoded bytes are held in a SecretString and must have a length MasterKey::from_bytes
// accepts; otherwise the fixed kMasterKeyLength text is returned.
std::expected<MasterKey, std::string> decode_master_key(const SecretString& text) {
    auto decoded = base64_decode(text.view());
    if (!decoded) return std::unexpected(fmt::format(fmt::runtime(kMasterKeyFormat), decoded.error()));
    SecretString bytes(std::move(*decoded));
    auto key = MasterKey::from_bytes(bytes.view());
    if (!key) return std::unexpected(std::string(kMasterKeyLength));
    return std::move(*key);
}

}  // namespace

// An entry error is returned as the store gave it, a read error is wrapped in kReadFailed, and no
// item gives none. Stored text that does not decode is an error, not none.
std::expected<std::optional<MasterKey>, std::string> get_master_key(Store& store) {
    auto entry = store.entry(kMasterKeyAccount);
    HALVIX_TRY(entry);
    auto text = (*entry)->get_password();
    if (!text) return std::unexpected(read_failed(text.error()));
    if (!*text) return std::optional<MasterKey>();
    auto key = decode_master_key(**text);
    HALVIX_TRY(key);
    return std::optional<MasterKey>(std::move(*key));
}

std::expected<void, std::string> set_master_key(Store& store, const MasterKey& key) {
    auto entry = store.entry(kMasterKeyAccount);
    HALVIX_TRY(entry);
    SecretString text(base64_encode(key.view()));
    if (auto stored = (*entry)->set_password(text.view()); !stored) return std::unexpected(write_failed(stored.error()));
    return {};
}

// Reads first, and only when there is no key is a fresh one generated and offered. If another
// creator stored a key in between, the key decoded from what the store kept is returned, not
// fresh.
std::expected<MasterKey, std::string> get_or_create_master_key(Store& store) {
    auto existing = get_master_key(store);
    HALVIX_TRY(existing);
    if (*existing) return std::move(**existing);
    auto entry = store.entry(kMasterKeyAccount);
    HALVIX_TRY(entry);
    MasterKey fresh = MasterKey::generate();
    SecretString text(base64_encode(fresh.view()));
    auto kept = (*entry)->create_password_if_absent(text.view());
    if (!kept) return std::unexpected(write_failed(kept.error()));
    return decode_master_key(*kept);
}

// The decoded bytes are returned with no length check; stored text that is not base64 is an error.
std::expected<std::optional<SecretString>, std::string> get_device_key(Store& store) {
    auto entry = store.entry(kDeviceKeyAccount);
    HALVIX_TRY(entry);
    auto text = (*entry)->get_password();
    if (!text) return std::unexpected(read_failed(text.error()));
    if (!*text) return std::optional<SecretString>();
    auto decoded = base64_decode((*text)->view());
    if (!decoded) return std::unexpected(fmt::format(fmt::runtime(kDeviceKeyFormat), decoded.error()));
    return std::optional<SecretString>(SecretString(std::move(*decoded)));
}

// Stores the bytes as base64, replacing any earlier device key.
std::expected<void, std::string> set_device_key(Store& store, std::string_view bytes) {
    auto entry = store.entry(kDeviceKeyAccount);
    HALVIX_TRY(entry);
    SecretString text(base64_encode(bytes));
    if (auto stored = (*entry)->set_password(text.view()); !stored) return std::unexpected(write_failed(stored.error()));
    return {};
}

// The given bytes are kept only when no device key exists. Otherwise the existing one is decoded
// and returned, so the result may differ from bytes.
std::expected<SecretString, std::string> create_device_key_if_absent(Store& store, std::string_view bytes) {
    auto entry = store.entry(kDeviceKeyAccount);
    HALVIX_TRY(entry);
    SecretString text(base64_encode(bytes));
    auto kept = (*entry)->create_password_if_absent(text.view());
    if (!kept) return std::unexpected(write_failed(kept.error()));
    auto decoded = base64_decode(kept->view());
    if (!decoded) return std::unexpected(fmt::format(fmt::runtime(kDeviceKeyFormat), decoded.error()));
    return SecretString(std::move(*decoded));
}

// These forms call default_store() on each call, so a ScopedDefaultStore active at that moment
// applies.
std::expected<std::optional<MasterKey>, std::string> get_master_key() { return get_master_key(default_store()); }
std::expected<void, std::string> set_master_key(const MasterKey& key) { return set_master_key(default_store(), key); }
std::expected<MasterKey, std::string> get_or_create_master_key() { return get_or_create_master_key(default_store()); }
std::expected<std::optional<SecretString>, std::string> get_device_key() { return get_device_key(default_store()); }
std::expected<void, std::string> set_device_key(std::string_view bytes) {
    return set_device_key(default_store(), bytes);
}
std::expected<SecretString, std::string> create_device_key_if_absent(std::string_view bytes) {
    return create_device_key_if_absent(default_store(), bytes);
}

}  // namespace halvix::infrastructure::credential_store
