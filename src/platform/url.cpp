// URL parsing by the WHATWG URL Standard: the basic URL parser state machine,
// host parsing (domains, IPv4, IPv6, opaque hosts), percent-encoding and the
// serialisations of the URL API.
//
// International domain names go through libidn2 (UTS #46 non-transitional
// mapping followed by IDNA2008 checks). libidn2 is stricter than the URL host
// rules for some code points (symbols such as U+2603, context-rule code
// points), hyphen placement and label length in non-ASCII labels; such hosts
// fail with kUnsupportedDomainError rather than being mapped differently.
// ASCII labels without "xn--" never reach libidn2: they are only lower-cased.
//
// The state machine works on the bytes of valid UTF-8 text. Every decision of
// the standard's algorithm is taken on ASCII code points, and percent-encoding
// a non-ASCII code point encodes each of its UTF-8 bytes, so walking bytes
// gives the same result as walking code points.
#include "platform/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/encoding.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/shared_library.hpp"

namespace halvix::platform::url {

namespace {

using common::encoding::percent_decode;
// Well-formed UTF-8 stays as it is; every ill-formed sequence becomes U+FFFD.
using common::utf8::to_valid;

// The percent-encode sets the parser chooses between: one for opaque hosts and opaque paths, and
// one each for fragments, queries of non-special and of special URLs, path segments, userinfo and
// URL components.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// Whether byte `c` must be percent-encoded under `set`. Every byte outside 0x20..0x7E is in every
// set: C0 controls, DEL and each byte of a non-ASCII code point. Printable ASCII is in a set only
// when that set lists it. Each list repeats the one before it and adds more: SpecialQuery adds "'"
// to Query, Userinfo extends Path, Component adds "$%&+," to Userinfo. The final return is reached
// only for a value that is none of the enumerators.
bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    auto one_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return one_of(" \"<>`");
        case EncodeSet::Query:
            return one_of(" \"#<>");
        case EncodeSet::SpecialQuery:
            return one_of(" \"#<>'");
        case EncodeSet::Path:
            return one_of(" \"#<>?^`{}");
        case EncodeSet::Userinfo:
            return one_of(" \"#<>?^`{}/:;=@[\\]|");
        case EncodeSet::Component:
            return one_of(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    }
    return true;
}

// Writes `c` as it is, or as "%" and two upper-case hex digits. Example: 0xC3 gives c >> 4 = 12
// ('C') and c & 0x0F = 3, so "%C3".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_encode_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    } else {
        out += static_cast<char>(c);
    }
}

// Encodes byte by byte, so the output is never shorter than the input; the reserve is only that
// lower bound.
std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        append_encoded(out, static_cast<unsigned char>(ch), set);
    }
    return out;
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Precondition: `c` is an ASCII hex digit. Any other byte falls through to the last line and gives
// a meaningless value.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Only A-Z change; bytes of non-ASCII code points pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_lower(c);
    return out;
}

// ASCII-only case-insensitive comparison, used for "%2e" dot segments and the "xn--" prefix.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    }
    return true;
}

// The default ports of the special schemes. "file" is special but has none, so its explicit port
// is never dropped by the Port state's comparison.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Bytes that no host may hold. Opaque hosts are checked against exactly this set, so '%' stays
// allowed there.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// The domain set adds every C0 control, '%' and DEL. It is checked on the ASCII result of
// domain_to_ascii, after percent-decoding and mapping.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Two code points: an ASCII letter and ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
    // "C|" counts as well as "C:". The Path state rewrites the '|' to ':' when this is the first
    // segment of a file URL.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// True for "c:" alone or "c:" followed by '/', '\\', '?' or '#'. Example: "c:/x" is true, "c:x" is
// false.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "." or "%2e" in either case, so "%2E" also counts as a single dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---- IPv4 -----------------------------------------------------------------

// Numbers above this are all equally out of range; saturating keeps the
// arithmetic bounded for long inputs.
constexpr std::uint64_t kIpv4Saturate = std::uint64_t{1} << 40;

// One dotted part of an IPv4 host. "0x" or "0X" selects hex and a longer part with a leading "0"
// selects octal; a lone "0" stays decimal. A prefix with nothing after it is 0, so "0x" gives 0.
// Examples: "010" is 8, "0x1F" is 31, and "09" fails because 9 is not an octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Saturating at 2^40 after each digit keeps value * radix below 2^44, so the 64-bit
        // arithmetic cannot wrap on long inputs. Any saturated value is later rejected as out of
        // range.
        value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), kIpv4Saturate);
    }
    return value;
}

// Always yields at least one part, and empty parts are kept. Example: "a..b" gives "a", "", "b";
// "a." gives "a", ""; "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Looks only at the last label, after dropping one trailing empty label. Example: "1.2.3.4." is
// judged on "4". For ".", the one remaining label is empty, so the result is false. An all-digit
// label counts even when parse_ipv4_number would reject it. Example: "foo.09" ends in a number, so
// parse_host sends it to parse_ipv4, which then fails.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected("invalid URL: IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::unexpected("invalid URL: IPv4 address with a non-numeric part");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected("invalid URL: IPv4 address part out of range");
    }
    // 5 - size bytes remain for the last part: 4 parts give 2^8, 1 part gives 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected("invalid URL: IPv4 address out of range");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(ipv4);
}

// Most significant byte first, each byte in decimal.
std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
    return out;
}

// ---- IPv6 -----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Parses the text between the brackets into eight 16-bit pieces. `compress` records the piece
// index where a "::" stood. A ':' seen at the start of a piece is the second colon of "::",
// because the colon after each piece is consumed at its end. After the loop, the pieces read after
// the "::" are moved to the end of the address.
std::expected<Ipv6, std::string> parse_ipv6(std::string_view input) {
    const auto fail = [](const char* why) { return std::unexpected(std::string("invalid URL: IPv6 address ") + why); };
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    // A leading "::" is handled here, because the loop below would reject the lone first colon.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail("starts with a single colon");
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return fail("has too many pieces");
        if (at(p) == ':') {
            if (compress) return fail("has more than one compression");
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read per piece. A fifth one is then neither ':' nor '.', so
        // the input fails as an invalid code point.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A '.' after the digits means they began an embedded IPv4 address. The pointer goes back
        // over them so they are read again as decimal. The address needs two pieces, so it may
        // start no later than piece 6.
        if (at(p) == '.') {
            if (length == 0) return fail("has an invalid embedded IPv4 address");
            p -= length;
            if (piece > 6) return fail("has an embedded IPv4 address in the wrong place");
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail("has an invalid embedded IPv4 address");
                    }
                }
                if (!is_ascii_digit(at(p))) return fail("has an invalid embedded IPv4 address");
                while (is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail("has an invalid embedded IPv4 address");
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return fail("has an embedded IPv4 part out of range");
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail("has too few embedded IPv4 parts");
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A colon that ends the input fails, but a second colon after it is left for the next
            // round as a compression.
            if (at(p) == -1) return fail("ends with a colon");
        } else if (at(p) != -1) {
            return fail("has an invalid code point");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces after the compression to the end, last first. Example: "1::2" leaves piece
    // 3 and compress 2, so swaps is 1 and address[2] and address[7] trade places, giving
    // 1:0:0:0:0:0:0:2. A "::" with nothing after it gives swaps 0, and the zero pieces stay where
    // they are.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("has too few pieces");
    }
    return address;
}

// Pieces are written in lower-case hex without leading zeros. `best` starts at 1, so a single zero
// piece is never compressed. The strict > keeps the first of two equally long runs. Example:
// [1,0,0,2,0,0,0,3] compresses at 4, giving "1:0:0:2::3". All zeros give "::".
std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        // At piece 0 the compression writes both colons. Elsewhere the previous piece already
        // wrote one, so a trailing run gives "1::".
        if (compress == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = address[i];
        // do/while, so a zero piece still writes "0".
        do {
            hex.insert(hex.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

// ---- Hosts ----------------------------------------------------------------

bool starts_with_xn(std::string_view label) { return label.size() >= 4 && iequals(label.substr(0, 4), "xn--"); }

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One label that holds non-ASCII code points or starts with "xn--", through
// libidn2. The label may still hold full stops after mapping (U+3002 and the
// like); libidn2 splits those itself.
// libidn2 is loaded when the first such label comes, not at start-up.
struct Idn2 {
    // Function pointers bound from the loaded library; both are set when load_idn2 succeeds.
    decltype(&::idn2_to_ascii_8z) to_ascii_8z = nullptr;
    decltype(&::idn2_free) free = nullptr;
};

// Opens the library under either of its two names and binds both functions. An error reported by
// either bind fails the whole load with that text.
std::expected<Idn2, std::string> load_idn2() {
    auto library = shared_library::SharedLibrary::open({"libidn2.so.0", "libidn2.so"});
    HALVIX_TRY(library);
    Idn2 api;
    std::string error;
    library->bind(api.to_ascii_8z, "idn2_to_ascii_8z", error);
    library->bind(api.free, "idn2_free", error);
    if (!error.empty()) return std::unexpected(std::move(error));
    return api;
}

// The shared outcome of load_idn2. idn2() hands it to each non-ASCII or "xn--" label, and a failed
// load makes such a label fail as an invalid URL carrying the load error.
shared_library::Loaded<Idn2> g_idn2(load_idn2);

const std::expected<Idn2, std::string>& idn2() { return g_idn2.load(); }

// Converts one label with non-transitional mapping. On success the library's buffer is copied into
// a std::string before it is released with the library's own free.
std::expected<std::string, std::string> idn_label_to_ascii(const std::string& label) {
    const auto& api = idn2();
    if (!api) return std::unexpected("invalid URL: " + api.error());
    char* out = nullptr;
    const int rc = api->to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc == IDN2_OK) {
        std::string result = out;
        api->free(out);
        return result;
    }
    switch (rc) {
        // Rules of IDNA2008 and of DNS that the URL host rules do not apply:
        // the host may be valid, but this build cannot map it.
        case IDN2_DISALLOWED:
        case IDN2_CONTEXTO:
        case IDN2_CONTEXTO_NO_RULE:
        case IDN2_UNASSIGNED:
        case IDN2_2HYPHEN:
        case IDN2_HYPHEN_STARTEND:
        case IDN2_TOO_BIG_LABEL:
        case IDN2_TOO_BIG_DOMAIN:
            return std::unexpected(std::string(kUnsupportedDomainError));
        default:
            return std::unexpected("invalid URL: invalid international domain name");
    }
}

// Domain to ASCII with the standard's non-strict options. Labels of plain
// ASCII (no "xn--") are only lower-cased, which is all UTS #46 does to them
// when hyphen and STD3 checks are off; the others go through libidn2.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    std::string result;
    bool first = true;
    // Labels are joined back with '.', empty ones included. Examples: "a..b" keeps both dots and a
    // trailing dot is kept. Plain ASCII labels are only lower-cased.
    for (auto label : split_dots(domain)) {
        if (!first) result += '.';
        first = false;
        if (is_ascii(label) && !starts_with_xn(label)) {
            result += ascii_lower(label);
            continue;
        }
        // The UTF-8 bytes of U+FFFD. to_valid put them in place of ill-formed input.
        if (label.find("\xEF\xBF\xBD") != std::string_view::npos) {
            // U+FFFD stands for bytes that were not UTF-8: never a valid host.
            return std::unexpected("invalid URL: invalid international domain name");
        }
        auto converted = idn_label_to_ascii(std::string(label));
        if (!converted) return converted;
        result += *converted;
    }
    // Example: an empty host string gives one empty label and so an empty result.
    if (result.empty()) return std::unexpected("invalid URL: empty host");
    // Checked on the converted text, so a percent-decoded "%2F" that became '/' is refused here.
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected("invalid URL: forbidden code point in host");
        }
    }
    return result;
}

// Opaque hosts are neither percent-decoded nor lower-cased. Forbidden code points fail the host;
// the rest is kept, with controls, DEL and non-ASCII bytes percent-encoded.
std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected("invalid URL: forbidden code point in host");
        }
    }
    return encode(input, EncodeSet::C0Control);
}

// Returns the serialised host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
    // A bracketed host is always IPv6, for opaque and domain hosts alike, and its serialisation is
    // bracketed again.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return std::unexpected("invalid URL: unclosed IPv6 address");
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        HALVIX_TRY(address);
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (is_opaque) return parse_opaque_host(input);
    // Percent-decoding can produce bytes that are not UTF-8, so they are made valid before
    // mapping.
    const std::string domain = to_valid(percent_decode(input));
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return ascii_domain;
    if (ends_in_a_number(*ascii_domain)) {
        auto address = parse_ipv4(*ascii_domain);
        HALVIX_TRY(address);
        return serialize_ipv4(*address);
    }
    return ascii_domain;
}

// Removes spaces only, not other whitespace.
void strip_trailing_spaces(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

// ---- The basic URL parser ---------------------------------------------------

class Parser {
public:
    // `base` may be null. It is read throughout run(), so it must outlive that call.
    Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

    std::expected<Url, std::string> run();

private:
    // The states of the basic URL parser; run() starts in SchemeStart.
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
        SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
        PathStart, Path, OpaquePath, Query, Fragment,
    };

    // What at() returns for any position outside the input, including -1.
    static constexpr int kEof = -1;

    // Yields the byte as 0..255, so no byte can be confused with kEof.
    [[nodiscard]] int at(std::ptrdiff_t i) const {
        return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                                                       : kEof;
    }
    // The text after the current byte; empty when the pointer is at or past the end.
    [[nodiscard]] std::string_view remaining() const {
        const auto from = static_cast<std::size_t>(pointer_ + 1);
        return from <= input_.size() ? std::string_view(input_).substr(from) : std::string_view();
    }
    // The text from the current byte on, which the drive-letter checks need.
    [[nodiscard]] std::string_view from_pointer() const {
        const auto from = static_cast<std::size_t>(pointer_);
        return from <= input_.size() ? std::string_view(input_).substr(from) : std::string_view();
    }
    // Follows url_.scheme_, which is set part way through parsing, so an answer can change between
    // states.
    [[nodiscard]] bool special() const { return is_special_scheme(url_.scheme_); }

    // A file URL whose only segment is a normalised drive letter keeps it, so ".." cannot climb
    // above "C:". An empty path is left as it is.
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    // The buffer parsed as the URL's host; the buffer is emptied.
    std::expected<void, std::string> take_host() {
        // Non-special schemes get an opaque host.
        auto host = parse_host(buffer_, !special());
        HALVIX_TRY(host);
        url_.host_ = std::move(*host);
        buffer_.clear();
        return {};
    }

    // Precondition: base_ is non-null. The Relative and RelativeSlash states that call this are
    // reached only with a base.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    std::string input_;
    const Url* base_;
    Url url_;
    // Signed, because a restart or a reconsume at the first byte sets it to -1 until the loop's
    // increment.
    std::ptrdiff_t pointer_ = 0;
    // Collects, in turn, the scheme, the authority, the host, the port, the current path segment
    // and the query.
    std::string buffer_;
};

// Each round reads the byte at pointer_, lets the current state act, then stops at the end of
// input or advances by one. Because the end is itself read as kEof, each state that needs it sees
// the end once. A reconsume steps back so that the increment lands on the same byte again.
std::expected<Url, std::string> Parser::run() {
    State state = State::SchemeStart;
    // `at_sign_seen` marks an '@' already met in the authority. `inside_brackets` keeps the colons
    // of an IPv6 host from starting a port. `password_token_seen` marks the first ':' of the
    // userinfo.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // Moves to `next`, which reads the current code point again.
    const auto reconsume = [&](State next) {
        state = next;
        --pointer_;
    };
    // An empty but present query: "?" alone keeps "?" in href while search() gives "".
    // start_fragment below works the same way for fragments.
    const auto start_query = [&] {
        url_.query_ = std::string();
        state = State::Query;
    };
    const auto start_fragment = [&] {
        url_.fragment_ = std::string();
        state = State::Fragment;
    };

    pointer_ = 0;
    while (true) {
        const int c = at(pointer_);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer_ += to_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    reconsume(State::NoScheme);
                }
                break;

            case State::Scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer_ += to_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url_.scheme_ = buffer_;
                    buffer_.clear();
                    // A special scheme with a same-scheme base may be relative. Example:
                    // "http:foo" against an http base.
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        // Any other scheme without "/" takes an opaque path held in one segment.
                        // Example: "mailto:x".
                        url_.opaque_path_ = true;
                        url_.path_.assign(1, std::string());
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme after all. The buffer is dropped, and -1 makes the next round
                    // start again from byte 0 in NoScheme.
                    buffer_.clear();
                    state = State::NoScheme;
                    pointer_ = -1;
                }
                break;

            case State::NoScheme:
                // An opaque-path base can serve only input that is a fragment alone.
                if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
                    return std::unexpected("invalid URL: no scheme and no usable base URL");
                }
                if (base_->opaque_path_ && c == '#') {
                    url_.scheme_ = base_->scheme_;
                    url_.path_ = base_->path_;
                    url_.opaque_path_ = true;
                    url_.query_ = base_->query_;
                    start_fragment();
                } else if (base_->scheme_ != "file") {
                    reconsume(State::Relative);
                } else {
                    reconsume(State::File);
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining().starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    reconsume(State::Relative);
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    reconsume(State::Path);
                }
                break;

            case State::Relative:
                url_.scheme_ = base_->scheme_;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        start_query();
                    } else if (c == '#') {
                        start_fragment();
                    } else if (c != kEof) {
                        url_.query_.reset();
                        shorten_path();
                        reconsume(State::Path);
                    }
                }
                break;

            case State::RelativeSlash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_authority_from_base();
                    reconsume(State::Path);
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining().starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    reconsume(State::SpecialAuthorityIgnoreSlashes);
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    reconsume(State::Authority);
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer_.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer_) {
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password_ : url_.username_,
                                       static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                    }
                    buffer_.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer_.empty()) {
                        return std::unexpected("invalid URL: credentials without a host");
                    }
                    // Steps back over the buffered bytes and the delimiter, so that Host reads
                    // them all again. Example: "h:1" before '/' moves back 4 bytes, and the
                    // increment lands on 'h'.
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state = State::Host;
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Both special and non-special URLs need a host before a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer_.empty()) return std::unexpected("invalid URL: missing host");
                    HALVIX_TRY(take_host());
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    // Steps back so that PathStart sees the delimiter. A non-special URL may have
                    // an empty host.
                    --pointer_;
                    if (special() && buffer_.empty()) return std::unexpected("invalid URL: missing host");
                    HALVIX_TRY(take_host());
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer_ += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer_.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return std::unexpected("invalid URL: port out of range");
                        }
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer_.clear();
                    }
                    reconsume(State::PathStart);
                } else {
                    return std::unexpected("invalid URL: invalid port");
                }
                break;

            // A file URL always has a host, empty by default.
            case State::File:
                url_.scheme_ = "file";
                url_.host_ = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        start_query();
                    } else if (c == '#') {
                        start_fragment();
                    } else if (c != kEof) {
                        url_.query_.reset();
                        // Input that begins with a drive letter replaces the base path instead of
                        // extending it.
                        if (!starts_with_windows_drive_letter(from_pointer())) {
                            shorten_path();
                        } else {
                            url_.path_.clear();
                        }
                        reconsume(State::Path);
                    }
                } else {
                    reconsume(State::Path);
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                            is_normalized_windows_drive_letter(base_->path_[0])) {
                            url_.path_.push_back(base_->path_[0]);
                        }
                    }
                    reconsume(State::Path);
                }
                break;

            // The buffer becomes the host. A drive letter such as "C|" stays in the buffer and
            // goes on as the first path segment. "localhost" gives an empty host.
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    if (is_windows_drive_letter(buffer_)) {
                        // The buffer is kept: it becomes the first path segment.
                        state = State::Path;
                    } else if (buffer_.empty()) {
                        url_.host_ = std::string();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer_, false);
                        HALVIX_TRY(host);
                        if (*host == "localhost") host->clear();
                        url_.host_ = std::move(*host);
                        buffer_.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;

            // For special URLs one leading slash or backslash is eaten. Other URLs can go straight
            // to a query or fragment, and at the end of input their path stays empty.
            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    start_query();
                } else if (c == '#') {
                    start_fragment();
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer_;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        if (!slash) url_.path_.emplace_back();
                    } else if (is_single_dot(buffer_) && !slash) {
                        url_.path_.emplace_back();
                    } else if (!is_single_dot(buffer_)) {
                        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        url_.path_.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (c == '?') {
                        start_query();
                    }
                    if (c == '#') {
                        start_fragment();
                    }
                } else {
                    append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?' || c == '#' || c == kEof) {
                    // An opaque path never ends in spaces, so that the href
                    // reads back the same after the query or fragment goes.
                    strip_trailing_spaces(url_.path_[0]);
                    if (c == '?') {
                        start_query();
                    } else if (c == '#') {
                        start_fragment();
                    }
                } else {
                    // The C0Control set keeps spaces and printable ASCII, and encodes only
                    // controls, DEL and non-ASCII bytes.
                    append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            // The query is buffered whole and encoded once at '#' or the end. Special schemes also
            // encode "'". query_ is always present here, because start_query set it.
            case State::Query:
                if (c == '#' || c == kEof) {
                    const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    *url_.query_ += encode(buffer_, set);
                    buffer_.clear();
                    if (c == '#') {
                        start_fragment();
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                if (c != kEof) {
                    append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                }
                break;
        }
        // A pointer of -1 also reads as kEof, so the sign check keeps a restart from ending the
        // loop.
        if (at(pointer_) == kEof && pointer_ >= 0) break;
        ++pointer_;
    }
    return std::move(url_);
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char c = input[i];
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    Parser parser(to_valid(cleaned), base);
    return parser.run();
}

// ---- The URL record ---------------------------------------------------------

bool Url::is_special() const { return is_special_scheme(scheme_); }

// The password, with its ':', is written only when non-empty.
std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

// A blob URL's origin is that of the URL in its path, when that is http or https; otherwise
// "null".
std::string Url::origin() const {
    if (scheme_ == "blob") {
        // The origin of the URL the blob URL wraps, when that is a web URL.
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    // The port appears only when it is not the default, because the parser dropped defaults. File
    // URLs and others give "null".
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        std::string out = scheme_ + "://" + host_.value_or("");
        if (port_) out += ":" + std::to_string(*port_);
        return out;
    }
    return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }

// The host with its port, when one is set.
std::string Url::host() const {
    if (!host_) return "";
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// An opaque path is its one segment. Otherwise each segment is preceded by '/', so an empty path
// gives "".
std::string Url::pathname() const {
    if (opaque_path_) return path_.empty() ? std::string() : path_[0];
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

// A present but empty query gives "", the same as no query; href still keeps the "?". hash() below
// treats fragments the same way.
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

// Opaque paths are left as they are. The segment is made valid UTF-8, then path-encoded.
void Url::push_path_segment(std::string_view segment) {
    if (opaque_path_) return;
    path_.push_back(encode(to_valid(segment), EncodeSet::Path));
}

// Returns whether an empty last segment was removed.
bool Url::pop_empty_trailing_segment() {
    if (opaque_path_ || path_.empty() || !path_.back().empty()) return false;
    path_.pop_back();
    return true;
}

// The segments are taken as given, without encoding or checks.
void Url::set_path_segments(std::vector<std::string> segments_already_encoded) {
    if (opaque_path_) return;
    path_ = std::move(segments_already_encoded);
}

// Items are split at '&' and empty items are skipped. The first '=' divides name from value, and
// an item without one has an empty value. Example: "a=1&&b" gives ("a", "1") and ("b", ""). Names
// and values are decoded and then made valid UTF-8.
std::vector<std::pair<std::string, std::string>> Url::search_params() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!query_) return pairs;
    auto decode = [](std::string_view text) { return to_valid(common::encoding::form_urldecode(text)); };
    std::string_view rest = *query_;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(decode(item), std::string());
            } else {
                pairs.emplace_back(decode(item.substr(0, eq)), decode(item.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return pairs;
}

// The value of the first pair whose decoded name matches exactly, byte for byte.
std::optional<std::string> Url::search_param(std::string_view name) const {
    for (auto& [key, value] : search_params()) {
        if (key == name) return std::move(value);
    }
    return std::nullopt;
}

}  // namespace halvix::platform::url
