#pragma once
// Files written under a temporary name and renamed into place once they are on
// stable storage, and the clean-up of temporaries that a killed process left.
//
// A temporary for the path P is "P.tmp.<pid>.<16 hex digits>" beside P; helpers such
// as SQLite may add suffixes of their own to it ("-journal").
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace halvix::platform::durable_files {

namespace fs = std::filesystem;

// A temporary that nobody else uses can be this old at most; an older one is stale
// even when its process id belongs to a running process (ids are reused).
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// A fresh temporary path for `path`: "<path>.tmp.<this process id>.<random hex>".
fs::path temporary_path_for(const fs::path& path);

// Removes the temporaries of `path` (with any suffix) left by processes that no longer
// run, or older than kStaleTemporaryAge. Errors are ignored.
void remove_stale_temporaries(const fs::path& path);

// Flushes a file's data and metadata to stable storage.
std::expected<void, std::string> sync_file(const fs::path& file);

// Flushes a folder's entries to stable storage; best effort.
void sync_folder(const fs::path& folder);

// Renames `from` over `to`, then flushes the folder of `to`. The operating system's
// error text on failure.
std::expected<void, std::string> rename_into_place(const fs::path& from, const fs::path& to);

}  // namespace halvix::platform::durable_files
