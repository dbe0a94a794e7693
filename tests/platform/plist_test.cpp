/*
 * Tests the property list reader on its three forms. XML and binary bytes come from libplist, text
 * input is written by hand, and BinaryBuilder assembles binary files byte by byte to reach shapes
 * libplist will not write. parse turns bytes into a Value tree or an error string, and read_file
 * adds file-type and size checks before parsing. The tests cover kinds and conversions, duplicate
 * keys where the last one wins, refusal of self-reference, runaway expansion and deep nesting, and
 * random mutations that must always end in a value or an error.
 */
#include "platform/plist.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/time.hpp"
#include "support/plist_bytes.hpp"
#include "support/scoped_temp_dir.hpp"

namespace plist = halvix::platform::plist;
namespace fs = std::filesystem;
using halvix::test_support::ScopedTempDir;

namespace {

using Owned = halvix::test::OwnedPlist;

// Both helpers serialize a libplist tree through the shared test helper, so the reader is checked
// against bytes libplist itself writes.
std::string to_xml(plist_t node) { return halvix::test::plist_bytes(node, halvix::test::PlistForm::xml); }
std::string to_bin(plist_t node) { return halvix::test::plist_bytes(node, halvix::test::PlistForm::binary); }

// One dictionary holding every kind of value.
Owned sample() {
    Owned root(plist_new_dict());
    plist_dict_set_item(root.get(), "text", plist_new_string("caf\xC3\xA9 \xE3\x81\x82"));
    plist_dict_set_item(root.get(), "count", plist_new_uint(42));
    // The 64-bit two's-complement pattern of -5. expect_sample requires the reader to give it back
    // as signed -5, with no unsigned value.
    plist_dict_set_item(root.get(), "negative", plist_new_uint(static_cast<std::uint64_t>(-5)));
    plist_dict_set_item(root.get(), "ratio", plist_new_real(1.5));
    plist_dict_set_item(root.get(), "on", plist_new_bool(1));
    // Plist dates count seconds from 2001-01-01 UTC, so this date equals Unix time 978,307,200 +
    // 600,000,000, as expect_sample checks.
    plist_dict_set_item(root.get(), "when", plist_new_date(600'000'000, 0));
    // The three bytes include a zero, so the data must be carried by length and not as a C string.
    plist_dict_set_item(root.get(), "blob", plist_new_data("\x00\x01\xFF", 3));
    plist_t items = plist_new_array();
    plist_array_append_item(items, plist_new_string("a"));
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, "off", plist_new_bool(0));
    plist_array_append_item(items, inner);
    plist_dict_set_item(root.get(), "items", items);
    return root;
}

// Asserts every field that sample() sets. Both the parse test and the read_file test use it, so
// both paths must yield the same tree.
void expect_sample(const plist::Value& value) {
    ASSERT_TRUE(value.is_dictionary());
    ASSERT_NE(value.find_string("text"), nullptr);
    EXPECT_EQ(*value.find_string("text"), "caf\xC3\xA9 \xE3\x81\x82");
    EXPECT_EQ(value.find("count")->as_int64(), 42);
    EXPECT_EQ(value.find("count")->kind(), plist::Kind::integer);
    EXPECT_EQ(value.find("negative")->as_int64(), -5);
    EXPECT_EQ(value.find("negative")->as_uint64(), std::nullopt);
    EXPECT_EQ(value.find("ratio")->as_real(), 1.5);
    // A real is not converted: as_int64 gives nullopt rather than truncating 1.5 to 1.
    EXPECT_EQ(value.find("ratio")->as_int64(), std::nullopt);
    EXPECT_EQ(value.find("on")->as_bool(), true);
    ASSERT_NE(value.find("when")->as_date(), nullptr);
    EXPECT_EQ(value.find("when")->as_date()->time, halvix::common::time::from_unix_seconds(978'307'200 + 600'000'000));
    ASSERT_NE(value.find("blob")->as_data(), nullptr);
    EXPECT_EQ(value.find("blob")->as_data()->bytes, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF}));
    const auto* items = value.find("items")->as_array();
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 2U);
    // Array entries compare as whole Values, so the nested dictionary must hold exactly the one
    // key off, set to false.
    EXPECT_EQ((*items)[0], plist::Value("a"));
    EXPECT_EQ((*items)[1], plist::Value(plist::Dictionary{{"off", plist::Value(false)}}));
    EXPECT_EQ(value.find("missing"), nullptr);
    EXPECT_EQ(value.find_string("count"), nullptr);  // present, but not a string
}

// A binary property list assembled object by object (references and offsets
// two bytes wide), for shapes libplist itself would never write.
class BinaryBuilder {
public:
    // Objects are numbered in the order they are added. The returned index is what other objects
    // use as a reference, and index 0 is the default root.
    std::size_t add(std::string object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }
    // The marker's low four bits carry the length, so these helpers only build short objects. For
    // example, "key" becomes 0x50 | 3 = 0x53 followed by its three characters.
    static std::string ascii(std::string_view text) {
        return std::string(1, static_cast<char>(0x50 | text.size())) + std::string(text);
    }
    // Each UTF-16 unit is written as two bytes, high byte first, after a marker that carries the
    // unit count.
    static std::string utf16(const std::vector<std::uint16_t>& units) {
        std::string out(1, static_cast<char>(0x60 | units.size()));
        for (auto u : units) {
            out.push_back(static_cast<char>(u >> 8));
            out.push_back(static_cast<char>(u & 0xFF));
        }
        return out;
    }
    // Marker 0x10 followed by one value byte.
    static std::string small_int(std::uint8_t v) { return std::string{'\x10', static_cast<char>(v)}; }
    // An array is its marker with the element count, then one two-byte reference per element,
    // matching the reference size written in the trailer.
    static std::string array(const std::vector<std::size_t>& refs) {
        return std::string(1, static_cast<char>(0xA0 | refs.size())) + refs_of(refs);
    }
    // All key references come first and then all value references. The count taken from keys is
    // only right when both vectors are the same length.
    static std::string dict(const std::vector<std::size_t>& keys, const std::vector<std::size_t>& values) {
        return std::string(1, static_cast<char>(0xD0 | keys.size())) + refs_of(keys) + refs_of(values);
    }

    // Writes the header, then each object in order while recording its offset, then four-byte
    // offset entries, then a 32-byte trailer. For one two-byte object, the object sits at 8, the
    // table at 10, and the file ends at 46.
    [[nodiscard]] std::string build(std::size_t root = 0) const {
        std::string out = "bplist00";
        std::vector<std::size_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        const std::size_t table = out.size();
        for (auto offset : offsets) append_be(out, offset, 4);
        // Six unused bytes open the trailer, so the offset-size byte sits 32 - 6 = 26 bytes from
        // the end, which is where the bad-trailer case writes.
        out.append(6, '\0');
        out.push_back(4);  // offset size
        out.push_back(2);  // reference size
        // Object count, root index and offset-table position follow, eight bytes each, most
        // significant byte first.
        append_be(out, objects_.size(), 8);
        append_be(out, root, 8);
        append_be(out, table, 8);
        return out;
    }

private:
    // Writes the lowest width bytes of v, most significant first. For width 2, 5 becomes 0x00
    // 0x05.
    static void append_be(std::string& out, std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    static std::string refs_of(const std::vector<std::size_t>& refs) {
        std::string out;
        for (auto r : refs) append_be(out, r, 2);
        return out;
    }

    std::vector<std::string> objects_;
};

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace

TEST(PlistTest, ReadsXmlAndBinaryWrittenByLibplist) {
    const auto root = sample();
    // Both forms go through the same checks. The trace shows the first eight bytes, which tell XML
    // apart from the bplist header.
    for (const auto& bytes : {to_xml(root.get()), to_bin(root.get())}) {
        SCOPED_TRACE(bytes.substr(0, 8));
        const auto value = plist::parse(bytes);
        ASSERT_TRUE(value) << value.error();
        expect_sample(*value);
    }
    // detect_format looks only at the bytes, yet the two encodings of one tree must still be told
    // apart.
    EXPECT_EQ(plist::detect_format(to_xml(root.get())), plist::Format::xml);
    EXPECT_EQ(plist::detect_format(to_bin(root.get())), plist::Format::binary);
}

TEST(PlistTest, XmlDetailsIntegersDatesAndByteOrderMark) {
    // The input opens with a UTF-8 byte order mark, which must be skipped before the XML
    // declaration.
    const auto value = plist::parse(
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
        "<key>big</key><integer>18446744073709551615</integer>"
        "<key>max</key><integer>9223372036854775807</integer>"
        "<key>min</key><integer>-9223372036854775808</integer>"
        "<key>when</key><date>2020-01-02T03:04:05Z</date>"
        "<key>dup</key><string>first</string><key>dup</key><string>second</string>"
        "</dict></plist>");
    ASSERT_TRUE(value) << value.error();
    // 18446744073709551615 is 2^64 - 1, which fits only as unsigned, so as_int64 must give
    // nullopt. The int64 extremes below must read exactly.
    EXPECT_EQ(value->find("big")->as_uint64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(value->find("big")->as_int64(), std::nullopt);
    EXPECT_EQ(value->find("max")->as_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(value->find("min")->as_int64(), std::numeric_limits<std::int64_t>::min());
    // 1,577,836,800 for the start of 2020, plus 86,400 for one day, plus 10,800 + 245 for
    // 03:04:05, gives 1,577,934,245.
    EXPECT_EQ(value->find("when")->as_date()->time, halvix::common::time::from_unix_seconds(1'577'934'245));
    // With a repeated key, the later value wins.
    EXPECT_EQ(*value->find_string("dup"), "second");
}

TEST(PlistTest, TextForm) {
    using plist::Array;
    using plist::Data;
    using plist::Dictionary;
    using plist::Value;
    struct Case {
        std::string input;
        Value expected;
    };
    // Text form keeps bare words and numbers as strings, so 1 reads as "1". The cases also show
    // trailing commas, both comment styles, hex data with spaces and mixed case, single-quoted
    // strings, octal escapes (\101 reads as A), and a surrogate pair joined into one four-byte
    // UTF-8 sequence.
    const std::vector<Case> cases = {
        {"{ managerUrl = \"https://m.example/t/acme\"; organizationCode = acme; }",
         Dictionary{{"managerUrl", "https://m.example/t/acme"}, {"organizationCode", "acme"}}},
        {"// comment\n{ /* block */ a = ( 1, two, \"3\", ); b = <0aFf 01>; c = {}; d = (); }",
         Dictionary{{"a", Array{"1", "two", "3"}},
                    {"b", Data{{0x0A, 0xFF, 0x01}}},
                    {"c", Dictionary{}},
                    {"d", Array{}}}},
        {"{ \"k\" = \"tab\\tnl\\n quote\\\" oct\\101 uni\\U00e9 pair\\Ud83d\\Ude00 single' \"; 's' = 'x\"y'; }",
         Dictionary{{"k", "tab\tnl\n quote\" octA uni\xC3\xA9 pair\xF0\x9F\x98\x80 single' "}, {"s", "x\"y"}}},
        {"  plain-text_$/:.  ", Value("plain-text_$/:.")},
        {"(a, b)", Array{"a", "b"}},
        // A strings file: pairs without the surrounding braces.
        {"\"a\" = \"1\";\nb = (x);\nalone;\n", Dictionary{{"a", "1"}, {"b", Array{"x"}}, {"alone", "alone"}}},
        {"{ a = 1; a = 2; }", Dictionary{{"a", "2"}}},
    };
    // Every case must also be detected as text, including a bare word, a list and a strings file
    // without braces.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(plist::detect_format(c.input), plist::Format::text);
        const auto value = plist::parse(c.input);
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(*value, c.expected);
    }
}

TEST(PlistTest, MalformedInputGivesErrors) {
    // Each input must fail with a non-empty message. The cases cover blank input, missing
    // separators or closers, non-string keys, bad or odd-length hex, trailing text, an invalid
    // UTF-8 byte, broken XML and broken binary headers. The explicit length 60 keeps the NUL
    // inside the key, where the string literal alone would stop.
    const std::vector<std::string> inputs = {
        "",
        "   \n",
        "{ a = b; ",
        "{ a = b }",
        "{ a b; }",
        "{ (x) = y; }",
        "( a b )",
        "\"unterminated",
        "<0g>",
        "<abc>",
        "/* open comment",
        "{ a = b; } trailing",
        "@",
        "{ a = \"\xFF\"; }",
        "<?xml version=\"1.0\"?><plist><string>unterminated</plist>",
        std::string("<plist><dict><key>a\0b</key><string>x</string></dict></plist>", 60),
        "bplist00",
        "bplist00garbage-garbage-garbage-garbage-garbage-garbage",
        "bplist15" + std::string(40, '\0'),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const auto value = plist::parse(input);
        ASSERT_FALSE(value);
        EXPECT_FALSE(value.error().empty());
    }
    const auto text_error = plist::parse("{\n a = b;\n c d;\n}");
    ASSERT_FALSE(text_error);
    EXPECT_NE(text_error.error().find("line 3"), std::string::npos) << text_error.error();
}

TEST(PlistTest, BinaryShapesThatLibplistMishandlesAreRefused) {
    using B = BinaryBuilder;
    {  // The builder's sanity: a plain dictionary reads.
        // Object 0 is the root dictionary, and objects 1 and 2 are its key and value, so its
        // references point forward.
        B b;
        b.add(B::dict({1}, {2}));
        b.add(B::ascii("key"));
        b.add(B::utf16({0x0076, 0x0000, 0x0077}));  // U+0000 inside a value is kept
        const auto value = plist::parse(b.build());
        ASSERT_TRUE(value) << value.error();
        // A U+0000 inside a value is kept as a byte, giving the three bytes v, NUL, w.
        EXPECT_EQ(*value->find_string("key"), std::string("v\0w", 3));
    }
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases;
    {
        B b;
        // Object 0 lists itself as its only element.
        b.add(B::array({0}));
        cases.push_back({"array holding itself", b.build(), "refers to itself"});
    }
    {
        B b;  // 40 levels of [next, next]: 2^40 values once expanded.
        // Each array i points twice to i + 1, and the last object is one integer. A reader that
        // copied shared objects would build 2^40 leaves from only 41 objects.
        for (std::size_t i = 0; i < 40; ++i) b.add(B::array({i + 1, i + 1}));
        b.add(B::small_int(1));
        cases.push_back({"shared objects expanding to a huge tree", b.build(), "too many values"});
    }
    {
        B b;
        // kMaxDepth + 10 arrays each wrap the next and end in an empty one, so every reference is
        // distinct and only the depth is wrong.
        for (std::size_t i = 0; i < plist::kMaxDepth + 10; ++i) b.add(B::array({i + 1}));
        b.add(B::array({}));
        cases.push_back({"deep nesting", b.build(), "nested too deeply"});
    }
    {
        B b;
        // The key reference points at an integer rather than a string.
        b.add(B::dict({1}, {2}));
        b.add(B::small_int(7));
        b.add(B::ascii("v"));
        cases.push_back({"integer key", b.build(), "key that is not a string"});
    }
    {
        B b;
        b.add(B::dict({1}, {2}));
        // Unlike a value, a key containing U+0000 must be refused.
        b.add(B::utf16({0x006B, 0x0000}));
        b.add(B::ascii("v"));
        cases.push_back({"key holding U+0000", b.build(), "U+0000"});
    }
    {
        B b;
        // Reference 5 points past the only object in the file.
        b.add(B::array({5}));
        cases.push_back({"missing object", b.build(), "missing object"});
    }
    {
        B b;
        b.add(B::ascii("x"));
        // The file is valid until its offset-size byte is set to 9, a width the trailer check must
        // refuse.
        std::string bytes = b.build();
        bytes[bytes.size() - 26] = 9;  // offset size
        cases.push_back({"bad trailer", bytes, "trailer"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = plist::parse(c.bytes);
        ASSERT_FALSE(value);
        // Each error must contain its case's phrase, so each case proves which check refused the
        // input, not merely that it failed.
        EXPECT_NE(value.error().find(c.error), std::string::npos) << value.error();
    }
}

TEST(PlistTest, DeepNestingIsRefusedInEveryForm) {
    // Five levels past the limit, built both as XML arrays and as text parentheses.
    const std::size_t depth = plist::kMaxDepth + 5;
    std::string xml = "<plist>";
    for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
    for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
    xml += "</plist>";
    EXPECT_FALSE(plist::parse(xml));
    EXPECT_FALSE(plist::parse(std::string(depth, '(') + std::string(depth, ')')));
    // 100,000 opening parentheses with none closed must also end in an error.
    EXPECT_FALSE(plist::parse(std::string(100'000, '(')));

    // Nesting within the limit reads.
    std::string ok(plist::kMaxDepth, '(');
    // Exactly kMaxDepth nested text arrays is still accepted.
    ok += std::string(plist::kMaxDepth, ')');
    EXPECT_TRUE(plist::parse(ok));
}

TEST(PlistTest, VeryDeepXmlIsRefusedBeforeTheTreeIsBuilt) {
    // About 175,000 nested arrays in 2.6 MB, under the read limit: building and freeing
    // such a tree would recurse once per level.
    constexpr std::size_t kLevels = 175'000;
    // Each level costs 15 bytes (7 for the opening tag, 8 for the closing one), so 175,000 levels
    // add 2,625,000 bytes to the header.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
    for (std::size_t i = 0; i < kLevels; ++i) xml += "<array>";
    for (std::size_t i = 0; i < kLevels; ++i) xml += "</array>";
    xml += "</plist>\n";
    // Staying under the size cap makes sure the refusal comes from the depth check.
    ASSERT_LT(xml.size(), plist::kDefaultMaxFileBytes);
    ScopedTempDir dir;
    const fs::path file = dir / "deep.plist";
    std::ofstream(file, std::ios::binary) << xml;
    const auto value = plist::read_file(file);
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().find("property list is nested too deeply"), std::string::npos) << value.error();

    // Comments and self-closed elements do not count as levels; the deepest nesting the
    // tree accepts still reads.
    std::string ok = "<plist version=\"1.0\"><!-- <array> <array> --><array><array/><dict/><string>x</string>";
    // The tags inside the comment and the self-closed array and dict add no level. The outer array
    // plus kMaxDepth more are opened, and kMaxDepth + 1 closing tags balance them.
    for (std::size_t i = 0; i < plist::kMaxDepth; ++i) ok += "<array>";
    for (std::size_t i = 0; i < plist::kMaxDepth + 1; ++i) ok += "</array>";
    ok += "</plist>";
    EXPECT_TRUE(plist::parse(ok)) << plist::parse(ok).error();
}

TEST(PlistTest, MutatedInputNeverCrashes) {
    const auto root = sample();
    const std::vector<std::string> seeds = {
        to_bin(root.get()),
        to_xml(root.get()),
        "// c\n{ a = b; \"q\\n\\U00e9\\101\" = ( 1, <0aff>, { x = \"y\"; }, ); c = 'd'; }",
    };
    // A fixed seed makes every run try the same 3000 inputs, so any crash can be reproduced.
    std::mt19937 rng(20240611);
    std::size_t parsed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string bytes = seeds[static_cast<std::size_t>(i) % seeds.size()];
        // Between one and four edits, each one of four kinds: overwrite a byte, flip one bit,
        // erase one to three bytes, or cut the input just after position at.
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Stops once erasures empty the input, since at is taken modulo its size.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const std::size_t at = rng() % bytes.size();
            switch (rng() % 4) {
                case 0: bytes[at] = static_cast<char>(rng()); break;
                case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
                case 2: bytes.erase(at, 1 + rng() % 3); break;
                // Keeps bytes 0 through at, so this edit never empties the input.
                default: bytes.resize(at + 1); break;
            }
        }
        if (plist::parse(bytes)) ++parsed;
    }
    EXPECT_GT(parsed, 0U);  // some mutations still read; none may crash
}

TEST(PlistTest, ReadFile) {
    ScopedTempDir dir;
    const auto root = sample();
    write_file(dir / "xml.plist", to_xml(root.get()));
    write_file(dir / "bin.plist", to_bin(root.get()));
    for (const char* name : {"xml.plist", "bin.plist"}) {
        const auto value = plist::read_file(dir / name);
        ASSERT_TRUE(value) << value.error();
        expect_sample(*value);
    }

    const auto missing = plist::read_file(dir / "missing.plist");
    ASSERT_FALSE(missing);
    // A missing file's error carries its path.
    EXPECT_NE(missing.error().find("missing.plist"), std::string::npos);

    // A folder is refused by its type.
    const auto folder = plist::read_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("not a regular file"), std::string::npos);

    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes
    // here, so the call must still return with a type error.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto fifo = plist::read_file(dir / "fifo");  // must not wait for a writer
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos);

    // The second argument caps the file size in bytes. The XML sample is larger than 100 bytes,
    // and the message must state the cap.
    const auto capped = plist::read_file(dir / "xml.plist", 100);
    ASSERT_FALSE(capped);
    EXPECT_NE(capped.error().find("larger than 100 bytes"), std::string::npos);

    write_file(dir / "bad.plist", "<plist><dict>");
    const auto bad = plist::read_file(dir / "bad.plist");
    ASSERT_FALSE(bad);
    // Parse errors from a file also carry the file's name.
    EXPECT_NE(bad.error().find("bad.plist"), std::string::npos);
}
