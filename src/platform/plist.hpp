#pragma once
// Property lists (the preference files of device management and of other
// applications): binary ("bplist00"), XML and the old text form with braces and
// parentheses. Binary and XML are read with libplist; the text form by our own
// parser. Reading never throws and never aborts: malformed input gives an error
// text (English, for logs), never a partial value.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/time.hpp"

namespace halvix::platform::plist {

class Value;

// Keys compare byte by byte; a key given twice keeps its last value.
using Dictionary = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// A date (stored by property lists as seconds since 2001-01-01 UTC).
struct Date {
    common::time::SystemTime time;
    friend bool operator==(const Date&, const Date&) = default;
};

// Raw bytes.
struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
};

// An object reference of keyed archives (binary form only).
struct Uid {
    std::uint64_t value = 0;
    friend bool operator==(const Uid&, const Uid&) = default;
};

enum class Kind { dictionary, array, string, integer, real, boolean, date, data, uid };

// "dictionary", "array", "string", "integer", "real", "boolean", "date", "data", "uid".
std::string_view kind_name(Kind kind);

// One value of a property list. Texts are UTF-8 (invalid sequences of the file
// are replaced by U+FFFD); they may hold U+0000. Integers are signed 64-bit,
// except values above the signed range, which are kept as unsigned.
class Value {
public:
    using Storage = std::variant<Dictionary, Array, std::string, std::int64_t, std::uint64_t, double, bool, Date,
                                 Data, Uid>;

    Value() : storage_(Dictionary{}) {}
    Value(Dictionary v) : storage_(std::move(v)) {}          // NOLINT(google-explicit-constructor)
    Value(Array v) : storage_(std::move(v)) {}               // NOLINT(google-explicit-constructor)
    Value(std::string v) : storage_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
    Value(const char* v) : storage_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
    Value(std::int64_t v) : storage_(v) {}                   // NOLINT(google-explicit-constructor)
    Value(std::uint64_t v) : storage_(v) {}                  // NOLINT(google-explicit-constructor)
    Value(int v) : storage_(static_cast<std::int64_t>(v)) {} // NOLINT(google-explicit-constructor)
    Value(double v) : storage_(v) {}                         // NOLINT(google-explicit-constructor)
    Value(bool v) : storage_(v) {}                           // NOLINT(google-explicit-constructor)
    Value(Date v) : storage_(v) {}                           // NOLINT(google-explicit-constructor)
    Value(Data v) : storage_(std::move(v)) {}                // NOLINT(google-explicit-constructor)
    Value(Uid v) : storage_(v) {}                            // NOLINT(google-explicit-constructor)

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] const Storage& storage() const { return storage_; }

    [[nodiscard]] bool is_dictionary() const { return std::holds_alternative<Dictionary>(storage_); }
    [[nodiscard]] bool is_array() const { return std::holds_alternative<Array>(storage_); }
    [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(storage_); }

    // Each gives nullptr (or none) when the value is of another kind.
    [[nodiscard]] const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&storage_); }
    [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&storage_); }
    [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
    [[nodiscard]] std::optional<std::int64_t> as_int64() const;    // none when out of range
    [[nodiscard]] std::optional<std::uint64_t> as_uint64() const;  // none when negative
    [[nodiscard]] std::optional<double> as_real() const;           // reals only, no conversion
    [[nodiscard]] std::optional<bool> as_bool() const;
    [[nodiscard]] const Date* as_date() const { return std::get_if<Date>(&storage_); }
    [[nodiscard]] const Data* as_data() const { return std::get_if<Data>(&storage_); }
    [[nodiscard]] std::optional<std::uint64_t> as_uid() const;

    // Dictionary members: nullptr when this is not a dictionary or the key is absent.
    [[nodiscard]] const Value* find(std::string_view key) const;
    // The member's text, or nullptr when absent or not a string.
    [[nodiscard]] const std::string* find_string(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage storage_;
};

// Largest file read_file() accepts by default.
inline constexpr std::size_t kDefaultMaxFileBytes = 4U * 1024U * 1024U;
// Limits on what a property list may expand to: nesting of dictionaries and
// arrays, and the number of values (a binary list can refer to one object from
// many places, so a small file can describe a huge tree).
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxValues = 262'144;

enum class Format { binary, xml, text };

// Which reader parse() uses for these bytes: "bplist" at the start is binary; a
// text beginning (after a UTF-8 byte order mark and white space) with "<?", "<!"
// or "<plist" is XML; anything else is the text form.
Format detect_format(std::string_view bytes);

// Reads a whole property list held in memory.
std::expected<Value, std::string> parse(std::string_view bytes);

// Reads a regular file of at most `max_bytes` bytes and parses it. The error
// text names the path and the problem (missing, not a regular file, too large,
// unreadable, malformed).
std::expected<Value, std::string> read_file(const std::filesystem::path& path,
                                            std::size_t max_bytes = kDefaultMaxFileBytes);

}  // namespace halvix::platform::plist
