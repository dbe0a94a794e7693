/*
 * Builds the text a tool is embedded from, hashes it, packs vectors into byte blobs, and uses
 * these to keep the tool-embedding cache current. Data flows from embedding_candidates, which
 * reads the tools and derives each text and hash, to embedding_cache_misses, which keeps only the
 * tools whose cache row does not match model, text version and hash. The vectors computed for
 * those misses then go to store_embedding_vectors, which upserts them and drops every row of
 * another model or version. Because the hash covers the final text, editing a tool's shown name or
 * description turns its cached row into a miss.
 */
#include "infrastructure/sqlite/embedding_cache.hpp"

#include <bit>
#include <cstring>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/sqlite/columns.hpp"
#include "platform/crypto/sha256.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

// The White_Space property.
bool is_white_space(char32_t c) {
    // Tested on decoded scalar values, so a multi-byte space such as U+3000 matches as one
    // character rather than byte by byte.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The words of `text` joined by single spaces.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Set only once something has been written, so leading white space adds nothing; trailing
    // white space leaves it set but is never emitted. Example: "  a \t b  " gives "a b".
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Moves pos past one scalar; the loop depends on that to advance.
        const char32_t c = common::utf8::next_scalar(text, pos);
        if (is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        common::utf8::append_scalar(out, c);
    }
    return out;
}

}  // namespace

std::string embedding_text(std::string_view name, std::string_view description) {
    // Each part is collapsed on its own, so a part that is all white space drops out and no double
    // space appears. Example: name "  " and description "Reads  a file" give "Reads a file".
    std::string text = collapse_white_space(name);
    const std::string words = collapse_white_space(description);
    if (!words.empty()) {
        if (!text.empty()) text.push_back(' ');
        text += words;
    }
    // Replacing single bytes cannot split a character, since these ASCII bytes never occur inside
    // a multi-byte UTF-8 sequence. It runs after collapsing, so "a $ b" becomes "a   b" with three
    // spaces.
    for (char& c : text) {
        if (c == '$' || c == '\\' || c == '`') c = ' ';
    }
    // The cut counts scalars, not bytes, and resizing to the prefix's size keeps whole characters.
    // Example: 800 "é" (2 bytes each) leave 700 scalars, 1400 bytes.
    text.resize(common::utf8::truncate_scalars(text, kEmbeddingTextMaxScalars).size());
    return text;
}

std::string embedding_text_of_tool(std::string_view name, std::string_view description,
                                   const std::optional<std::string>& custom_name,
                                   const std::optional<std::string>& custom_description) {
    // A set custom text wins even when it is empty, so an empty custom name removes the name part.
    return embedding_text(custom_name ? std::string_view(*custom_name) : name,
                          custom_description ? std::string_view(*custom_description) : description);
}

// Hashes the final cut text, so edits past the 700th scalar do not change the hash.
std::string embedding_content_hash(std::string_view text) { return platform::crypto::sha256_hex(text); }

std::vector<std::uint8_t> encode_embedding_vector(std::span<const float> vector) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(vector.size() * 4);
    for (const float value : vector) {
        // bit_cast keeps the exact bits, including -0.0 and NaN payloads; emitting the low byte
        // first makes the order little-endian on any host. Example: 1.0f is 0x3F800000, stored as
        // 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

std::vector<float> decode_embedding_vector(std::span<const std::uint8_t> bytes) {
    std::vector<float> vector;
    vector.reserve(bytes.size() / 4);
    // Written as i + 4 <= size so the bound cannot wrap below zero; a 10-byte blob gives 2 floats.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const std::uint32_t bits = static_cast<std::uint32_t>(bytes[i]) |
                                   (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                                   (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
                                   (static_cast<std::uint32_t>(bytes[i + 3]) << 24);
        vector.push_back(std::bit_cast<float>(bits));
    }
    return vector;
}

// --- The cache --------------------------------------------------------------

std::expected<std::vector<EmbeddingCandidate>, std::string> embedding_candidates(Connection& connection,
                                                                                 std::int64_t server_id) {
    // A tool is listed only when it is allowed and both its connection and its server are enabled.
    auto rows = connection.prepare_bound(
        "SELECT t.id,t.name,t.description,t.custom_name,t.custom_description FROM mcp_tool t "
        "JOIN mcp_connection c ON c.id=t.connection_id JOIN mcp_server s ON s.id=c.server_id "
        "WHERE s.id=?1 AND s.is_enabled=1 AND c.is_enabled=1 AND t.is_allowed=1 ORDER BY t.id",
        server_id);
    HALVIX_TRY(rows);
    return columns::collect<EmbeddingCandidate>(
        *rows, [](const Statement& r) -> std::expected<EmbeddingCandidate, std::string> {
            auto id = columns::integer(r, 0);
            HALVIX_TRY(id);
            auto name = columns::text(r, 1);
            HALVIX_TRY(name);
            auto description = columns::text(r, 2);
            HALVIX_TRY(description);
            auto custom_name = columns::optional_text(r, 3);
            HALVIX_TRY(custom_name);
            auto custom_description = columns::optional_text(r, 4);
            HALVIX_TRY(custom_description);
            // Text and hash are derived on every read rather than stored, so they always follow
            // the current custom texts.
            std::string text = embedding_text_of_tool(*name, *description, *custom_name, *custom_description);
            std::string hash = embedding_content_hash(text);
            return EmbeddingCandidate{*id, std::move(text), std::move(hash)};
        });
}

std::expected<std::vector<EmbeddingCandidate>, std::string> embedding_cache_misses(Connection& connection,
                                                                                   std::int64_t server_id,
                                                                                   std::string_view model_id,
                                                                                   std::int64_t text_version) {
    auto candidates = embedding_candidates(connection, server_id);
    if (!candidates) return candidates;

    // Prepared once and reset and rebound for each candidate.
    auto exists = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM mcp_tool_embedding_cache WHERE tool_id=?1 AND model_id=?2 "
        "AND text_version=?3 AND content_hash=?4)");
    HALVIX_TRY(exists);
    std::vector<EmbeddingCandidate> misses;
    for (auto& candidate : *candidates) {
        exists->reset();
        if (auto bound = exists->bind_all(candidate.tool_id, model_id, text_version, candidate.content_hash);
            !bound) {
            return std::unexpected(bound.error());
        }
        auto row = exists->step();
        HALVIX_TRY(row);
        // A row that has the same tool, model and version but an older hash does not match, so
        // that tool counts as a miss and is embedded again.
        if (*row && exists->column_int64(0) != 0) continue;
        misses.push_back(std::move(candidate));
    }
    return misses;
}

std::expected<void, std::string> store_embedding_vectors(Connection& connection, std::string_view model_id,
                                                         std::int64_t text_version,
                                                         std::span<const EmbeddingVector> vectors,
                                                         const common::time::Clock& clock) {
    return in_transaction(connection, [&](Connection& c) -> std::expected<void, std::string> {
        // ?7 fills both times on insert; on conflict only updated_at is set, so created_at keeps
        // the first store's time.
        auto upsert = c.prepare(
            "INSERT INTO mcp_tool_embedding_cache(tool_id,model_id,text_version,content_hash,dim,vector,"
            "created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?7) "
            "ON CONFLICT(tool_id,model_id,text_version) DO UPDATE SET content_hash=excluded.content_hash,"
            "dim=excluded.dim,vector=excluded.vector,updated_at=excluded.updated_at");
        HALVIX_TRY(upsert);
        for (const EmbeddingVector& item : vectors) {
            const std::vector<std::uint8_t> bytes = encode_embedding_vector(item.vector);
            // The clock is read per item, so items stored in one call can carry different times.
            const std::string now = common::time::format_rfc3339(clock.now());
            upsert->reset();
            auto bound = upsert->bind_all(item.tool_id, model_id, text_version, item.content_hash,
                                          static_cast<std::int64_t>(item.vector.size()), BlobRef(bytes), now);
            HALVIX_TRY(bound);
            HALVIX_TRY(upsert->execute());
        }
        // Deletes every row of another model or text version, whether or not it was touched here;
        // an empty span still runs this, so switching model empties the old model's rows.
        auto dropped = c.execute("DELETE FROM mcp_tool_embedding_cache WHERE model_id<>?1 OR text_version<>?2",
                                 model_id, text_version);
        HALVIX_TRY(dropped);
        return {};
    });
}

}  // namespace halvix::infrastructure::sqlite
