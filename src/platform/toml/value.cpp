/*
 * Writes TOML values as document text and reads date-times back: to_string and format_value
 * produce text, and parse_datetime passes the text to the shared scanner and accepts it only when
 * the scanner consumes all of it. InlineTable keeps its entries in a vector in insertion order and
 * finds keys by linear scan, so insert replaces a value in place and equality compares contents
 * regardless of order. Value stores its content in a variant, kind() maps the variant's
 * alternative order to ValueKind, and each as_ accessor returns null or nullopt when the kind
 * differs. format_value switches on kind and recurses into arrays and inline tables, using
 * format_key for keys and format_string for text.
 */
#include "platform/toml/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/toml/parse_index.hpp"

namespace halvix::platform::toml {

// ---- date-time ----

std::string to_string(const DateTime& value) {
    std::string out;
    if (value.date) {
        out += fmt::format("{:04}-{:02}-{:02}", value.date->year, value.date->month, value.date->day);
    }
    // Each part is optional: a local time writes only the clock, a local date only the date, and
    // "T" appears only when both are present.
    if (value.time) {
        if (value.date) out += 'T';
        out += fmt::format("{:02}:{:02}:{:02}", value.time->hour, value.time->minute, value.time->second);
        // Nine zero-padded digits with trailing zeros stripped give the shortest fraction:
        // 500000000 ns becomes "500000000" and then ".5", while 1234 ns stays "000001234". A zero
        // nanosecond writes no fraction at all.
        if (value.time->nanosecond != 0) {
            std::string frac = fmt::format("{:09}", value.time->nanosecond);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            out += '.';
            out += frac;
        }
    }
    if (value.offset) {
        // z is checked before minutes, so an offset flagged z is written as Z whatever its minutes
        // hold.
        if (value.offset->z) {
            out += 'Z';
        } else {
            // The sign is split off so that the division works on the magnitude: -330 minutes
            // gives "-05:30", and 90 gives "+01:30".
            int minutes = value.offset->minutes;
            char sign = '+';
            if (minutes < 0) {
                sign = '-';
                minutes = -minutes;
            }
            out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
        }
    }
    return out;
}

std::optional<DateTime> parse_datetime(std::string_view text) {
    auto scanned = detail::scan_datetime(text, 0);
    // Any text left after the date-time makes the length differ from the text size, so only a
    // match of the whole string yields a value.
    if (!scanned.error.empty() || scanned.length != text.size()) return std::nullopt;
    return scanned.value;
}

// ---- inline tables ----

InlineTable::InlineTable() = default;
// These are defaulted here, where InlineEntry is complete; in the header it is only declared at
// the point where InlineTable is declared.
InlineTable::InlineTable(const InlineTable&) = default;
InlineTable::InlineTable(InlineTable&&) noexcept = default;
InlineTable& InlineTable::operator=(const InlineTable&) = default;
InlineTable& InlineTable::operator=(InlineTable&&) noexcept = default;
InlineTable::~InlineTable() = default;

bool InlineTable::empty() const { return entries_.empty(); }
std::size_t InlineTable::size() const { return entries_.size(); }

// This is a linear search in insertion order. insert never adds a second entry under an existing
// key, so at most one entry matches.
const Value* InlineTable::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

Value* InlineTable::find(std::string_view key) {
    for (auto& entry : entries_) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// The non-const find returns a pointer into entries_, so assigning through it replaces the value
// without moving the entry. A new key is appended at the end.
void InlineTable::insert(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.push_back(InlineEntry{std::move(key), std::move(value)});
}

// Erasing shifts later entries down and keeps their order, so pointers from find into later
// entries no longer point at the same entries.
bool InlineTable::remove(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const InlineEntry& entry) { return entry.key == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

const std::vector<InlineEntry>& InlineTable::entries() const { return entries_; }
std::vector<InlineEntry>::const_iterator InlineTable::begin() const { return entries_.begin(); }
std::vector<InlineEntry>::const_iterator InlineTable::end() const { return entries_.end(); }

// The comparison ignores order. Keys are unique, so equal sizes plus every key of a found in b
// with an equal value means both tables hold the same pairs: { x = 1, y = 2 } equals { y = 2, x =
// 1 }.
bool operator==(const InlineTable& a, const InlineTable& b) {
    if (a.entries_.size() != b.entries_.size()) return false;
    for (const auto& entry : a.entries_) {
        const Value* other = b.find(entry.key);
        if (other == nullptr || !(entry.value == *other)) return false;
    }
    return true;
}

// ---- values ----

Value::Value() : data_(std::string{}) {}
Value::Value(std::string text) : data_(std::move(text)) {}
Value::Value(std::string_view text) : data_(std::string(text)) {}
Value::Value(const char* text) : data_(std::string(text)) {}
Value::Value(double number) : data_(number) {}
Value::Value(bool flag) : data_(flag) {}
Value::Value(DateTime datetime) : data_(datetime) {}
Value::Value(Array array) : data_(std::move(array)) {}
Value::Value(InlineTable table) : data_(std::move(table)) {}

// This depends on data_'s alternative order: string, int64, double, bool, DateTime, Array,
// InlineTable. Reordering the variant means reordering these cases. Index 6, and any index not
// listed, falls to InlineTable.
ValueKind Value::kind() const {
    switch (data_.index()) {
        case 0: return ValueKind::String;
        case 1: return ValueKind::Integer;
        case 2: return ValueKind::Float;
        case 3: return ValueKind::Boolean;
        case 4: return ValueKind::DateTime;
        case 5: return ValueKind::Array;
        default: return ValueKind::InlineTable;
    }
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
// Integer and float are separate alternatives, so as_integer on a float returns nullopt rather
// than converting it, and as_float does the same for an integer.
std::optional<std::int64_t> Value::as_integer() const {
    if (auto* v = std::get_if<std::int64_t>(&data_)) return *v;
    return std::nullopt;
}
std::optional<double> Value::as_float() const {
    if (auto* v = std::get_if<double>(&data_)) return *v;
    return std::nullopt;
}
std::optional<bool> Value::as_boolean() const {
    if (auto* v = std::get_if<bool>(&data_)) return *v;
    return std::nullopt;
}
const DateTime* Value::as_datetime() const { return std::get_if<DateTime>(&data_); }
const Value::Array* Value::as_array() const { return std::get_if<Array>(&data_); }
Value::Array* Value::as_array() { return std::get_if<Array>(&data_); }
const InlineTable* Value::as_inline_table() const { return std::get_if<InlineTable>(&data_); }
InlineTable* Value::as_inline_table() { return std::get_if<InlineTable>(&data_); }

// Only the variants are compared, so decor_ never affects equality. Doubles compare with ==, so
// nan never equals itself. Integer and float have different indices, so 1 and 1.0 differ.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---- formatting ----

namespace {

// An empty key fails this test and is written quoted.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

std::string basic_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // The cast to unsigned makes bytes above 0x7f compare as large values, so they are never
        // taken for controls.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string format_key(std::string_view key) {
    if (is_bare_key(key)) return std::string(key);
    return basic_string(key);
}

std::string format_key_path(const std::vector<std::string>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) out += '.';
        out += format_key(keys[i]);
    }
    return out;
}

std::string format_string(std::string_view text) {
    // A literal string keeps backslashes readable (paths, patterns); it cannot
    // hold a quote or control characters.
    bool has_backslash = text.find('\\') != std::string_view::npos;
    // Tab is the only control character allowed in a literal string. A single quote would end the
    // literal, so any quote forces the basic form.
    bool literal_ok = text.find('\'') == std::string_view::npos &&
                      std::none_of(text.begin(), text.end(), [](char ch) {
                          auto c = static_cast<unsigned char>(ch);
                          return (c < 0x20 && c != '\t') || c == 0x7f;
                      });
    // The literal form is chosen only when there is a backslash to leave unescaped: the text
    // C:\dir is written 'C:\dir' instead of "C:\\dir". Text without a backslash, or with a
    // backslash and a single quote, takes the basic form.
    if (has_backslash && literal_ok) {
        std::string out;
        out.reserve(text.size() + 2);
        out += '\'';
        out += text;
        out += '\'';
        return out;
    }
    return basic_string(text);
}

std::string format_float(double number) {
    // nan and inf have no decimal form. signbit keeps the sign of a negative nan, which a < 0 test
    // would miss.
    if (std::isnan(number)) return std::signbit(number) ? "-nan" : "nan";
    if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
    // fmt's default {} gives the shortest text that round-trips, and for a whole number that text
    // has no point: 5.0 formats as "5" and gets ".0" appended. Text that already shows a point or
    // an exponent is kept as it is.
    std::string text = fmt::format("{}", number);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::string format_value(const Value& value) {
    switch (value.kind()) {
        case ValueKind::String: return format_string(*value.as_string());
        case ValueKind::Integer: return fmt::format("{}", *value.as_integer());
        case ValueKind::Float: return format_float(*value.as_float());
        case ValueKind::Boolean: return *value.as_boolean() ? "true" : "false";
        case ValueKind::DateTime: return to_string(*value.as_datetime());
        case ValueKind::Array: {
            std::string out = "[";
            bool first = true;
            if (const auto* elements = value.as_array()) {
                for (const auto& element : *elements) {
                    // Elements are separated by ", " with no trailing comma. Each element is
                    // written through format_value, so its decoration is left out.
                    if (!first) out += ", ";
                    first = false;
                    out += format_value(element);
                }
            }
            out += ']';
            return out;
        }
        case ValueKind::InlineTable: {
            const InlineTable* table = value.as_inline_table();
            // An empty table is written as "{}" rather than with inner spaces.
            if (table == nullptr || table->empty()) return "{}";
            std::string out = "{ ";
            bool first = true;
            // Entries are written in stored insertion order, with keys quoted by format_key only
            // when they are not bare.
            for (const auto& entry : *table) {
                if (!first) out += ", ";
                first = false;
                out += format_key(entry.key);
                out += " = ";
                out += format_value(entry.value);
            }
            out += " }";
            return out;
        }
    }
    // This is reached only if kind() returns a value outside the cases above, since every listed
    // kind returns earlier.
    return {};
}

}  // namespace halvix::platform::toml
