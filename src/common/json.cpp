/*
 * Wraps nlohmann::json for writing and reading. Writing dumps with the replacing error handler, so
 * invalid UTF-8 in strings is replaced instead of thrown, then rewrites every float token to its
 * shortest round-trip digits. Reading drives nlohmann's SAX parser into a Builder that builds the
 * tree itself. The Builder refuses too-deep nesting and, if asked, repeated keys as they are met,
 * and cuts quoted input out of error texts. strict_equal compares integers by value across signed
 * and unsigned kinds. RecordReader gives keyed lookups on an object and keeps only its first
 * failure.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/utf8.hpp"

namespace halvix::common::json {
namespace {

// A finite double in nlohmann's layout ("%g"-like: fixed from 1e-4 up to below 1e15,
// ".0" after integral values, otherwise "d.ddde+XX" with at least two exponent
// digits) but with the shortest digits that read back as the same double, closest
// to it when several are as short. nlohmann's own digit generation (Grisu2) now and
// then gives one digit more, or another last digit.
std::string format_float(double value) {
    // The sign is taken off first, so -0.0 gives "-0.0" and the digits below are always those of a
    // non-negative value.
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) return out + "0.0";

    char buffer[32];
    // Scientific format without a precision gives the shortest digits that read back as the same
    // double, e.g. "1.2345e+03" for 1234.5.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc()) return out + "null";
    // buffer: d[.ddd]e(+|-)xx
    std::string digits;
    const char* p = buffer;
    // Collects the digits without the point, then reads the exponent after 'e', skipping a '+'
    // that from_chars doesn't accept.
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits.push_back(*p);
    }
    int exponent = 0;
    if (p != end) {
        const char* e = p + 1;
        if (e != end && *e == '+') ++e;
        std::from_chars(e, end, exponent);
    }

    constexpr int kMinExp = -4;
    constexpr int kMaxExp = 15;
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the decimal point's position after the first digit
    // Integral values below 1e15: 1e3 has digits "1" and n = 4, so three zeros fill up to the
    // point and ".0" follows, giving "1000.0".
    if (k <= n && n <= kMaxExp) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kMaxExp) {
        // The point falls inside the digits: 1234.5 has digits "12345" (k = 5 > n = 4), giving
        // "1234" then "." then "5".
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (kMinExp < n && n <= 0) {
        // Small values from 1e-4 up: 0.00012 has digits "12" and exponent -4, so n = -3 and three
        // zeros follow "0.", giving "0.00012".
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Exponent form, with at least two exponent digits: 1e15 has n = 16, past kMaxExp, and
        // gives "1e+15"; 1.5e-7 gives "1.5e-07".
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        int e = n - 1;
        out.push_back(e < 0 ? '-' : '+');
        e = std::abs(e);
        if (e < 10) out.push_back('0');
        out += std::to_string(e);
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rewrites every float of nlohmann's output (a number token with ".", "e" or "E"
// outside strings) with `format_float`. nlohmann's floats read back exactly, so
// re-reading one gives the double it was written from.
std::string with_shortest_floats(std::string text) {
    // `out` is started only at the first token that changes; until then nothing is copied, and
    // unchanged text is returned as it came.
    std::string out;
    bool changed = false;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A string is skipped whole, stepping over each escaped character so that an escaped quote
        // doesn't end it; digits inside strings are never rewritten.
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        // Only '-' or a digit can start a number; every other character, including the letters of
        // true, false and null, is passed one at a time.
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool is_float = false;
        // The token runs over digits, signs, '.', 'e' and 'E'; any of the last three marks a
        // float, so integers are never rewritten.
        while (j < text.size()) {
            const char d = text[j];
            if (d == '.' || d == 'e' || d == 'E') {
                is_float = true;
            } else if (!is_digit(d) && d != '+' && d != '-') {
                break;
            }
            ++j;
        }
        if (is_float) {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data() + i, text.data() + j, value);
            // The text is replaced only when the whole token parses to a finite value and its
            // shortest form differs from it.
            if (error == std::errc() && end == text.data() + j && std::isfinite(value)) {
                const std::string shortest = format_float(value);
                if (std::string_view(text).substr(i, j - i) != shortest) {
                    if (!changed) out.reserve(text.size());
                    changed = true;
                    out.append(text, copied, i - copied);
                    out += shortest;
                    copied = j;
                }
            }
        }
        i = j;
    }
    if (!changed) return text;
    out.append(text, copied);
    return out;
}

template <class J>
std::string dump_with(const J& value, int indent) {
    // Indent -1 from dump_compact gives one line; 2 from dump_pretty gives two-space indentation.
    try {
        return with_shortest_floats(value.dump(indent, ' ', false, J::error_handler_t::replace));
    } catch (const nlohmann::json::exception&) {
        // With the replacing error handler nothing is left to throw; stay total anyway.
        return "null";
    }
}

// Builds the document from parser events so that nesting beyond the cap and
// repeated keys are refused before anything is built for them.
template <class J>
class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit Builder(ParseOptions options) : options_(options) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    bool number_float(number_float_t v, const string_t& /*text*/) { return value(v); }
    bool string(string_t& v) { return value(std::move(v)); }
    bool binary(binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t /*elements*/) { return open(J::value_t::object); }
    bool start_array(std::size_t /*elements*/) { return open(J::value_t::array); }

    bool key(string_t& k) {
        // Each open object has its own key set in `keys_`. A second insert of a key fails, and
        // returning false ends the parse with the key quoted and cut to 64 scalars.
        if (options_.reject_duplicate_keys && !keys_.back().insert(k).second) {
            error_ = "duplicate field `" + std::string(utf8::truncate_scalars(k, 64)) + "`";
            return false;
        }
        // A repeated key (when allowed) reuses its member, so the last value wins.
        member_ = &(*stack_.back())[k];
        return true;
    }

    bool end_object() {
        // Pops the closed container, and pops its key set only when `open` pushed one, so both
        // stacks stay in step.
        stack_.pop_back();
        if (options_.reject_duplicate_keys) keys_.pop_back();
        return true;
    }

    bool end_array() {
        stack_.pop_back();
        return true;
    }

    // When nlohmann's text names no line, the byte position is added so that the failure can still
    // be located.
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& e) {
        error_ = clean_message(e.what(), last_token);
        if (error_.find(" at line ") == std::string::npos) error_ += " at byte " + std::to_string(position);
        return false;
    }

    J take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // nlohmann's texts start with "[json.exception.<kind>.<id>] " and may quote
    // the token being read ("; last read: '...'"): that token can be part of a
    // secret, so it is cut out.
    static std::string clean_message(std::string message, const std::string& last_token) {
        if (message.starts_with("[json.exception.")) {
            if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
        }
        // Each wording of the quoted token is removed at its first occurrence, the "last read" one
        // first.
        for (const std::string& quoted : {"; last read: '" + last_token + "'", " '" + last_token + "'"}) {
            if (const auto at = message.find(quoted); at != std::string::npos) message.erase(at, quoted.size());
        }
        return message;
    }

    template <class V>
    J* place(V&& v) {
        // The first value becomes the root; later ones are appended to the innermost array, or
        // written into the member opened by the last key.
        if (stack_.empty()) {
            root_ = J(std::forward<V>(v));
            return &root_;
        }
        J& parent = *stack_.back();
        if (parent.is_array()) {
            parent.template get_ref<typename J::array_t&>().emplace_back(std::forward<V>(v));
            return &parent.template get_ref<typename J::array_t&>().back();
        }
        *member_ = J(std::forward<V>(v));
        return member_;
    }

    template <class V>
    bool value(V&& v) {
        place(std::forward<V>(v));
        return true;
    }

    bool open(typename J::value_t kind) {
        // The check comes before anything is placed: with max_depth 2, "[[[]]]" fails at its third
        // '[' with nothing built for it.
        if (stack_.size() >= options_.max_depth) {
            error_ = "JSON nesting deeper than " + std::to_string(options_.max_depth) + " levels";
            return false;
        }
        // The container is placed in its parent first and then its address is pushed, so later
        // values go into it.
        stack_.push_back(place(kind));
        if (kind == J::value_t::object && options_.reject_duplicate_keys) keys_.emplace_back();
        return true;
    }

    ParseOptions options_;
    J root_;
    // Open containers, innermost last. Only the innermost one gets new elements, so the outer
    // elements these pointers hold are not moved while they are open.
    std::vector<J*> stack_;
    // One key set per open object, kept only when duplicate keys are refused.
    std::vector<std::unordered_set<std::string>> keys_;
    // The member named by the innermost object's last key; the next value or container fills it.
    J* member_ = nullptr;
    std::string error_;
};

template <class J>
std::expected<J, std::string> parse_with(std::string_view text, ParseOptions options) {
    Builder<J> builder(options);
    bool ok = false;
    // A throw gives the generic text; a false result gives the Builder's own text when it recorded
    // one.
    try {
        ok = J::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("invalid JSON"));
    }
    if (!ok) {
        return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return builder.take_root();
}

template <class J>
bool strict_equal_impl(const J& a, const J& b) {
    // Integers compare by value across kinds: unsigned 5 equals signed 5, and std::cmp_equal keeps
    // -1 from matching 2^64 - 1. A float never equals an integer, since the types differ below, so
    // 1 and 1.0 are unequal.
    if (a.is_number_integer() && b.is_number_integer()) {
        // Both are integers; either kind may hold the value.
        const bool a_unsigned = a.is_number_unsigned();
        const bool b_unsigned = b.is_number_unsigned();
        if (a_unsigned && b_unsigned) return a.template get<std::uint64_t>() == b.template get<std::uint64_t>();
        if (!a_unsigned && !b_unsigned) return a.template get<std::int64_t>() == b.template get<std::int64_t>();
        const auto u = (a_unsigned ? a : b).template get<std::uint64_t>();
        const auto s = (a_unsigned ? b : a).template get<std::int64_t>();
        return std::cmp_equal(u, s);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case J::value_t::array: {
            const auto& x = a.template get_ref<const typename J::array_t&>();
            const auto& y = b.template get_ref<const typename J::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!strict_equal_impl(x[i], y[i])) return false;
            }
            return true;
        }
        // Objects match when they have the same size and every key of `a` is found in `b` with an
        // equal value, so member order doesn't matter.
        case J::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                const auto other = b.find(it.key());
                if (other == b.end() || !strict_equal_impl(it.value(), *other)) return false;
            }
            return true;
        }
        default:
            // Same type: null, boolean, string, float or binary.
            return a == b;
    }
}

}  // namespace

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

std::expected<Json, std::string> parse(std::string_view text, ParseOptions options) {
    return parse_with<Json>(text, options);
}

std::expected<OrderedJson, std::string> parse_ordered(std::string_view text, ParseOptions options) {
    return parse_with<OrderedJson>(text, options);
}

bool strict_equal(const Json& a, const Json& b) { return strict_equal_impl(a, b); }
bool strict_equal(const OrderedJson& a, const OrderedJson& b) { return strict_equal_impl(a, b); }

// Each text carries its article so it reads after "found" in error messages.
const char* type_description(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a float";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::binary: return "binary data";
        case Json::value_t::discarded: break;
    }
    return "an invalid value";
}

// --- RecordReader ---------------------------------------------------------

RecordReader::RecordReader(const Json& record) {
    // A non-object keeps `object_` null, so every lookup finds nothing, and the type failure is
    // recorded first.
    if (record.is_object()) {
        object_ = &record.get_ref<const Json::object_t&>();
    } else {
        error_ = std::string("invalid type: expected an object, found ") + type_description(record);
    }
}

const Json* RecordReader::find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    const auto it = object_->find(key);
    return it == object_->end() ? nullptr : &it->second;
}

bool RecordReader::has(std::string_view key) const { return find(key) != nullptr; }

void RecordReader::fail(std::string message) {
    // Only the first failure is kept, the constructor's included; an empty message becomes
    // "invalid record".
    if (error_.empty()) error_ = message.empty() ? std::string("invalid record") : std::move(message);
}

namespace detail {

std::string describe_problem(std::string_view key, Problem problem, const char* expected, const Json& found) {
    // A range problem names only the field, never the value. A type problem gives e.g. "invalid
    // type for field `id`: expected a string, found an integer".
    if (problem == Problem::kRange) {
        return "invalid value for field `" + std::string(key) + "`: integer out of range";
    }
    return "invalid type for field `" + std::string(key) + "`: expected " + expected + ", found " +
           type_description(found);
}

}  // namespace detail
}  // namespace halvix::common::json
