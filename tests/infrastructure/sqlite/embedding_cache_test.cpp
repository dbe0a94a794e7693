/*
 * Tests how tool names and descriptions become embedding text and a SHA-256 content hash, how
 * vectors are packed into bytes, and how the SQLite embedding cache tracks which tools still need
 * a vector. The fixture seeds one secret, one server and one connection with two tools. Candidates
 * and misses are read for that server, and vectors built from a miss's tool id and hash are stored
 * under a model id and a text version. A cached row counts only while its model, version and hash
 * all match. Storing under another model or version drops the other rows, and a failing store
 * leaves the table as it was.
 */
#include "infrastructure/sqlite/embedding_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "infrastructure/sqlite/mcp_fixtures.hpp"
#include "platform/crypto/sha256.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;

// Concatenates piece `times` times; a count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(EmbeddingText, WordsPartsAndReplacedCharacters) {
    struct Case {
        std::string name, description, expected;
    };
    // Whitespace runs, including the Unicode spaces in the last case, collapse to one space and
    // are trimmed, and an empty part adds no separator. Backslash, backtick and dollar each become
    // a space after that collapsing, so "costs $5" keeps two spaces, and "c$" followed by the
    // separator before "x" gives "c  x".
    const std::vector<Case> cases = {
        {"  search   docs ", "find\tthe\n page", "search docs find the page"},
        {"search", "", "search"},
        {"", "only the description", "only the description"},
        {" \u3000 ", "  ", ""},
        {"price", "costs $5", "price costs  5"},
        {"a\\b`c$", "x", "a b c  x"},
        {"\u00A0lead\u2003trail\u0085", "\u3000全角\u3000スペース", "lead trail 全角 スペース"},
    };
    // The streamed message names the case that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(embedding_text(c.name, c.description), c.expected) << c.name << " / " << c.description;
    }
}

// The limit counts characters, not bytes: 800 three-byte characters are cut to 700, which is 2100
// bytes. The cut comes after joining, so 699 letters plus " bc" keep the separator as the 700th
// character, and nothing trims it afterwards; exactly 700 characters pass unchanged.
TEST(EmbeddingText, CutAfterSevenHundredCharacters) {
    const std::string japanese = repeat("あ", 800);
    const std::string cut = embedding_text(japanese, "");
    EXPECT_EQ(cut, repeat("あ", 700));
    EXPECT_EQ(cut.size(), 2100u);
    EXPECT_EQ(embedding_text(repeat("a", 699), "bc"), repeat("a", 699) + " ");
    EXPECT_EQ(embedding_text(repeat("a", 700), ""), repeat("a", 700));
}

// A custom name or description replaces its part whenever it is set. An empty custom name removes
// the name and leaves only "desc", with no leading space. The hash is the hex SHA-256 of the text,
// 64 characters even for empty text.
TEST(EmbeddingText, CustomTextsWinWhenSetEvenEmpty) {
    EXPECT_EQ(embedding_text_of_tool("name", "desc", std::nullopt, std::nullopt), "name desc");
    EXPECT_EQ(embedding_text_of_tool("name", "desc", std::string("Custom"), std::nullopt), "Custom desc");
    EXPECT_EQ(embedding_text_of_tool("name", "desc", std::string(""), std::nullopt), "desc");
    EXPECT_EQ(embedding_text_of_tool("name", "desc", std::nullopt, std::string("other")), "name other");
    EXPECT_EQ(embedding_content_hash("search docs"), platform::crypto::sha256_hex("search docs"));
    EXPECT_EQ(embedding_content_hash("").size(), 64u);
}

// Each float takes four bytes, little-endian IEEE single precision, and decoding gives back
// exactly the encoded values.
TEST(EmbeddingVectorBytes, LittleEndianSinglePrecision) {
    const std::vector<float> vector = {1.0f, -2.5f, 0.1f};
    const auto bytes = encode_embedding_vector(vector);
    const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0,
                                                0xCD, 0xCC, 0xCC, 0x3D};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(decode_embedding_vector(bytes), vector);
    EXPECT_TRUE(encode_embedding_vector({}).empty());
    // A trailing partial chunk is not a number.
    std::vector<std::uint8_t> partial = expected;
    partial.push_back(0x01);
    // The extra byte makes 13 bytes; decoding stops after the third whole group of four.
    EXPECT_EQ(decode_embedding_vector(partial), vector);
}

// Seeds one secret with stored credentials "none", a server, a connection and two tools, created
// in the order first_ then second_.
class EmbeddingCacheTest : public McpDatabaseTest {
protected:
    void SetUp() override {
        McpDatabaseTest::SetUp();
        secret_ = add_secret("none");
        server_ = add_server({.slug = "docs"});
        connection_ = add_connection({.server_id = server_, .secret_id = secret_, .slug = "main"});
        first_ = add_tool({.connection_id = connection_, .name = "search", .description = "Search the docs"});
        second_ = add_tool({.connection_id = connection_, .name = "fetch", .description = "Fetch a page"});
    }

    // Returns the tool ids of the cache misses for the fixture's server, in the order they come
    // back. A failed query records a test failure and yields an empty list. It defaults to the
    // embedding model at text version 1.
    std::vector<std::int64_t> miss_ids(std::string_view model = kEmbeddingModel, std::int64_t version = 1) {
        auto misses = fresh_.held(embedding_cache_misses, server_, model, version);
        EXPECT_TRUE(misses) << misses.error();
        std::vector<std::int64_t> ids;
        if (misses) {
            for (const auto& m : *misses) ids.push_back(m.tool_id);
        }
        return ids;
    }

    // Copies the candidate's tool id and content hash, so the stored row matches the text the
    // candidate was read with.
    EmbeddingVector vector_for(const EmbeddingCandidate& candidate, std::vector<float> values) {
        return EmbeddingVector{candidate.tool_id, candidate.content_hash, std::move(values)};
    }

    std::int64_t secret_ = 0, server_ = 0, connection_ = 0, first_ = 0, second_ = 0;
};

// Candidates come in tool order, each with name and description joined by one space and the hash
// of that exact text.
TEST_F(EmbeddingCacheTest, CandidatesCarryTextAndHashInToolOrder) {
    auto candidates = fresh_.held(embedding_candidates, server_);
    ASSERT_TRUE(candidates) << candidates.error();
    ASSERT_EQ(candidates->size(), 2u);
    EXPECT_EQ((*candidates)[0].tool_id, first_);
    EXPECT_EQ((*candidates)[0].embedding_text, "search Search the docs");
    EXPECT_EQ((*candidates)[0].content_hash, platform::crypto::sha256_hex("search Search the docs"));
    EXPECT_EQ((*candidates)[1].embedding_text, "fetch Fetch a page");
}

TEST_F(EmbeddingCacheTest, OnlyAllowedToolsOfEnabledServersAndConnections) {
    struct Case {
        const char* label;
        std::string change;
        std::size_t expected;
    };
    // Each change is made inside savepoint s and undone by ROLLBACK TO and RELEASE after the
    // check, so every case starts from the fixture state. A disallowed tool drops only that tool;
    // a disabled connection or server drops both.
    const std::vector<Case> cases = {
        {"tool not allowed", "UPDATE mcp_tool SET is_allowed=0 WHERE id=" + std::to_string(first_), 1},
        {"connection disabled", "UPDATE mcp_connection SET is_enabled=0 WHERE id=" + std::to_string(connection_), 0},
        {"server disabled", "UPDATE mcp_server SET is_enabled=0 WHERE id=" + std::to_string(server_), 0},
        // Neither the manager's distribution flag nor re-authorisation matter here.
        {"not distributed",
         "UPDATE mcp_connection SET manager_distribution_allowed=0 WHERE id=" + std::to_string(connection_), 2},
        {"needs reauth", "UPDATE mcp_secret SET needs_reauth=1 WHERE id=" + std::to_string(secret_), 2},
    };
    for (const auto& c : cases) {
        run("SAVEPOINT s; " + c.change);
        auto candidates = fresh_.held(embedding_candidates, server_);
        ASSERT_TRUE(candidates) << candidates.error();
        EXPECT_EQ(candidates->size(), c.expected) << c.label;
        run("ROLLBACK TO s; RELEASE s;");
    }
    // An id that matches no server yields an empty list, not an error.
    auto other = fresh_.held(embedding_candidates, server_ + 100);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
}

TEST_F(EmbeddingCacheTest, StoredVectorsStopBeingMissesUntilTheTextChanges) {
    // Before anything is stored, both tools are misses.
    EXPECT_EQ(miss_ids(), (std::vector<std::int64_t>{first_, second_}));
    auto misses = fresh_.held(embedding_cache_misses, server_, kEmbeddingModel, 1);
    ASSERT_TRUE(misses);

    common::time::FakeClock clock(common::time::from_unix_seconds(1'767'225'600));  // 2026-01-01
    const std::vector<EmbeddingVector> first = {vector_for((*misses)[0], {1.0f, -2.5f})};
    ASSERT_TRUE(fresh_.held(store_embedding_vectors, kEmbeddingModel, 1, first, clock));
    EXPECT_EQ(miss_ids(), (std::vector<std::int64_t>{second_}));
    // Another model or text version has nothing cached.
    EXPECT_EQ(miss_ids("other-model", 1), (std::vector<std::int64_t>{first_, second_}));
    EXPECT_EQ(miss_ids(kEmbeddingModel, 2), (std::vector<std::int64_t>{first_, second_}));

    // dim is the float count, 2 here, and vector holds the packed bytes. On a first insert both
    // timestamps are the fake clock's time.
    EXPECT_EQ(text("SELECT dim || '|' || hex(vector) || '|' || created_at || '|' || updated_at "
                   "FROM mcp_tool_embedding_cache"),
              "2|0000803F000020C0|2026-01-01T00:00:00+00:00|2026-01-01T00:00:00+00:00");

    // A new custom description makes the tool a miss again; its new vector replaces the row.
    run("UPDATE mcp_tool SET custom_description='Look things up' WHERE id=" + std::to_string(first_));
    // The stored hash no longer matches the new text, so first_ is a miss again, and its candidate
    // carries the new text.
    misses = fresh_.held(embedding_cache_misses, server_, kEmbeddingModel, 1);
    ASSERT_TRUE(misses);
    ASSERT_EQ(misses->size(), 2u);
    EXPECT_EQ((*misses)[0].embedding_text, "search Look things up");
    clock.advance(std::chrono::seconds(60));
    const std::vector<EmbeddingVector> again = {vector_for((*misses)[0], {0.5f})};
    ASSERT_TRUE(fresh_.held(store_embedding_vectors, kEmbeddingModel, 1, again, clock));
    // Storing for a tool that already has a row replaces it. There is still one row, with dim 1
    // and the new hash; created_at keeps the first store's time and updated_at moves on by the 60
    // seconds.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM mcp_tool_embedding_cache"), 1);
    EXPECT_EQ(text("SELECT dim || '|' || content_hash || '|' || created_at || '|' || updated_at "
                   "FROM mcp_tool_embedding_cache"),
              "1|" + platform::crypto::sha256_hex("search Look things up") +
                  "|2026-01-01T00:00:00+00:00|2026-01-01T00:01:00+00:00");
    EXPECT_EQ(miss_ids(), (std::vector<std::int64_t>{second_}));
}

TEST_F(EmbeddingCacheTest, AnotherModelOrVersionDropsEveryOtherRow) {
    auto misses = fresh_.held(embedding_cache_misses, server_, kEmbeddingModel, 1);
    ASSERT_TRUE(misses);
    const std::vector<EmbeddingVector> both = {vector_for((*misses)[0], {1.0f}), vector_for((*misses)[1], {2.0f})};
    ASSERT_TRUE(fresh_.held(store_embedding_vectors, kEmbeddingModel, 1, both, common::time::system_clock()));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM mcp_tool_embedding_cache"), 2);

    // Storing under another model deletes every row of other models, including second_'s, not only
    // the rows being replaced.
    const std::vector<EmbeddingVector> one = {vector_for((*misses)[0], {3.0f})};
    ASSERT_TRUE(fresh_.held(store_embedding_vectors, "other-model", 1, one, common::time::system_clock()));
    EXPECT_EQ(text("SELECT group_concat(tool_id || ':' || model_id) FROM mcp_tool_embedding_cache"),
              std::to_string(first_) + ":other-model");

    // An empty list still drops what belongs to another version.
    const std::vector<EmbeddingVector> none;
    ASSERT_TRUE(fresh_.held(store_embedding_vectors, "other-model", 2, none, common::time::system_clock()));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM mcp_tool_embedding_cache"), 0);

    // Vectors are stored as given, an empty one with dim 0.
    const std::vector<EmbeddingVector> empty = {vector_for((*misses)[1], {})};
    ASSERT_TRUE(fresh_.held(store_embedding_vectors, kEmbeddingModel, 1, empty, common::time::system_clock()));
    EXPECT_EQ(text("SELECT dim || '|' || length(vector) FROM mcp_tool_embedding_cache"), "0|0");
}

TEST_F(EmbeddingCacheTest, AFailingItemLeavesNothingOfTheCall) {
    auto misses = fresh_.held(embedding_cache_misses, server_, kEmbeddingModel, 1);
    ASSERT_TRUE(misses);
    const std::vector<EmbeddingVector> first = {vector_for((*misses)[0], {1.0f})};
    ASSERT_TRUE(fresh_.held(store_embedding_vectors, kEmbeddingModel, 1, first, common::time::system_clock()));

    // Tool id 999'999 has no tool row. Its insert breaks the foreign key after second_'s insert
    // and the delete of the other model's rows have already run.
    const std::vector<EmbeddingVector> items = {vector_for((*misses)[1], {2.0f}),
                                                EmbeddingVector{999'999, "hash", {3.0f}}};
    auto stored = fresh_.held(store_embedding_vectors, "other-model", 1, items, common::time::system_clock());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "FOREIGN KEY constraint failed");
    // The whole call is rolled back. first_'s row under the embedding model, which a successful
    // store under another model would have dropped, is still there, and second_ has no row.
    EXPECT_EQ(text("SELECT group_concat(tool_id || ':' || model_id) FROM mcp_tool_embedding_cache"),
              std::to_string(first_) + ":" + std::string(kEmbeddingModel));
}

TEST_F(EmbeddingCacheTest, MissesFailOnAFailingQuery) {
    // Dropping the cache table makes the miss query fail, and the SQLite error message is returned
    // unchanged.
    run("DROP TABLE mcp_tool_embedding_cache");
    auto misses = fresh_.held(embedding_cache_misses, server_, kEmbeddingModel, 1);
    ASSERT_FALSE(misses);
    EXPECT_EQ(misses.error(), "no such table: mcp_tool_embedding_cache");
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
