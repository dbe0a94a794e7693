/*
 * Runs the url module's parser against a JSON conformance corpus and a set of hand-picked cases.
 * Each case parses an input, optionally against a parsed base, and compares the result's
 * components with the expected strings. The tests also exercise the editing methods (path
 * segments, query, fragment) and the search-parameter readers. A result carries either a Url or an
 * error string, and the tests read that string through error().
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace url = halvix::platform::url;

namespace {

// Returns a null json when the file cannot be opened, so the test's is_array assertion reports the
// data as missing. Malformed JSON still throws from parse.
nlohmann::json load_corpus() {
    std::ifstream in(HALVIX_TESTS_DIR "/data/url/urltestdata.json", std::ios::binary);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// dump renders the input as a quoted JSON string with control characters escaped, so the trace
// shows invisible bytes. An absent base prints as null.
std::string describe(const nlohmann::json& item) {
    std::string out = "input=" + nlohmann::json(item["input"]).dump();
    out += " base=" + item["base"].dump();
    return out;
}

}  // namespace

// Every case of the public URL conformance corpus: a failure, or each
// component of the URL API and the href.
TEST(UrlCorpus, EveryCaseMatches) {
    const auto corpus = load_corpus();
    ASSERT_TRUE(corpus.is_array()) << "conformance data missing";

    int ran = 0;
    int skipped = 0;
    for (const auto& item : corpus) {
        if (!item.is_object()) continue;  // comments
        const std::string input = item["input"].get<std::string>();
        const bool expect_failure = item.value("failure", false);
        SCOPED_TRACE(describe(item));

        // An empty optional means the input is parsed with no base and must be absolute on its
        // own.
        std::optional<url::Url> base;
        if (!item["base"].is_null()) {
            auto parsed_base = url::parse(item["base"].get<std::string>());
            if (!parsed_base) {
                // A base that does not parse makes the whole construction fail.
                ++ran;
                // This counts as a run case, and it passes only when the corpus marks the case as
                // a failure.
                EXPECT_TRUE(expect_failure) << "base failed: " << parsed_base.error();
                continue;
            }
            base = std::move(*parsed_base);
        }
        // The pointer refers into the optional, which stays alive until the end of the iteration.
        const auto result = url::parse(input, base ? &*base : nullptr);
        // The skip applies only when success was expected. An expected failure that returns the
        // unsupported-domain error still counts as run and passes.
        if (!expect_failure && !result && result.error() == url::kUnsupportedDomainError) {
            ++skipped;  // an international domain name the module declares unsupported
            std::cout << "skipped as unsupported: " << describe(item) << "\n";
            continue;
        }
        ++ran;
        if (expect_failure) {
            EXPECT_FALSE(result.has_value()) << "parsed as " << (result ? result->href() : "");
            continue;
        }
        if (!result) {
            ADD_FAILURE() << "failed: " << result.error();
            continue;
        }
        const url::Url& u = *result;
        EXPECT_EQ(u.href(), item["href"].get<std::string>());
        EXPECT_EQ(u.protocol(), item["protocol"].get<std::string>());
        EXPECT_EQ(u.username(), item["username"].get<std::string>());
        EXPECT_EQ(u.password(), item["password"].get<std::string>());
        EXPECT_EQ(u.host(), item["host"].get<std::string>());
        EXPECT_EQ(u.hostname(), item["hostname"].get<std::string>());
        EXPECT_EQ(u.port(), item["port"].get<std::string>());
        EXPECT_EQ(u.pathname(), item["pathname"].get<std::string>());
        EXPECT_EQ(u.search(), item["search"].get<std::string>());
        EXPECT_EQ(u.hash(), item["hash"].get<std::string>());
        // Origin is compared only when the corpus case gives one.
        if (item.contains("origin")) {
            EXPECT_EQ(u.origin(), item["origin"].get<std::string>());
        }
        // The href parses back to itself.
        const auto again = url::parse(u.href());
        // ASSERT here ends the whole corpus test at the first href that does not parse back.
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->href(), u.href());
    }
    std::cout << "URL corpus: " << ran << " cases ran, " << skipped << " skipped as unsupported\n";
    // These bounds catch a truncated corpus or a growth in skipped cases, each of which could
    // otherwise let the loop pass quietly.
    EXPECT_GT(ran, 850);
    EXPECT_LE(skipped, 2);
}

TEST(Url, ComponentsOfAnHttpsUrl) {
    // The surrounding whitespace is stripped, the default port 443 is dropped, and /a/../b
    // collapses to /b.
    const auto u = url::parse("  https://Example.COM:443/a/../b?x#y\n");
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->href(), "https://example.com/b?x#y");
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    EXPECT_EQ(u->host_record(), "example.com");
    EXPECT_EQ(u->port_number(), std::nullopt);
    EXPECT_EQ(u->path_segments(), std::vector<std::string>{"b"});
    EXPECT_EQ(u->query(), "x");
    EXPECT_EQ(u->fragment(), "y");
    EXPECT_EQ(u->origin(), "https://example.com");
    EXPECT_FALSE(u->has_credentials());
    EXPECT_FALSE(u->has_opaque_path());
}

// Only query() and fragment() tell "?#" apart from no query or fragment; here search() and hash()
// give "" for the empty ones.
TEST(Url, AbsentAndEmptyQueryAndFragmentDiffer) {
    const auto empty = url::parse("https://h/p?#");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");
    EXPECT_EQ(empty->href(), "https://h/p?#");

    const auto absent = url::parse("https://h/p");
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->query(), std::nullopt);
    EXPECT_EQ(absent->fragment(), std::nullopt);
}

TEST(Url, HostForms) {
    struct Case {
        const char* input;
        const char* hostname;
    };
    // 127.1 fills the remaining three bytes from its last part. 0x7f is read as hex and 0177 as
    // octal. 2130706433 = 127·2^24 + 1. In [1:0:0:2::3:0] two zero runs tie, and the first one is
    // compressed. The foo host is opaque, so it keeps its case and its %41.
    const Case cases[] = {
        {"http://127.1/", "127.0.0.1"},
        {"http://0x7f.0.0.1/", "127.0.0.1"},
        {"http://0177.0.0.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://[0:0::1]/", "[::1]"},
        {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]"},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"http://EXAMPLE.org./", "example.org."},
        {"http://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},
        {"foo://Opaque%41Host/", "Opaque%41Host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto u = url::parse(c.input);
        ASSERT_TRUE(u.has_value()) << u.error();
        EXPECT_EQ(u->hostname(), c.hostname);
    }
    // These inputs fail for the following reasons: an octet above 255, five parts, an unclosed
    // bracket, a space, %25 decoding to a forbidden %, an empty special host with a port, a port
    // above 65535, and a non-digit in the port.
    for (const char* bad : {"http://256.0.0.1/", "http://1.2.3.4.5/", "http://[::1/", "http://a b/",
                            "http://a%25b/", "https://:443/", "http://h:65536/", "http://h:8o/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(url::parse(bad).has_value());
    }
}

TEST(Url, ErrorTextNamesTheFailure) {
    const auto u = url::parse("http://h:99999/");
    ASSERT_FALSE(u.has_value());
    EXPECT_NE(u.error().find("port"), std::string::npos);
    EXPECT_FALSE(url::parse("relative/path").has_value());
}

TEST(Url, RelativeResolution) {
    const auto base = url::parse("https://h/a/b/c?q#f");
    ASSERT_TRUE(base.has_value());
    struct Case {
        const char* input;
        const char* href;
    };
    // An empty input keeps the base's query and drops its fragment. Backslashes act as slashes for
    // https. %2e%2E counts as "..".
    const Case cases[] = {
        {"d", "https://h/a/b/d"},
        {"../d", "https://h/a/d"},
        {"/d", "https://h/d"},
        {"?z", "https://h/a/b/c?z"},
        {"#z", "https://h/a/b/c?q#z"},
        {"", "https://h/a/b/c?q"},
        {"//other/x", "https://other/x"},
        {"\\\\other\\x", "https://other/x"},
        {"%2e%2E/d", "https://h/a/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto u = url::parse(c.input, &*base);
        ASSERT_TRUE(u.has_value()) << u.error();
        EXPECT_EQ(u->href(), c.href);
    }
}

TEST(Url, PushPathSegmentPercentEncodes) {
    auto u = url::parse("https://h/t/acme/");
    ASSERT_TRUE(u.has_value());
    // It returns true only while the last segment is empty, so the second call finds nothing to
    // pop.
    EXPECT_TRUE(u->pop_empty_trailing_segment());
    EXPECT_FALSE(u->pop_empty_trailing_segment());
    // Space, ? and # are escaped, and each UTF-8 byte of the character is percent-encoded
    // separately.
    u->push_path_segment("a b?c#\xE3\x81\x82");
    EXPECT_EQ(u->pathname(), "/t/acme/a%20b%3Fc%23%E3%81%82");
    // nullopt removes the query together with its "?".
    u->set_query(std::nullopt);
    u->set_fragment(std::string("frag"));
    EXPECT_EQ(u->href(), "https://h/t/acme/a%20b%3Fc%23%E3%81%82#frag");
}

TEST(Url, OpaquePathsAndNullHosts) {
    // The non-special scheme is lowercased, but it still has a host, and its origin is "null".
    const auto link = url::parse("Halvix-V2://connect?manager=https%3A%2F%2Fm.example");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->scheme(), "halvix-v2");
    EXPECT_EQ(link->hostname(), "connect");
    EXPECT_EQ(link->origin(), "null");

    const auto mail = url::parse("mailto:a@b.example");
    ASSERT_TRUE(mail.has_value());
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_FALSE(mail->has_host());
    // A URL with an opaque path has no segment list, so pop returns false.
    auto copy = *mail;
    EXPECT_FALSE(copy.pop_empty_trailing_segment());

    // A null host with a path that starts with an empty segment keeps "/." so
    // that the href parses back to the same path.
    const auto odd = url::parse("web+demo:/.//not-a-host/");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->href(), "web+demo:/.//not-a-host/");
    EXPECT_EQ(odd->pathname(), "//not-a-host/");
}

TEST(Url, SearchParamsAndPathEdits) {
    // The expected pairs show how search_params reads the query. Percent escapes decode, + becomes
    // a space, and the empty pair between && is dropped. "flag" yields an empty value, and
    // search_param returns the first "o".
    auto u = url::parse("https://m.example/t/acme/x?manager=https%3A%2F%2Fa.example%2Ft%2Facme&o=A+b&&flag&o=2");
    ASSERT_TRUE(u.has_value());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(u->search_params(),
              (Pairs{{"manager", "https://a.example/t/acme"}, {"o", "A b"}, {"flag", ""}, {"o", "2"}}));
    EXPECT_EQ(u->search_param("o"), "A b");
    EXPECT_EQ(u->search_param("missing"), std::nullopt);

    // The segments are replaced wholesale, so "acme" and "x" are gone.
    u->set_path_segments({"t"});
    u->set_query(std::nullopt);
    EXPECT_EQ(u->href(), "https://m.example/t");
    EXPECT_TRUE(url::parse("https://h/").value().search_params().empty());
}

TEST(Url, InputCleaningAndByteHandling) {
    // Tabs and newlines vanish anywhere; bytes that are not UTF-8 become U+FFFD.
    const auto u = url::parse("\x01 ht\ttps://ex\nample.com/a\r/\xFF?\xC3\xA9 ");
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->href(), "https://example.com/a/%EF%BF%BD?%C3%A9");

    // An invalid byte in the host is a plain failure, not the unsupported-domain case.
    const auto bad_host = url::parse("https://ex\xFF.com/");
    ASSERT_FALSE(bad_host.has_value());
    EXPECT_NE(bad_host.error(), url::kUnsupportedDomainError);

    // A label that libidn2 refuses but the URL host rules accept is declared unsupported.
    const auto symbol = url::parse("https://\xE2\x98\x83.example/");
    ASSERT_FALSE(symbol.has_value());
    EXPECT_EQ(symbol.error(), url::kUnsupportedDomainError);

    // Hyphen rules apply only inside libidn2, never to plain ASCII labels.
    const auto hyphens = url::parse("https://-a--b-.B\xC3\xBC" "cher.example/");
    ASSERT_TRUE(hyphens.has_value()) << hyphens.error();
    // The ASCII label keeps its hyphens, while the mixed-case label is lowercased and punycoded.
    EXPECT_EQ(hyphens->hostname(), "-a--b-.xn--bcher-kva.example");
}
