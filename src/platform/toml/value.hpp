#pragma once
// TOML values detached from any document: what the reader decodes and what an
// edit writes. A value may carry a decoration (the text around it on its line),
// which the document editor uses when the value is written.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvix::platform::toml {

enum class ValueKind { String, Integer, Float, Boolean, DateTime, Array, InlineTable };

// What a key of a table holds: a value (inline tables included), a standard
// table, or an array of tables.
enum class ItemKind { Value, Table, ArrayOfTables };

struct Date {
    int year = 0;
    int month = 1;
    int day = 1;
    friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;  // fractional digits beyond nine are dropped
    friend bool operator==(const Time&, const Time&) = default;
};

struct Offset {
    int minutes = 0;     // east of UTC
    bool z = false;      // written as "Z"
    friend bool operator==(const Offset& a, const Offset& b) { return a.minutes == b.minutes; }
};

// Offset date-time (date, time, offset), local date-time (date, time),
// local date (date) or local time (time).
struct DateTime {
    std::optional<Date> date;
    std::optional<Time> time;
    std::optional<Offset> offset;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The date-time as TOML writes it: "T" between date and time, fractional
// seconds without trailing zeros, "Z" for UTC written as Z, else "+HH:MM".
std::string to_string(const DateTime& value);

// Reads a date-time in TOML's grammar (the whole text must match).
std::optional<DateTime> parse_datetime(std::string_view text);

// The text around an item: for a value, what lies between "=" and the value
// (prefix) and between the value and the end of its line, comment included
// (suffix); for a standard table, the blank lines and comments above its
// header (prefix) and the text after "]" on the header line (suffix).
// An unset part means the editor's default.
struct Decor {
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    friend bool operator==(const Decor&, const Decor&) = default;
};

class Value;
struct InlineEntry;

// Key/value pairs in insertion (file) order.
class InlineTable {
public:
    InlineTable();
    InlineTable(const InlineTable&);
    InlineTable(InlineTable&&) noexcept;
    InlineTable& operator=(const InlineTable&);
    InlineTable& operator=(InlineTable&&) noexcept;
    ~InlineTable();

    bool empty() const;
    std::size_t size() const;
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Inserts, or replaces the value under an existing key keeping its place.
    void insert(std::string key, Value value);
    bool remove(std::string_view key);
    const std::vector<InlineEntry>& entries() const;
    std::vector<InlineEntry>::const_iterator begin() const;
    std::vector<InlineEntry>::const_iterator end() const;

    friend bool operator==(const InlineTable& a, const InlineTable& b);

private:
    std::vector<InlineEntry> entries_;
};

class Value {
public:
    using Array = std::vector<Value>;

    Value();  // the empty text
    Value(std::string text);
    Value(std::string_view text);
    Value(const char* text);
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I number) : data_(static_cast<std::int64_t>(number)) {}
    Value(double number);
    Value(bool flag);
    Value(DateTime datetime);
    Value(Array array);
    Value(InlineTable table);

    ValueKind kind() const;
    const std::string* as_string() const;
    std::optional<std::int64_t> as_integer() const;
    std::optional<double> as_float() const;
    std::optional<bool> as_boolean() const;
    const DateTime* as_datetime() const;
    const Array* as_array() const;
    Array* as_array();
    const InlineTable* as_inline_table() const;
    InlineTable* as_inline_table();

    const Decor& decor() const { return decor_; }
    Decor& decor() { return decor_; }
    void set_decor(Decor decor) { decor_ = std::move(decor); }

    // Content equality; decorations are ignored, an integer never equals a
    // float, and nan equals nothing.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::string, std::int64_t, double, bool, DateTime, Array, InlineTable> data_;
    Decor decor_;
};

struct InlineEntry {
    std::string key;
    Value value;
};

// A key as written in a document: bare when it only holds A-Z a-z 0-9 _ -,
// otherwise a quoted string.
std::string format_key(std::string_view key);
// Keys joined with ".".
std::string format_key_path(const std::vector<std::string>& keys);
// A text as a TOML string: a literal string when that avoids escaping
// backslashes, otherwise a basic string with escapes.
std::string format_string(std::string_view text);
// A float as TOML writes it: shortest round-trip form, always with a
// fraction or exponent ("5.0"), "inf", "-inf", "nan".
std::string format_float(double number);
// The value's own text (its decoration is not included). Arrays are written
// as [a, b], inline tables as { k = v, ... } and {} when empty.
std::string format_value(const Value& value);

}  // namespace halvix::platform::toml
