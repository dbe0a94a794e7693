// The lossless TOML 1.0 reader: one pass over the text that checks the grammar
// and the table rules and records the byte spans the editor needs.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/toml/parse_index.hpp"

namespace halvix::platform::toml::detail {

namespace {

// Cap on how many parts a dotted key may have and how deeply arrays and inline tables may nest.
// Past it the reader fails instead of recursing further.
constexpr int kMaxDepth = 128;

// Thrown from any depth of the parser and caught only in parse_index, which turns the byte offset
// into a line and column.
struct Failure {
    std::size_t offset;
    std::string message;
};

// Bytes allowed in a bare key: ASCII letters, digits, underscore and hyphen. Number tokens are
// also gathered with this set, which is how signs, hex digits and exponent letters are picked up.
bool is_bare_key_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tab is the one control byte allowed in strings and comments. DEL (0x7f) counts as a control byte
// as well.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Offset of the first byte that is not well-formed UTF-8 (no overlongs, no
// surrogates, nothing above U+10FFFF), or npos.
std::size_t find_invalid_utf8(std::string_view s) {
    // Each multi-byte sequence is decoded into cp so that overlong forms and surrogates can be
    // checked. The offset returned is the sequence's lead byte, not the continuation byte at
    // fault.
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // Starting at 0xC2 rejects C0 and C1, which could only encode overlong two-byte forms. F5
        // and above fall to the else branch because they would go past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        // A sequence cut short by the end of the text is reported at its lead byte.
        if (i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Three-byte forms below U+0800 and four-byte forms below U+10000 are overlong. Lead bytes
        // E0 and F0 are let through above and caught here.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

// Encodes a scalar value that the caller has already checked. For example, U+00E9 becomes 0xC0|3 =
// 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Gregorian rule. 2000 is a leap year, 1900 is not, 2024 is.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be in 1..12; scan_datetime checks this before calling.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap(year)) return 29;
    return kDays[month - 1];
}

// Joins the first count keys with dots, passing each through format_key, for error messages.
// Example: keys a, b, c with count 2 gives the text for "a.b".
std::string describe_path(const std::vector<std::string>& keys, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < keys.size(); ++i) {
        if (i != 0) out += '.';
        out += format_key(keys[i]);
    }
    return out;
}

// Result of parsing one value. inline_node is set only for inline tables; it carries the TableNode
// with the spans of their entries. It is null for every other kind of value.
struct ParsedValue {
    Value value;
    std::unique_ptr<TableNode> inline_node;
};

// Parser is used once. Construct it, then call run, which either returns the finished Index or
// throws Failure.
class Parser {
public:
    // The view is not copied, so the text must outlive the Parser.
    explicit Parser(std::string_view text) : s_(text) {}

    Index run() {
        // The whole text is checked for encoding up front, so later steps can treat every byte of
        // 0x80 or above as part of a valid character.
        if (std::size_t bad = find_invalid_utf8(s_); bad != std::string_view::npos) {
            throw Failure{bad, "the text is not valid UTF-8"};
        }
        // A leading byte-order mark is skipped. content_begin then records where the TOML text
        // itself starts.
        if (s_.starts_with("\xEF\xBB\xBF")) p_ = 3;
        idx_.content_begin = p_;
        idx_.root = std::make_unique<TableNode>();
        idx_.root->kind = TableKind::Root;
        cur_ = idx_.root.get();
        // decor_begin marks where the blank and comment lines before the next expression begin.
        // Those lines become part of that expression's decor span.
        std::size_t decor_begin = p_;
        while (!eof()) {
            skip_ws();
            if (eof()) break;
            char c = s_[p_];
            if (c == '\n') {
                ++p_;
                continue;
            }
            if (c == '\r') {
                if (at(p_ + 1) == '\n') {
                    p_ += 2;
                    continue;
                }
                fail("a carriage return must be followed by a line feed");
            }
            if (c == '#') {
                skip_comment();
                if (!eof() && !at_newline()) fail("a carriage return must be followed by a line feed");
                continue;
            }
            // Expr spans, in order: decor_begin is where the leading decor starts; begin is the
            // expression's first byte; end is right after it; trail_end is after any trailing
            // comment; line_end is after the line break.
            Expr e;
            e.decor_begin = decor_begin;
            e.begin = p_;
            ParsedValue value;
            if (c == '[') {
                parse_header(e);
            } else {
                parse_keyvalue(e, value);
            }
            skip_ws();
            // skip_comment stops before the line break, so the break checks below still apply.
            if (cur() == '#') skip_comment();
            e.trail_end = p_;
            if (eof()) {
            } else if (s_[p_] == '\n') {
                ++p_;
            } else if (s_[p_] == '\r' && at(p_ + 1) == '\n') {
                p_ += 2;
            } else if (e.kind == ExprKind::KeyValue) {
                fail("expected the end of the line after a value");
            } else {
                fail("expected the end of the line after a table header");
            }
            e.line_end = p_;
            // The next expression's decor starts after this line break. Any decor after the last
            // expression is left over for trailing_begin.
            decor_begin = p_;
            // The expression is stored before the table rules run, so they can reach it by id.
            // They keep a reference into exprs, which they do not grow.
            int id = static_cast<int>(idx_.exprs.size());
            idx_.exprs.push_back(std::move(e));
            switch (idx_.exprs[id].kind) {
                case ExprKind::KeyValue: add_keyvalue(id, std::move(value)); break;
                case ExprKind::Table: add_table(id); break;
                case ExprKind::ArrayTable: add_array_table(id); break;
            }
        }
        // Everything from the end of the last expression's line to the end of the text: final
        // blank lines and comments.
        idx_.trailing_begin = decor_begin;
        return std::move(idx_);
    }

private:
    std::string_view s_;
    std::size_t p_ = 0;
    Index idx_;
    // Table that receives key/value pairs: the root, or the table named by the latest header.
    TableNode* cur_ = nullptr;
    // Id of the latest header expression, or -1 while still before the first header.
    int section_ = -1;

    // Reports the current position. fail_at is for errors that belong to an earlier position.
    [[noreturn]] void fail(std::string message) const { throw Failure{p_, std::move(message)}; }
    [[noreturn]] static void fail_at(std::size_t at, std::string message) {
        throw Failure{at, std::move(message)};
    }

    bool eof() const { return p_ >= s_.size(); }
    // Returns NUL past the end, so lookahead never needs its own bounds check. NUL is not an
    // expected character at any of the places these are compared.
    char cur() const { return p_ < s_.size() ? s_[p_] : '\0'; }
    char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
    bool at_newline() const { return cur() == '\n' || (cur() == '\r' && at(p_ + 1) == '\n'); }

    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
    }

    // At "#": runs to the line break (not included).
    void skip_comment() {
        // Steps over the '#'. It stops at LF or at the CR of CRLF without consuming either, or at
        // the end of the text.
        ++p_;
        while (p_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '\n') return;
            if (c == '\r') {
                if (at(p_ + 1) == '\n') return;
                fail("a comment cannot hold a bare carriage return");
            }
            if (is_control(c)) fail("a comment cannot hold control characters");
            ++p_;
        }
    }

    // Blanks, comments and line breaks, as allowed between array elements.
    void skip_ws_comment_newline() {
        // Repeats until the next byte is something other than a blank, a comment or a line break.
        // Several comment lines in a row are therefore all skipped.
        for (;;) {
            skip_ws();
            if (cur() == '#') {
                skip_comment();
            } else if (cur() == '\n') {
                ++p_;
            } else if (cur() == '\r') {
                if (at(p_ + 1) != '\n') fail("a carriage return must be followed by a line feed");
                p_ += 2;
            } else {
                return;
            }
        }
    }

    // ---- keys ----

    std::vector<std::string> parse_key() {
        // The part count is checked before each part is added, so at most kMaxDepth parts are
        // accepted.
        std::vector<std::string> keys;
        for (;;) {
            if (keys.size() >= static_cast<std::size_t>(kMaxDepth)) fail("the key has too many parts");
            keys.push_back(parse_simple_key());
            // Blanks after a part are consumed only when a dot follows. Otherwise p_ goes back, so
            // key_end falls right after the last key character, not after the blanks.
            std::size_t save = p_;
            skip_ws();
            if (cur() == '.') {
                ++p_;
                skip_ws();
                continue;
            }
            p_ = save;
            return keys;
        }
    }

    std::string parse_simple_key() {
        char c = cur();
        if (c == '"') {
            // Three quotes would open a multi-line string, which keys may not use. Two quotes
            // followed by something else form the empty key "".
            if (at(p_ + 1) == '"' && at(p_ + 2) == '"') fail("a multi-line string cannot be a key");
            return parse_basic_string();
        }
        if (c == '\'') {
            if (at(p_ + 1) == '\'' && at(p_ + 2) == '\'') fail("a multi-line string cannot be a key");
            return parse_literal_string();
        }
        std::size_t start = p_;
        while (p_ < s_.size() && is_bare_key_char(static_cast<unsigned char>(s_[p_]))) ++p_;
        if (p_ == start) fail("expected a key");
        return std::string(s_.substr(start, p_ - start));
    }

    // ---- expressions ----

    void parse_header(Expr& e) {
        // "[[" must be written without a blank between the brackets to open an array-of-tables
        // header. The same holds for the closing "]]" below.
        ++p_;
        bool array = cur() == '[';
        if (array) ++p_;
        skip_ws();
        e.keys = parse_key();
        skip_ws();
        if (cur() != ']') fail("expected \"]\" to close the table header");
        ++p_;
        if (array) {
            if (cur() != ']') fail("expected \"]]\" to close the array-of-tables header");
            ++p_;
        }
        e.end = p_;
        e.kind = array ? ExprKind::ArrayTable : ExprKind::Table;
    }

    void parse_keyvalue(Expr& e, ParsedValue& value) {
        e.kind = ExprKind::KeyValue;
        e.keys = parse_key();
        // The spans key_end, eq_end and value_begin are kept so that the key and the value can be
        // located again within the line.
        e.key_end = p_;
        skip_ws();
        if (cur() != '=') fail("expected \"=\" after the key");
        ++p_;
        e.eq_end = p_;
        skip_ws();
        e.value_begin = p_;
        value = parse_value(0);
        e.end = p_;
    }

    // ---- values ----

    ParsedValue parse_value(int depth) {
        // depth rises by one for each array or inline-table level, and by the key parts inside
        // inline tables. A top-level value starts at 0.
        if (depth > kMaxDepth) fail("values are nested too deeply");
        char c = cur();
        switch (c) {
            case '"':
                if (at(p_ + 1) == '"' && at(p_ + 2) == '"') return {Value(parse_ml_basic_string()), nullptr};
                return {Value(parse_basic_string()), nullptr};
            case '\'':
                if (at(p_ + 1) == '\'' && at(p_ + 2) == '\'') return {Value(parse_ml_literal_string()), nullptr};
                return {Value(parse_literal_string()), nullptr};
            case 't':
                // When the word is not exactly "true" or "false", control falls through to the
                // number check below. There 't' and 'f' lead to "expected a value".
                if (s_.substr(p_, 4) == "true") {
                    p_ += 4;
                    return {Value(true), nullptr};
                }
                break;
            case 'f':
                if (s_.substr(p_, 5) == "false") {
                    p_ += 5;
                    return {Value(false), nullptr};
                }
                break;
            case '[': return parse_array(depth);
            case '{': return parse_inline_table(depth);
            default: break;
        }
        // 'i' and 'n' start inf and nan. Signs and digits start numbers and dates;
        // parse_number_or_datetime tells them apart.
        if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return {parse_number_or_datetime(), nullptr};
        fail("expected a value");
    }

    Value parse_number_or_datetime() {
        // Four digits and a '-' (as in 1979-05-27) mark a date. Two digits and a ':' (as in
        // 07:32:00) mark a local time. Anything else is read as a number.
        bool date_like = p_ + 4 < s_.size() && is_digit(s_[p_]) && is_digit(s_[p_ + 1]) &&
                         is_digit(s_[p_ + 2]) && is_digit(s_[p_ + 3]) && s_[p_ + 4] == '-';
        bool time_like = p_ + 2 < s_.size() && is_digit(s_[p_]) && is_digit(s_[p_ + 1]) && s_[p_ + 2] == ':';
        if (date_like || time_like) {
            DateTimeScan scan = scan_datetime(s_, p_);
            // Errors from the date scan point at the byte where the scan stopped.
            if (!scan.error.empty()) fail_at(p_ + scan.length, scan.error);
            p_ += scan.length;
            return Value(scan.value);
        }
        std::size_t q = p_;
        // The token takes every bare-key byte plus '.' and '+', so forms like 1e+5, 0x_ff or
        // 6.02e23 are gathered whole. parse_number then decides whether the token is valid.
        while (q < s_.size()) {
            char c = s_[q];
            if (is_bare_key_char(static_cast<unsigned char>(c)) || c == '.' || c == '+') {
                ++q;
            } else {
                break;
            }
        }
        std::string_view token = s_.substr(p_, q - p_);
        Value value = parse_number(token);
        p_ = q;
        return value;
    }

    // digit ( "_"? digit )* starting at i; false when malformed.
    static bool scan_digits(std::string_view t, std::size_t& i, bool (*digit)(char)) {
        // Underscores are allowed only between two digits. For example, 1_000 passes, while 1__0
        // and 1_ fail. A leading underscore fails the first check.
        if (i >= t.size() || !digit(t[i])) return false;
        ++i;
        while (i < t.size()) {
            if (t[i] == '_') {
                if (i + 1 >= t.size() || !digit(t[i + 1])) return false;
                i += 2;
            } else if (digit(t[i])) {
                ++i;
            } else {
                break;
            }
        }
        return true;
    }

    Value parse_number(std::string_view t) {
        // Special floats are matched before anything else, so inf and nan never reach the digit
        // scanner.
        if (t == "inf" || t == "+inf") return Value(std::numeric_limits<double>::infinity());
        if (t == "-inf") return Value(-std::numeric_limits<double>::infinity());
        if (t == "nan" || t == "+nan") return Value(std::numeric_limits<double>::quiet_NaN());
        if (t == "-nan") return Value(-std::numeric_limits<double>::quiet_NaN());
        // Prefixed integers require t[0] to be '0', so they cannot carry a sign. "0xff" becomes
        // 255 and "0b101" becomes 5.
        if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
            int base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
            bool (*digit)(char) = base == 16 ? +[](char c) {
                return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            } : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; } : +[](char c) { return c == '0' || c == '1'; };
            std::size_t i = 2;
            if (!scan_digits(t, i, digit) || i != t.size()) fail("invalid integer");
            std::uint64_t acc = 0;
            for (std::size_t k = 2; k < t.size(); ++k) {
                if (t[k] == '_') continue;
                char c = t[k];
                unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0')
                             : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                                                      : static_cast<unsigned>(c - 'A' + 10);
                // Refuses any digit that would push acc past INT64_MAX. For base 16, acc may be at
                // most (INT64_MAX - d) / 16 before the next shift.
                if (acc > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) /
                              static_cast<std::uint64_t>(base)) {
                    fail("integer out of range");
                }
                acc = acc * static_cast<std::uint64_t>(base) + d;
            }
            return Value(static_cast<std::int64_t>(acc));
        }
        std::size_t i = 0;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t int_begin = i;
        if (!scan_digits(t, i, is_digit)) fail("invalid number");
        // A zero followed by more integer digits is rejected. "0" and "0.5" pass, but "01" and
        // "0_1" fail.
        if (t[int_begin] == '0' && i - int_begin > 1) fail("leading zeros are not allowed");
        std::size_t int_end = i;
        bool is_float = false;
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (!scan_digits(t, i, is_digit)) fail("invalid float");
            is_float = true;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            if (!scan_digits(t, i, is_digit)) fail("invalid float exponent");
            is_float = true;
        }
        if (i != t.size()) fail("invalid number");
        std::string clean;
        for (char c : t) {
            if (c != '_') clean += c;
        }
        const char* first = clean.data();
        if (*first == '+') ++first;
        const char* last = clean.data() + clean.size();
        if (!is_float) {
            std::int64_t v = 0;
            auto [ptr, ec] = std::from_chars(first, last, v);
            // Decimal integers that do not fit in int64 make from_chars return
            // result_out_of_range, which is reported here.
            if (ec != std::errc{} || ptr != last) fail("integer out of range");
            return Value(v);
        }
        double v = 0;
        auto [ptr, ec] = std::from_chars(first, last, v);
        if (ec == std::errc::result_out_of_range) {
            // Beyond the range of a double: decide between zero and infinity
            // from the decimal magnitude.
            long magnitude = 0;
            // Estimates the decimal exponent. For 123e400, the integer digits give 3, plus 400
            // makes 403, which rounds to infinity. For 0.001e-400, the two zeros after the dot
            // give -2, plus -400, which rounds to 0.
            std::string_view digits = t.substr(int_begin, int_end - int_begin);
            std::size_t nonzero = digits.find_first_not_of("0_");
            if (nonzero != std::string_view::npos) {
                magnitude = static_cast<long>(digits.size() - nonzero);
            } else {
                std::size_t dot = t.find('.');
                if (dot != std::string_view::npos) {
                    std::size_t k = dot + 1;
                    while (k < t.size() && (t[k] == '0' || t[k] == '_')) {
                        if (t[k] == '0') --magnitude;
                        ++k;
                    }
                }
            }
            std::size_t e = t.find_first_of("eE");
            if (e != std::string_view::npos) {
                std::string exp;
                for (char c : t.substr(e + 1)) {
                    if (c != '_' && c != '+') exp += c;
                }
                long ev = 0;
                auto res = std::from_chars(exp.data(), exp.data() + exp.size(), ev);
                // An exponent too large even for long is replaced by ±100000, which is well beyond
                // the double range either way.
                if (res.ec == std::errc::result_out_of_range) ev = exp.starts_with('-') ? -100000 : 100000;
                magnitude += ev;
            }
            bool negative = t.starts_with('-');
            // A magnitude of zero or less gives zero. The sign from the text is kept, so -1e-400
            // becomes -0.0.
            double big = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            return Value(negative ? -big : big);
        }
        if (ec != std::errc{} || ptr != last) fail("invalid float");
        return Value(v);
    }

    void parse_escape(std::string& out) {
        // Called with p_ on the backslash. It returns with p_ just past the escape and the decoded
        // bytes appended to out.
        ++p_;  // the backslash
        char e = cur();
        switch (e) {
            case 'b': out += '\b'; ++p_; return;
            case 't': out += '\t'; ++p_; return;
            case 'n': out += '\n'; ++p_; return;
            case 'f': out += '\f'; ++p_; return;
            case 'r': out += '\r'; ++p_; return;
            case '"': out += '"'; ++p_; return;
            case '\\': out += '\\'; ++p_; return;
            case 'u':
            case 'U': {
                std::size_t n = e == 'u' ? 4 : 8;
                ++p_;
                std::uint32_t cp = 0;
                for (std::size_t k = 0; k < n; ++k) {
                    char c = cur();
                    unsigned d = 0;
                    if (is_digit(c)) {
                        d = static_cast<unsigned>(c - '0');
                    } else if (c >= 'a' && c <= 'f') {
                        d = static_cast<unsigned>(c - 'a' + 10);
                    } else if (c >= 'A' && c <= 'F') {
                        d = static_cast<unsigned>(c - 'A' + 10);
                    } else {
                        fail("invalid unicode escape");
                    }
                    cp = cp * 16 + d;
                    ++p_;
                }
                // Rejects surrogates and values above U+10FFFF. fail_at points back at the
                // backslash: n hex digits, plus 'u' or 'U', plus the backslash.
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    fail_at(p_ - n - 2, "the escape does not name a Unicode scalar value");
                }
                append_utf8(out, cp);
                return;
            }
            default: fail("invalid escape sequence");
        }
    }

    // Escapes are decoded as the string is read, so the returned key or value holds the real
    // characters, not the source text.
    std::string parse_basic_string() {
        ++p_;
        std::string out;
        for (;;) {
            if (eof()) fail("unterminated string");
            auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\\') {
                parse_escape(out);
                continue;
            }
            // A basic string must close on its own line; a raw line break ends it as unterminated.
            if (c == '\n' || c == '\r') fail("unterminated string");
            if (is_control(c)) fail("a string cannot hold control characters");
            out += static_cast<char>(c);
            ++p_;
        }
    }

    std::string parse_literal_string() {
        ++p_;
        std::size_t start = p_;
        for (;;) {
            if (eof()) fail("unterminated string");
            auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '\'') {
                // Literal strings have no escapes, so the content is copied exactly as written
                // between the quotes.
                std::string out(s_.substr(start, p_ - start));
                ++p_;
                return out;
            }
            if (c == '\n' || c == '\r') fail("unterminated string");
            if (is_control(c)) fail("a string cannot hold control characters");
            ++p_;
        }
    }

    // A line break right after the opening triple quote is not part of the content.
    void skip_first_newline() {
        if (cur() == '\n') {
            ++p_;
        } else if (cur() == '\r' && at(p_ + 1) == '\n') {
            p_ += 2;
        }
    }

    // At a run of `quote`: closes the string when the run holds three or more
    // (up to two of them belong to the content).
    bool closing_run(char quote, std::string& out) {
        // A run of q quotes, such as 4, puts q - 3 quotes into the content and closes the string.
        // Runs of 1 or 2 are content. Runs above 5 are rejected.
        std::size_t q = 0;
        while (at(p_ + q) == quote) ++q;
        if (q >= 3) {
            if (q > 5) fail("too many quotes at the end of a multi-line string");
            out.append(q - 3, quote);
            p_ += q;
            return true;
        }
        out.append(q, quote);
        p_ += q;
        return false;
    }

    // A byte of a multi-line string that is neither a quote nor an escape: a line
    // break (CRLF kept as written) or a character of the string.
    void take_ml_byte(std::string& out) {
        // Plain LF passes through. A CR is kept only as a full CRLF pair and is written out as it
        // appears.
        const auto c = static_cast<unsigned char>(s_[p_]);
        if (c == '\r') {
            if (at(p_ + 1) != '\n') fail("a carriage return must be followed by a line feed");
            out += "\r\n";
            p_ += 2;
            return;
        }
        if (c != '\n' && is_control(c)) fail("a string cannot hold control characters");
        out += static_cast<char>(c);
        ++p_;
    }

    std::string parse_ml_basic_string() {
        p_ += 3;
        skip_first_newline();
        std::string out;
        for (;;) {
            if (eof()) fail("unterminated multi-line string");
            auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                if (closing_run('"', out)) return out;
                continue;
            }
            if (c == '\\') {
                // A backslash followed only by blanks up to the end of the line is a line
                // continuation. Any other backslash is an ordinary escape.
                std::size_t j = p_ + 1;
                while (at(j) == ' ' || at(j) == '\t') ++j;
                if (at(j) == '\n' || (at(j) == '\r' && at(j + 1) == '\n')) {
                    // A line-ending backslash drops the break and the blanks after it.
                    p_ = j;
                    // Continues over blanks and line breaks until the first other byte, so
                    // indentation on the following lines is dropped too.
                    for (;;) {
                        char d = cur();
                        if (d == ' ' || d == '\t' || d == '\n') {
                            ++p_;
                        } else if (d == '\r' && at(p_ + 1) == '\n') {
                            p_ += 2;
                        } else {
                            break;
                        }
                    }
                    continue;
                }
                parse_escape(out);
                continue;
            }
            take_ml_byte(out);
        }
    }

    // Same layout as the basic form, but without escapes: a backslash is ordinary content.
    std::string parse_ml_literal_string() {
        p_ += 3;
        skip_first_newline();
        std::string out;
        for (;;) {
            if (eof()) fail("unterminated multi-line string");
            auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '\'') {
                if (closing_run('\'', out)) return out;
                continue;
            }
            take_ml_byte(out);
        }
    }

    ParsedValue parse_array(int depth) {
        ++p_;
        Value::Array elements;
        for (;;) {
            // Blanks, comments and line breaks are allowed before each element and before the
            // closing bracket. This is why a trailing comma before ']' is accepted.
            skip_ws_comment_newline();
            if (eof()) fail("unterminated array");
            if (cur() == ']') {
                ++p_;
                break;
            }
            ParsedValue element = parse_value(depth + 1);
            // Only the decoded value of each element is kept, so inline tables inside an array get
            // no TableNode of their own.
            elements.push_back(std::move(element.value));
            skip_ws_comment_newline();
            if (cur() == ',') {
                ++p_;
                continue;
            }
            if (cur() == ']') {
                ++p_;
                break;
            }
            if (eof()) fail("unterminated array");
            fail("expected \",\" or \"]\" in the array");
        }
        return {Value(std::move(elements)), nullptr};
    }

    ParsedValue parse_inline_table(int depth) {
        auto node = std::make_unique<TableNode>();
        node->kind = TableKind::Inline;
        // open and close are the offsets of the braces. Each entry's spans are recorded in entries
        // as it is parsed.
        node->open = p_;
        ++p_;
        // Only blanks are skipped inside braces, so a line break inside an inline table leads to
        // the "expected" error below.
        skip_ws();
        if (cur() == '}') {
            node->close = p_;
            ++p_;
        } else {
            for (;;) {
                InlineEntrySpan entry;
                entry.key_begin = p_;
                entry.keys = parse_key();
                entry.key_end = p_;
                skip_ws();
                if (cur() != '=') fail("expected \"=\" after the key");
                ++p_;
                entry.eq_end = p_;
                skip_ws();
                entry.value_begin = p_;
                // Each key part counts as a level of nesting, so a.b.c = {...} uses up depth the
                // same way nested braces do.
                ParsedValue value = parse_value(depth + 1 + static_cast<int>(entry.keys.size()));
                entry.value_end = p_;
                skip_ws();
                entry.suffix_end = p_;
                int id = static_cast<int>(node->entries.size());
                node->entries.push_back(std::move(entry));
                // Entries are added to the node's own tree as soon as they are parsed. Duplicate
                // keys inside the inline table are therefore reported at that entry's key.
                add_inline_entry(node.get(), id, std::move(value));
                if (cur() == ',') {
                    ++p_;
                    skip_ws();
                    if (cur() == '}') fail("an inline table cannot end with a comma");
                    continue;
                }
                if (cur() == '}') {
                    node->close = p_;
                    ++p_;
                    break;
                }
                fail("expected \",\" or \"}\" in the inline table");
            }
        }
        // The decoded value is built from the finished node, in the order the keys first appeared.
        Value decoded = Value(decode_table(*node));
        return {std::move(decoded), std::move(node)};
    }

    // ---- table rules ----

    static TableNode* add_table_item(TableNode* parent, const std::string& key, TableKind kind) {
        // Callers look the key up first and only call this when it is absent, so the emplace
        // always inserts. order keeps the insertion sequence that decode_table follows.
        auto node = std::make_unique<TableNode>();
        node->kind = kind;
        node->parent = parent;
        node->key = key;
        // The node is owned by the item stored in parent. The raw pointer is returned for walking
        // further down.
        TableNode* raw = node.get();
        ItemNode item;
        item.kind = ItemKind::Table;
        item.table = std::move(node);
        parent->items.emplace(key, std::move(item));
        parent->order.push_back(key);
        return raw;
    }

    // For top-level pairs, expr is the expression id and entry is -1. For inline-table entries,
    // expr is -1 and inline_owner with entry name the entry.
    static void add_value_item(TableNode* parent, const std::string& key, ParsedValue value, int expr,
                               TableNode* inline_owner, int entry) {
        ItemNode item;
        item.kind = ItemKind::Value;
        item.value = std::move(value.value);
        item.expr = expr;
        item.inline_owner = inline_owner;
        item.entry = entry;
        // The inline table's node is attached below the pair's table under the same key, so it can
        // find its place in the tree.
        if (value.inline_node) {
            value.inline_node->parent = parent;
            value.inline_node->key = key;
            item.inline_table = std::move(value.inline_node);
        }
        parent->items.emplace(key, std::move(item));
        parent->order.push_back(key);
    }

    // The table that receives the last key of a dotted key/value pair: the dotted
    // tables on the way below `start` are walked, or made with `owner` as the place
    // where their pairs live, and each of them notes the pair through `note`.
    // Errors point at `at`.
    template <class Note>
    TableNode* dotted_target(TableNode* start, TableNode* owner, const std::vector<std::string>& keys,
                             std::size_t at, const Note& note) {
        // Walks every key but the last. Given a.b.c = 1, it walks or creates a and then b, and c
        // is the key the caller adds.
        TableNode* t = start;
        for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
            ItemNode* item = t->find(keys[i]);
            if (item == nullptr) {
                TableNode* made = add_table_item(t, keys[i], TableKind::Dotted);
                made->owner = owner;
                // prefix holds the keys from start down to this table. For a.b.c, the table b gets
                // the prefix a.b.
                made->prefix.assign(keys.begin(), keys.begin() + static_cast<long>(i) + 1);
                t = made;
            } else if (item->kind == ItemKind::Table && item->table->kind == TableKind::Dotted) {
                t = item->table.get();
            } else if (item->kind == ItemKind::Value) {
                fail_at(at, fmt::format("the key {} is already defined as a value", describe_path(keys, i + 1)));
            } else {
                fail_at(at, fmt::format("dotted keys cannot extend the table {} defined by a header",
                                        describe_path(keys, i + 1)));
            }
            // Every table on the path notes the pair, whether it was just made or already existed.
            note(*t);
        }
        // The last key must be new in its table, whether it held a value or a table before.
        if (t->find(keys.back()) != nullptr) {
            fail_at(at, fmt::format("duplicate key {}", describe_path(keys, keys.size())));
        }
        return t;
    }

    void add_inline_entry(TableNode* table, int id, ParsedValue value) {
        const InlineEntrySpan& entry = table->entries[id];
        TableNode* t = dotted_target(table, table, entry.keys, entry.key_begin,
                                     [id](TableNode& node) { node.entry_ids.push_back(id); });
        add_value_item(t, entry.keys.back(), std::move(value), -1, table, id);
    }

    void add_keyvalue(int id, ParsedValue value) {
        const Expr& e = idx_.exprs[id];
        const auto& keys = e.keys;
        // The pair goes under the current section's table, which also owns the dotted tables made
        // on the way.
        TableNode* t = dotted_target(cur_, cur_, keys, e.begin, [id](TableNode& node) { node.exprs.push_back(id); });
        add_value_item(t, keys.back(), std::move(value), id, nullptr, -1);
        idx_.exprs[id].section = section_;
        // Each pair is listed under the header whose section it falls in. Pairs before the first
        // header are listed in root_kvs.
        if (section_ < 0) {
            idx_.root_kvs.push_back(id);
        } else {
            idx_.exprs[section_].kvs.push_back(id);
        }
    }

    TableNode* walk_header(const Expr& e) {
        // Header paths always start at the root, not at the current section.
        TableNode* t = idx_.root.get();
        for (std::size_t i = 0; i + 1 < e.keys.size(); ++i) {
            ItemNode* item = t->find(e.keys[i]);
            if (item == nullptr) {
                // Missing parents are made as Implicit tables. A later header of their own turns
                // them Explicit (see add_table).
                t = add_table_item(t, e.keys[i], TableKind::Implicit);
            } else if (item->kind == ItemKind::Table) {
                t = item->table.get();
            } else if (item->kind == ItemKind::ArrayOfTables) {
                // A path through an array of tables goes to its latest element. For example, after
                // [[fruit]], a header [fruit.info] belongs to that fruit.
                t = item->elements.back().get();
            } else {
                fail_at(e.begin,
                        fmt::format("the key {} is already defined as a value", describe_path(e.keys, i + 1)));
            }
        }
        return t;
    }

    void enter_section(int id, TableNode* table) {
        cur_ = table;
        section_ = id;
        // ordinal is the header's 1-based position among all headers, whether plain or array.
        idx_.exprs[id].ordinal = static_cast<int>(idx_.headers.size()) + 1;
        idx_.headers.push_back(id);
    }

    void add_table(int id) {
        const Expr& e = idx_.exprs[id];
        TableNode* parent = walk_header(e);
        const std::string& key = e.keys.back();
        ItemNode* item = parent->find(key);
        TableNode* table = nullptr;
        if (item == nullptr) {
            table = add_table_item(parent, key, TableKind::Explicit);
        } else if (item->kind == ItemKind::Table && item->table->kind == TableKind::Implicit) {
            table = item->table.get();
            table->kind = TableKind::Explicit;
        } else if (item->kind == ItemKind::Table) {
            fail_at(e.begin, fmt::format("the table [{}] is defined more than once",
                                         describe_path(e.keys, e.keys.size())));
        } else {
            fail_at(e.begin, fmt::format("the key {} is already defined as a value or array",
                                         describe_path(e.keys, e.keys.size())));
        }
        table->header = id;
        enter_section(id, table);
    }

    void add_array_table(int id) {
        const Expr& e = idx_.exprs[id];
        TableNode* parent = walk_header(e);
        const std::string& key = e.keys.back();
        ItemNode* item = parent->find(key);
        if (item == nullptr) {
            // Created empty, then looked up again, so item points at the copy stored in the map.
            ItemNode made;
            made.kind = ItemKind::ArrayOfTables;
            parent->items.emplace(key, std::move(made));
            parent->order.push_back(key);
            item = parent->find(key);
        } else if (item->kind != ItemKind::ArrayOfTables) {
            fail_at(e.begin, fmt::format("the key {} is already defined and is not an array of tables",
                                         describe_path(e.keys, e.keys.size())));
        }
        auto element = std::make_unique<TableNode>();
        element->kind = TableKind::AotElement;
        element->parent = parent;
        element->key = key;
        // index is the element's position in the array. Each [[...]] header appends a new element
        // and makes it the current section.
        element->index = item->elements.size();
        element->header = id;
        TableNode* raw = element.get();
        item->elements.push_back(std::move(element));
        enter_section(id, raw);
    }

public:
    // Each value is copied into the result. Tables and arrays of tables are decoded recursively,
    // following the order of keys in each node.
    static InlineTable decode_table(const TableNode& node) {
        InlineTable out;
        for (const auto& key : node.order) {
            const ItemNode& item = node.items.find(key)->second;
            switch (item.kind) {
                case ItemKind::Value: out.insert(key, item.value); break;
                case ItemKind::Table: out.insert(key, Value(decode_table(*item.table))); break;
                case ItemKind::ArrayOfTables: {
                    Value::Array elements;
                    for (const auto& element : item.elements) elements.emplace_back(decode_table(*element));
                    out.insert(key, Value(std::move(elements)));
                    break;
                }
            }
        }
        return out;
    }
};

}  // namespace

// Reads a date, a date-time or a local time at pos. It fills value and length, or sets error with
// length reaching up to the byte where the scan stopped.
DateTimeScan scan_datetime(std::string_view text, std::size_t pos) {
    DateTimeScan r;
    std::size_t i = pos;
    // Reads exactly n decimal digits and advances i. It gives nullopt as soon as a byte is missing
    // or is not a digit.
    auto digits = [&](int n) -> std::optional<int> {
        int v = 0;
        for (int k = 0; k < n; ++k) {
            if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
            v = v * 10 + (text[i] - '0');
            ++i;
        }
        return v;
    };
    auto expect = [&](char c) {
        if (i < text.size() && text[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    auto error = [&](std::string message) {
        r.error = std::move(message);
        r.length = i - pos;
        return r;
    };
    auto parse_time = [&](Time& t) -> bool {
        auto h = digits(2);
        if (!h || !expect(':')) return false;
        auto m = digits(2);
        if (!m || !expect(':')) return false;
        auto s = digits(2);
        if (!s) return false;
        t.hour = *h;
        t.minute = *m;
        t.second = *s;
        if (i < text.size() && text[i] == '.') {
            ++i;
            std::size_t start = i;
            std::uint32_t nanos = 0;
            int count = 0;
            // Up to nine fraction digits are kept; further digits are consumed and dropped.
            // Example: ".5" keeps one digit, then is padded to 500000000 ns.
            while (i < text.size() && is_digit(text[i])) {
                if (count < 9) {
                    nanos = nanos * 10 + static_cast<std::uint32_t>(text[i] - '0');
                    ++count;
                }
                ++i;
            }
            // A dot with no digits after it is not a valid fraction.
            if (i == start) return false;
            while (count < 9) {
                nanos *= 10;
                ++count;
            }
            t.nanosecond = nanos;
        }
        return true;
    };

    // The caller has already checked for four digits. A '-' in fifth place is enough to take the
    // date path.
    bool has_date = i + 4 < text.size() && text[i + 4] == '-';
    if (has_date) {
        auto y = digits(4);
        if (!y || !expect('-')) return error("invalid date");
        auto mo = digits(2);
        if (!mo || !expect('-')) return error("invalid date");
        auto d = digits(2);
        if (!d) return error("invalid date");
        if (*mo < 1 || *mo > 12) return error("the month is out of range");
        if (*d < 1 || *d > days_in_month(*y, *mo)) return error("the day is out of range");
        r.value.date = Date{*y, *mo, *d};
        bool time_follows = false;
        // A time joins the date after 'T', 't', or a space that is directly followed by the "hh:"
        // pattern. A space followed by anything else ends the value after the date.
        if (i < text.size() && (text[i] == 'T' || text[i] == 't')) {
            time_follows = true;
        } else if (i + 3 < text.size() && text[i] == ' ' && is_digit(text[i + 1]) && is_digit(text[i + 2]) &&
                   text[i + 3] == ':') {
            time_follows = true;
        }
        if (!time_follows) {
            r.length = i - pos;
            return r;
        }
        // Steps over the separator, so parse_time starts at the hour.
        ++i;
    }
    Time t;
    if (!parse_time(t)) return error("invalid time");
    // A second of 60 is allowed, to leave room for a leap second.
    if (t.hour > 23 || t.minute > 59 || t.second > 60) return error("the time is out of range");
    r.value.time = t;
    // Offsets are read only after a full date-time; a local time never takes one.
    if (has_date && i < text.size()) {
        char c = text[i];
        if (c == 'Z' || c == 'z') {
            ++i;
            r.value.offset = Offset{0, true};
        } else if (c == '+' || c == '-') {
            ++i;
            auto oh = digits(2);
            if (!oh || !expect(':')) return error("invalid time offset");
            auto om = digits(2);
            if (!om) return error("invalid time offset");
            if (*oh > 23 || *om > 59) return error("the time offset is out of range");
            // The offset is kept in minutes with its sign. For example, "+05:30" gives 330 and
            // "-08:00" gives -480.
            int minutes = *oh * 60 + *om;
            r.value.offset = Offset{c == '-' ? -minutes : minutes, false};
        }
    }
    r.length = i - pos;
    return r;
}

// A section ends at the line end of its last pair, or of the header when it has no pairs. Comments
// after the last pair are not included.
std::size_t Index::section_end(int header) const {
    const Expr& h = exprs[header];
    if (h.kvs.empty()) return h.line_end;
    return exprs[h.kvs.back()].line_end;
}

std::string ParseError::text() const { return fmt::format("TOML parse error at line {}, column {}: {}", line, column, message); }

// Lets code outside Parser decode a node tree the same way parse_value decodes inline tables.
InlineTable decode_node(const TableNode& node) { return Parser::decode_table(node); }

std::optional<Index> parse_index(std::string_view text, ParseError& error) {
    try {
        Parser parser(text);
        return parser.run();
    } catch (const Failure& failure) {
        // The offset is clamped to the text length before it is used to index the text below.
        error.offset = std::min(failure.offset, text.size());
        error.message = failure.message;
        error.line = 1;
        std::size_t line_start = 0;
        // Lines are counted by LF, so a CRLF pair counts once, and line_start lands after the LF.
        for (std::size_t k = 0; k < error.offset; ++k) {
            if (text[k] == '\n') {
                ++error.line;
                line_start = k + 1;
            }
        }
        std::size_t column = 1;
        for (std::size_t k = line_start; k < error.offset; ++k) {
            // Continuation bytes are not counted, so column counts characters. For example, after
            // the two bytes of "é", the next character is in column 2.
            if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
        }
        error.column = column;
        return std::nullopt;
    }
}

}  // namespace halvix::platform::toml::detail
