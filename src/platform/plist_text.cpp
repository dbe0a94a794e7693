/*
 * Parses the old text form of property lists into a Value tree with a single-pass
 * recursive-descent Parser that moves one cursor through a string_view. parse_text first rejects
 * any text that utf8::is_valid refuses. document() then tries to read exactly one value. If that
 * fails, or text follows the value, it rewinds and reads the whole text again as bare "key =
 * value;" pairs, and reports the first attempt's error if that also fails. parse_value picks
 * dictionary, array, hex data or string from the first character, and every value and key counts
 * against one document-wide limit.
 */
#include "platform/plist_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace halvix::platform::plist::detail {

namespace {

namespace utf8 = common::utf8;

// The six ASCII white-space characters, tested one by one, so the answer never depends on a locale
// or on char being signed.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Any other character ends an unquoted run: "a.b-c/d:$_1" is one string, while "a b" stops at the
// space.
bool is_unquoted_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
}

// Serves both as test and conversion: -1 means "not a hex digit", and for example 'F' and 'f' both
// give 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<Value, std::string> document() {
        HALVIX_TRY(skip_space());
        // Only white space and comments is an error here, before the strings-file fallback could
        // turn it into an empty dictionary.
        if (at_end()) return std::unexpected(std::string("empty property list"));

        auto value = parse_value(0);
        std::optional<std::string> first_error;
        if (value) {
            HALVIX_TRY(skip_space());
            if (at_end()) return value;
            // For "a = 1; b = 2;" the single-value reading takes "a" and then meets "=", so this
            // error is kept while the fallback below succeeds with {a: "1", b: "2"}.
            first_error = error_here("unexpected text after the value");
        } else {
            first_error = value.error();
        }

        // Not one value: perhaps a strings file ("key = value;" up to the end).
        pos_ = 0;
        // The count is reset too, or the values read by the failed first pass would count a second
        // time against kMaxValues.
        values_ = 0;
        auto strings = parse_pairs(0, /*in_braces=*/false);
        if (strings) return Value(std::move(*strings));
        // The strings-file error is dropped: "{ a = 1;" fails first with "unterminated
        // dictionary", then again at "{" as an unexpected character, and the first message is the
        // one returned.
        return std::unexpected(*first_error);
    }

private:
    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
    // No bounds check: every caller tests at_end() first.
    [[nodiscard]] char peek() const { return text_[pos_]; }

    [[nodiscard]] std::size_t line() const {
        const auto end = text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, text_.size()));
        return 1 + static_cast<std::size_t>(std::count(text_.begin(), end, '\n'));
    }

    [[nodiscard]] std::string error_here(std::string_view what) const {
        return fmt::format("text property list: {} on line {}", what, line());
    }

    std::expected<void, std::string> skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (is_space(c)) {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                const auto eol = text_.find('\n', pos_);
                // A "//" comment on the last line with no newline runs to the end of the text.
                pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                const auto close = text_.find("*/", pos_ + 2);
                if (close == std::string_view::npos) return std::unexpected(error_here("unterminated comment"));
                pos_ = close + 2;
            } else {
                break;
            }
        }
        return {};
    }

    std::expected<void, std::string> count_value() {
        // The count is raised before the comparison, so exactly kMaxValues values pass and the
        // next one fails, wherever in the document it is.
        if (++values_ > kMaxValues) return std::unexpected(std::string("property list has too many values"));
        return {};
    }

    std::expected<Value, std::string> parse_value(std::size_t depth) {
        // This check and the one in parse_pairs bound the recursion, so too deep a nesting ends
        // with an error. Only "{" and "(" raise the depth.
        if (depth > kMaxDepth) return std::unexpected(std::string("property list is nested too deeply"));
        HALVIX_TRY(count_value());
        if (at_end()) return std::unexpected(error_here("missing value"));
        switch (peek()) {
            case '{': {
                // The "{" is consumed here, whereas parse_array and parse_data skip their own
                // opening character.
                ++pos_;
                auto dict = parse_pairs(depth + 1, /*in_braces=*/true);
                HALVIX_TRY(dict);
                return Value(std::move(*dict));
            }
            case '(': return parse_array(depth + 1);
            case '<': return parse_data();
            // Anything else must be a string; a character that can start none makes parse_string
            // fail with "unexpected character".
            default: {
                auto text = parse_string();
                HALVIX_TRY(text);
                return Value(std::move(*text));
            }
        }
    }

    // Dictionary members up to "}" (in braces) or to the end of the text.
    std::expected<Dictionary, std::string> parse_pairs(std::size_t depth, bool in_braces) {
        if (depth > kMaxDepth) return std::unexpected(std::string("property list is nested too deeply"));
        Dictionary dict;
        while (true) {
            HALVIX_TRY(skip_space());
            if (at_end()) {
                if (in_braces) return std::unexpected(error_here("unterminated dictionary"));
                return dict;
            }
            // "}" ends only a braced dictionary; in a strings file it reaches parse_string and
            // fails.
            if (in_braces && peek() == '}') {
                ++pos_;
                return dict;
            }
            // Keys count as values too. "{a = 1; b = 2;}" uses 5 of the limit: the dictionary, two
            // keys and two values.
            HALVIX_TRY(count_value());
            auto key = parse_string();
            HALVIX_TRY(key);
            HALVIX_TRY(skip_space());
            // Only outside braces: "{ a; }" fails with the "=" error.
            if (!in_braces && !at_end() && peek() == ';') {
                // Strings files allow "key;" for a key that stands for itself.
                ++pos_;
                // Copied before the key is moved into the map.
                Value same(*key);
                // A repeated key replaces the earlier entry: "a = 1; a = 2;" keeps "2". The same
                // holds for the insert below.
                dict.insert_or_assign(std::move(*key), std::move(same));
                continue;
            }
            if (at_end() || peek() != '=') return std::unexpected(error_here("expected \"=\" after a key"));
            ++pos_;
            HALVIX_TRY(skip_space());
            // Same depth: parse_value adds one only when it opens a container.
            auto value = parse_value(depth);
            HALVIX_TRY(value);
            HALVIX_TRY(skip_space());
            // Every pair, including the last one in braces, needs its ";": "{ a = 1 }" fails here.
            if (at_end() || peek() != ';') return std::unexpected(error_here("expected \";\" after a value"));
            ++pos_;
            dict.insert_or_assign(std::move(*key), std::move(*value));
        }
    }

    std::expected<Value, std::string> parse_array(std::size_t depth) {
        ++pos_;  // "("
        Array items;
        HALVIX_TRY(skip_space());
        // An empty "()" is handled before the loop, because the loop requires a value before any
        // "," or ")".
        if (!at_end() && peek() == ')') {
            ++pos_;
            return Value(std::move(items));
        }
        while (true) {
            HALVIX_TRY(skip_space());
            auto item = parse_value(depth);
            HALVIX_TRY(item);
            items.push_back(std::move(*item));
            HALVIX_TRY(skip_space());
            if (at_end()) return std::unexpected(error_here("unterminated array"));
            if (peek() == ')') {
                ++pos_;
                return Value(std::move(items));
            }
            if (peek() != ',') return std::unexpected(error_here("expected \",\" or \")\" in an array"));
            ++pos_;
            HALVIX_TRY(skip_space());
            // "(a, b,)" gives two items, but "(,)" still fails because the first value is missing.
            if (!at_end() && peek() == ')') {  // a trailing comma
                ++pos_;
                return Value(std::move(items));
            }
        }
    }

    std::expected<Value, std::string> parse_data() {
        ++pos_;  // "<"
        Data data;
        // Holds a pending high nibble, or -1 when none. White space may fall even inside a byte,
        // so "<0fa3 9b>" and "<0 f a39b>" both give 0x0f 0xa3 0x9b.
        int high = -1;
        while (true) {
            if (at_end()) return std::unexpected(error_here("unterminated data"));
            const char c = peek();
            // The cursor moves before the test, so the closing ">" is consumed.
            ++pos_;
            if (c == '>') break;
            if (is_space(c)) continue;
            const int nibble = hex_value(c);
            if (nibble < 0) return std::unexpected(error_here("invalid character in data"));
            if (high < 0) {
                high = nibble;
            } else {
                data.bytes.push_back(static_cast<std::uint8_t>((high << 4) | nibble));
                high = -1;
            }
        }
        // A half byte is refused: "<abc>" fails.
        if (high >= 0) return std::unexpected(error_here("odd number of hex digits in data"));
        return Value(std::move(data));
    }

    std::expected<std::string, std::string> parse_string() {
        if (at_end()) return std::unexpected(error_here("missing string"));
        const char first = peek();
        if (first == '"' || first == '\'') return parse_quoted(first);
        const std::size_t start = pos_;
        while (!at_end() && is_unquoted_char(peek())) ++pos_;
        // An empty run means the current character can start no string, for example "=" where a
        // key is expected.
        if (pos_ == start) return std::unexpected(error_here("unexpected character"));
        return std::string(text_.substr(start, pos_ - start));
    }

    // The caller passes the opening quote; the other quote character is ordinary inside, as in
    // 'say "hi"'.
    std::expected<std::string, std::string> parse_quoted(char quote) {
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) return std::unexpected(error_here("unterminated string"));
            const char c = peek();
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (c != '\\') {
                // Raw bytes, line breaks and multibyte sequences included, are copied one by one;
                // parse_text has already checked the UTF-8.
                out.push_back(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) return std::unexpected(error_here("unterminated string"));
            const char e = peek();
            switch (e) {
                case 'a': out.push_back('\a'); ++pos_; break;
                case 'b': out.push_back('\b'); ++pos_; break;
                case 'f': out.push_back('\f'); ++pos_; break;
                case 'n': out.push_back('\n'); ++pos_; break;
                case 'r': out.push_back('\r'); ++pos_; break;
                case 't': out.push_back('\t'); ++pos_; break;
                case 'v': out.push_back('\v'); ++pos_; break;
                case 'U': {
                    ++pos_;
                    const auto unit = read_hex_unit();
                    // "\U" with no hex digit after it is kept as a plain "U": "\Uxyz" gives
                    // "Uxyz".
                    if (!unit) {
                        out.push_back('U');
                        break;
                    }
                    char32_t scalar = *unit;
                    // A high surrogate directly followed by another "\U" is joined with it:
                    // "\UD83D\UDE00" gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                    if (scalar >= 0xD800 && scalar <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                        text_[pos_ + 1] == 'U') {
                        const std::size_t saved = pos_;
                        pos_ += 2;
                        const auto low = read_hex_unit();
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            // Back at the second backslash, so that "\U" is read again on its own
                            // by the next loop pass.
                            pos_ = saved;
                        }
                    }
                    utf8::append_scalar(out, scalar);  // a lone surrogate becomes U+FFFD
                    break;
                }
                default:
                    // At most three octal digits, counting e itself since the cursor still points
                    // at it: "\101" is "A", and "\1012" is "A" followed by "2". "\777" gives
                    // U+01FF.
                    if (e >= '0' && e <= '7') {
                        char32_t value = 0;
                        for (int digits = 0; digits < 3 && !at_end() && peek() >= '0' && peek() <= '7'; ++digits) {
                            value = value * 8 + static_cast<char32_t>(peek() - '0');
                            ++pos_;
                        }
                        utf8::append_scalar(out, value);
                    } else {
                        // Any other character stands for itself (\" \' \\ and a line break included).
                        const std::size_t start = pos_;
                        // The copied span ends where utf8::next_scalar leaves the cursor, so an
                        // escaped multibyte character is taken whole.
                        utf8::next_scalar(text_, pos_);
                        out.append(text_.substr(start, pos_ - start));
                    }
                    break;
            }
        }
    }

    // Up to four hex digits after "\U".
    std::optional<char32_t> read_hex_unit() {
        // At most four digits are read, so "\U00e9f" is U+00E9 followed by "f". Fewer are accepted
        // too: "\Ue9" is also U+00E9.
        char32_t value = 0;
        int digits = 0;
        while (digits < 4 && !at_end() && hex_value(peek()) >= 0) {
            value = value * 16 + static_cast<char32_t>(hex_value(peek()));
            ++pos_;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        return value;
    }

    // A view only: the parsed text must outlive the Parser, which parse_text keeps for one call.
    std::string_view text_;
    // Byte offset of the next unread character.
    std::size_t pos_ = 0;
    // Values and keys read so far, checked against kMaxValues.
    std::size_t values_ = 0;
};

}  // namespace

std::expected<Value, std::string> parse_text(std::string_view text) {
    // UTF-8 is checked once here, for the whole text, rather than in every string.
    if (!utf8::is_valid(text)) return std::unexpected(std::string("text property list is not valid UTF-8"));
    return Parser(text).document();
}

}  // namespace halvix::platform::plist::detail
