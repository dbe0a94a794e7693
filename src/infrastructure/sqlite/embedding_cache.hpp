#pragma once
// The tool-embedding cache (table mcp_tool_embedding_cache): the text a tool is
// embedded from, its content hash, and the stored form of a vector. The database
// operations are members of `DesktopDatabase` (embedding_candidates,
// embedding_cache_misses, store_embedding_vectors).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace halvix::infrastructure::sqlite
