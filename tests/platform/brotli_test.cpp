// Brotli streams decoded with the system's libbrotlidec: streams made here by
// libbrotlienc read back byte for byte, and every broken stream (cut short,
// corrupt, with bytes after its end, of another size than told) gives its
// reason instead of a crash or a read past the stream.
#include "platform/brotli.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace halvix::platform::brotli {
namespace {

std::string encode(const std::string& content, int quality = BROTLI_MAX_QUALITY) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                    reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xff);
    return out;
}

std::string page_text(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) out += "<li class=\"row\">接続先 " + std::to_string(i) + "</li>\n";
    out.resize(size);
    return out;
}

TEST(Brotli, StreamsReadBackByteForByte) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "a"},
        {"a NUL among text", std::string("a\0b", 3)},
        {"page text", page_text(64 * 1024)},
        {"bytes that do not compress", random_bytes(70'000, 1)},
        {"larger than the window", page_text(5 * 1024 * 1024)},
    };
    for (const Case& c : cases) {
        for (const int quality : {0, 5, BROTLI_MAX_QUALITY}) {
            if (c.content.size() > 1024 * 1024 && quality == BROTLI_MAX_QUALITY) continue;  // slow to make
            const auto decoded = decode(encode(c.content, quality), c.content.size());
            ASSERT_TRUE(decoded.has_value()) << c.name << " q" << quality << ": " << decoded.error();
            EXPECT_TRUE(*decoded == c.content) << c.name << " q" << quality;
        }
    }
}

TEST(Brotli, BrokenStreamsGiveTheirReason) {
    const std::string content = page_text(20'000);
    const std::string stream = encode(content);
    struct Case {
        const char* name;
        std::string stream;
        std::size_t size;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no stream at all", "", content.size(), "the brotli stream ends early"},
        {"half of it", stream.substr(0, stream.size() / 2), content.size(), "the brotli stream ends early"},
        {"bytes after its end", stream + "x", content.size(), "the brotli stream goes on after its end"},
        {"another stream after its end", stream + stream, content.size(), "the brotli stream goes on after its end"},
        {"more than told", stream, content.size() - 1, "the brotli stream holds more than 19999 bytes"},
        {"less than told", stream, content.size() + 1, "the brotli stream holds 20000 bytes, not 20001"},
        {"content where none is told", stream, 0, "the brotli stream holds more than 0 bytes"},
        // A first byte naming a reserved window size; bits that must be zero set.
        {"a reserved window size", std::string("\x11\xff\xff\xff", 4), 10,
         "the brotli stream is corrupt (WINDOW_BITS)"},
        {"padding bits set", std::string(6, '\xff'), 10, "the brotli stream is corrupt (PADDING_2)"},
    };
    for (const Case& c : cases) {
        const auto decoded = decode(c.stream, c.size);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
}

// Every stream cut short says so; every stream with a byte changed either
// decodes to something of the told size or says why not. Under the sanitizers
// none of them reads or writes out of bounds.
TEST(Brotli, EveryCutAndEveryChangedByteIsSafe) {
    const std::string content = page_text(3'000) + random_bytes(1'000, 2);
    const std::string stream = encode(content);
    for (std::size_t length = 0; length < stream.size(); ++length) {
        const auto decoded = decode(std::string_view(stream).substr(0, length), content.size());
        ASSERT_FALSE(decoded.has_value()) << length;
        EXPECT_EQ(decoded.error(), "the brotli stream ends early") << length;
    }
    std::mt19937 random(3);
    for (std::size_t at = 0; at < stream.size(); ++at) {
        std::string changed = stream;
        changed[at] = static_cast<char>(changed[at] ^ static_cast<char>(1 + random() % 255));
        const auto decoded = decode(changed, content.size());
        if (decoded) {
            EXPECT_EQ(decoded->size(), content.size()) << at;
        } else {
            EXPECT_TRUE(decoded.error().starts_with("the brotli stream ")) << at << ": " << decoded.error();
        }
    }
}

}  // namespace
}  // namespace halvix::platform::brotli
