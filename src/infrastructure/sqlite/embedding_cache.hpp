#pragma once
// The tool-embedding cache (table mcp_tool_embedding_cache): the text a tool is
// embedded from, its content hash, and the stored form of a vector. The database
// operations work on a connection whose lock the caller holds.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/mcp_records.hpp"

namespace halvix::infrastructure::sqlite {

// Longest embedding text, in Unicode scalar values.
inline constexpr std::size_t kEmbeddingTextMaxScalars = 700;

// The embedding text (version 1) of a tool shown under `name` with `description`
// (the custom texts when set): each part's words (split at Unicode white space)
// joined by single spaces, empty parts dropped, the parts joined by a space, every
// "$", "\" and "`" replaced by a space, cut after 700 scalar values.
std::string embedding_text(std::string_view name, std::string_view description);

// The same, choosing the custom texts over the stored ones when they are set.
std::string embedding_text_of_tool(std::string_view name, std::string_view description,
                                   const std::optional<std::string>& custom_name,
                                   const std::optional<std::string>& custom_description);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string embedding_content_hash(std::string_view text);

// 4 little-endian bytes per element (IEEE 754 single precision).
std::vector<std::uint8_t> encode_embedding_vector(std::span<const float> vector);
// Whole 4-byte chunks in order; a trailing partial chunk is ignored.
std::vector<float> decode_embedding_vector(std::span<const std::uint8_t> bytes);

// The allowed tools of the server's enabled connections (the server enabled too),
// by ascending id, with their embedding texts and hashes.
std::expected<std::vector<EmbeddingCandidate>, std::string> embedding_candidates(Connection& connection,
                                                                                 std::int64_t server_id);

// The candidates without a cached vector for the model, text version and their
// current content hash.
std::expected<std::vector<EmbeddingCandidate>, std::string> embedding_cache_misses(Connection& connection,
                                                                                   std::int64_t server_id,
                                                                                   std::string_view model_id,
                                                                                   std::int64_t text_version);

// Upserts every vector and drops the rows of any other model or text version, in
// one transaction.
std::expected<void, std::string> store_embedding_vectors(
    Connection& connection, std::string_view model_id, std::int64_t text_version,
    std::span<const EmbeddingVector> vectors, const common::time::Clock& clock = common::time::system_clock());

}  // namespace halvix::infrastructure::sqlite
