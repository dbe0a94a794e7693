/*
 * Gives each configuration value a fingerprint and uses those fingerprints to decide which
 * settings the system owns and may change. canonical_json writes a value with sorted member names
 * and fixed number and string notation, and fingerprint hashes that together with the tool and
 * key, so equal values give equal hex text whatever order the file kept them in. The record
 * functions pass through to the SQLite store, and settle_records merges stored and accepted
 * records against the current document. reconcile compares a ConfigDoc with the records and the
 * desired entries to remove dropped keys, leave or revert user edits, detect a foreign endpoint
 * and write the desired values, returning new records and a state.
 */
#include "application/tool_config/ownership.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/crypto/sha256.hpp"
#include "infrastructure/sqlite/tool_config_ownership.hpp"

namespace halvix::application::tool_config::ownership {

using common::json::Json;
namespace store = infrastructure::sqlite::tool_config_ownership;

namespace {

// ---- Canonical JSON -----------------------------------------------------------

// Plain notation while -4 < n <= 15, where value = 0.d1d2... x 10^n.
constexpr int kPlainMinExponent = -4;
constexpr int kPlainMaxExponent = 15;

// Writes a double in one fixed notation: infinities and NaN become null, and a float always shows
// a fraction or an exponent, so 1.0 gives "1.0" while the integer 1 gives "1".
void append_float(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest digits that read back to the same value, as d.ddde±X.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) {
        out += "null";  // cannot happen with this buffer size
        return;
    }
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (text.starts_with('-')) {
        out += '-';
        text.remove_prefix(1);
    }
    // Splits "1.2345e+03" into the digit string "12345" (sign and point dropped) and the exponent
    // 3.
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    // The plus sign is stripped first because std::from_chars does not accept a leading "+"; a
    // leading "-" parses as is.
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const int k = static_cast<int>(digits.size());
    // n counts the digits before the point: 1234.5 has exponent 3, so n = 4.
    const int n = exponent + 1;
    // Whole numbers: 100.0 gives digits "1", k = 1, n = 3, so "1" plus two zeros plus ".0" makes
    // "100.0"; 1e14 (n = 15) is the largest power of ten written this way.
    if (k <= n && n <= kPlainMaxExponent) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kPlainMaxExponent) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (kPlainMinExponent < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        const int shown = n - 1;
        out += shown < 0 ? "e-" : "e+";
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
}

void append_string(std::string_view raw, std::string& out) {
    const std::string valid = common::utf8::to_valid(raw);
    out += '"';
    for (char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += fmt::format("\\u{:04x}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Orders by unsigned byte values with a prefix before its longer forms: "a" < "ab" < "b", and a
// name starting with a byte of 0x80 or above sorts after every ASCII name.
bool byte_less(const std::string& a, const std::string& b) {
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c < 0 || (c == 0 && a.size() < b.size());
}

// Integers and floats take separate branches, so 2 and 2.0 get different texts and therefore
// different fingerprints.
void append_canonical(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: append_float(value.get<double>(), out); break;
        case Json::value_t::string: append_string(value.get_ref<const std::string&>(), out); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_canonical(element, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            // Members are sorted through pointers by their names as stored, so the output does not
            // depend on the object's own member order and no member is copied.
            std::vector<const std::pair<const std::string, Json>*> members;
            for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return byte_less(a->first, b->first); });
            out += '{';
            bool first = true;
            for (const auto* member : members) {
                if (!first) out += ',';
                first = false;
                append_string(member->first, out);
                out += ':';
                append_canonical(member->second, out);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            // Never read from a file or a policy; written as the compact writer would.
            out += common::json::dump_compact(value);
            break;
    }
}

std::string join(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) {
        if (!out.empty()) out += ", ";
        out += key;
    }
    return out;
}

// A key absent from the document counts as not holding the recorded fingerprint, so a deleted
// owned key is treated like an edited one.
bool has_fingerprint(const ConfigDoc& doc, Tool tool, const std::string& key, const std::string& recorded) {
    auto value = doc.get(key);
    return value && fingerprint(tool, key, *value) == recorded;
}

// True only when the key is desired with a value that common::json::strict_equal matches to
// `value`.
bool desired_equals(const DesiredEntries& desired, const std::string& key, const Json& value) {
    auto it = desired.find(key);
    return it != desired.end() && common::json::strict_equal(it->second, value);
}

}  // namespace

std::string canonical_json(const Json& value) {
    std::string out;
    append_canonical(value, out);
    return out;
}

// Hashes "<tool text>\0<key>\0<canonical value>"; the NUL separators keep the three parts apart,
// so the same value under another key or tool gives another fingerprint.
std::string fingerprint(Tool tool, std::string_view key, const Json& value) {
    std::string input(to_text(tool));
    input += '\0';
    input += key;
    input += '\0';
    input += canonical_json(value);
    return platform::crypto::sha256_hex(input);
}

// A string endpoint is reported as its raw text without quotes; any other value is reported as
// compact JSON.
std::string endpoint_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return common::json::dump_compact(value);
}

// ---- Database --------------------------------------------------------------------

std::expected<OwnershipRecords, std::string> load_records(Connection& connection, Tool tool) {
    return store::load_records(connection, to_text(tool));
}

std::expected<void, std::string> save_records(Connection& connection, Tool tool, const OwnershipRecords& records,
                                              const common::time::Clock& clock) {
    return store::save_records(connection, to_text(tool), records, clock);
}

std::expected<void, std::string> save_accepted_records(Connection& connection, Tool tool,
                                                       const OwnershipRecords& records) {
    return store::save_accepted_records(connection, to_text(tool), records);
}

std::expected<void, std::string> clear_accepted_records(Connection& connection, Tool tool) {
    return store::clear_accepted_records(connection, to_text(tool));
}

std::expected<std::optional<OwnershipRecords>, std::string> load_accepted_records(Connection& connection, Tool tool) {
    return store::load_accepted_records(connection, to_text(tool));
}

// Builds records over the union of stored and accepted keys, comparing against each key's current
// fingerprint (none when absent). An accepted print the document holds wins, then a stored print
// it holds. When it holds neither but both sets have the key, the stored print is kept, so the key
// reads as edited. A key in only one set whose print the document does not hold is left out.
// Example: stored X, accepted Y, document Y gives Y; document Z gives X.
OwnershipRecords settle_records(const ConfigDoc& doc, Tool tool, const OwnershipRecords& stored,
                                const OwnershipRecords& accepted) {
    std::set<std::string> keys;
    for (const auto& [key, print] : stored) keys.insert(key);
    for (const auto& [key, print] : accepted) keys.insert(key);
    OwnershipRecords settled;
    for (const auto& key : keys) {
        const auto value = doc.get(key);
        const std::optional<std::string> held =
            value ? std::optional<std::string>(fingerprint(tool, key, *value)) : std::nullopt;
        const auto old_print = stored.find(key);
        const auto new_print = accepted.find(key);
        if (new_print != accepted.end() && held == new_print->second) {
            settled[key] = new_print->second;
        } else if (old_print != stored.end() && held == old_print->second) {
            settled[key] = old_print->second;
        } else if (old_print != stored.end() && new_print != accepted.end()) {
            settled[key] = old_print->second;
        }
    }
    return settled;
}

std::expected<OwnershipRecords, std::string> load_records_for(Connection& connection, Tool tool, const ConfigDoc& doc) {
    auto stored = load_records(connection, tool);
    if (!stored) return stored;
    auto accepted = load_accepted_records(connection, tool);
    HALVIX_TRY(accepted);
    // No accepted set is saved, so the stored records stand without settling.
    if (!*accepted) return stored;
    return settle_records(doc, tool, *stored, **accepted);
}

std::expected<std::optional<std::string>, std::string> load_foreign_endpoint(Connection& connection, Tool tool) {
    return store::load_foreign_endpoint(connection, to_text(tool));
}

std::expected<void, std::string> save_foreign_endpoint(Connection& connection, Tool tool,
                                                       const std::optional<std::string>& endpoint,
                                                       const common::time::Clock& clock) {
    return store::save_foreign_endpoint(connection, to_text(tool), endpoint, clock);
}

// ---- Documents ---------------------------------------------------------------------

std::vector<std::string> edited_keys(const ConfigDoc& doc, Tool tool, const OwnershipRecords& records) {
    std::vector<std::string> edited;
    for (const auto& [key, recorded] : records) {
        if (!has_fingerprint(doc, tool, key, recorded)) edited.push_back(key);
    }
    return edited;
}

bool remove_dropped_keys(ConfigDoc& doc, Tool tool, const DesiredEntries& desired, const OwnershipRecords& records) {
    bool changed = false;
    for (const auto& [key, recorded] : records) {
        // Only owned keys the policy no longer wants are touched, and only while the document
        // still holds the recorded value; a user-changed value stays in place.
        if (desired.contains(key)) continue;
        if (has_fingerprint(doc, tool, key, recorded) && doc.remove(key)) changed = true;
    }
    return changed;
}

RemoveOutcome remove_owned(ConfigDoc& doc, Tool tool, const OwnershipRecords& records) {
    RemoveOutcome outcome;
    for (const auto& [key, recorded] : records) {
        auto value = doc.get(key);
        if (!value) continue;
        // A recorded key that is absent appears in neither list; a matching one is listed as
        // removed even when doc.remove reports no change.
        if (fingerprint(tool, key, *value) == recorded) {
            if (doc.remove(key)) outcome.changed = true;
            outcome.removed.push_back(key);
        } else {
            outcome.kept.push_back(key);
        }
    }
    return outcome;
}

std::expected<ReconcileOutcome, std::string> reconcile_reporting_edits(ConfigDoc& doc, Tool tool,
                                                                       const DesiredEntries& desired,
                                                                       const OwnershipRecords& records,
                                                                       const std::vector<std::string>& edited) {
    ReconcileOutcome outcome;
    outcome.changed = remove_dropped_keys(doc, tool, desired, records);
    // Edited keys keep their old fingerprints, which still differ from the document, so
    // edited_keys flags them again on the next pass.
    const std::set<std::string> edited_set(edited.begin(), edited.end());
    for (const auto& key : edited) {
        if (auto it = records.find(key); it != records.end()) outcome.records[key] = it->second;
    }
    // Desired keys the user edited are neither written nor re-recorded; every other desired key is
    // written when it differs and recorded with the desired value's fingerprint.
    for (const auto& [key, value] : desired) {
        if (edited_set.contains(key)) continue;
        auto current = doc.get(key);
        if (!current || !common::json::strict_equal(*current, value)) {
            HALVIX_TRY(doc.set(key, value));
            outcome.changed = true;
        }
        outcome.records[key] = fingerprint(tool, key, value);
    }
    // The first endpoint key, in endpoints() order, that the user edited is reported as the
    // foreign endpoint.
    for (const auto& [key, value] : doc.endpoints()) {
        if (edited_set.contains(key)) {
            outcome.foreign_endpoint = endpoint_text(value);
            break;
        }
    }
    outcome.state = ToolState::UserEdited;
    outcome.detail = fmt::format("書き換えられた設定を書き戻していません（{}）", join(edited));
    return outcome;
}

std::expected<ReconcileOutcome, std::string> reconcile(ConfigDoc& doc, Tool tool, const DesiredEntries& desired,
                                                       const OwnershipRecords& records,
                                                       const std::optional<std::string>& stored_foreign_endpoint,
                                                       bool overwrite_foreign_endpoint, OnUserEdit on_user_edit) {
    // 1. Owned keys the user changed (or deleted) that are still wanted.
    std::vector<std::string> edited;
    // Only edits to keys that are still desired count. An edited key the policy dropped is left in
    // the file by the dropped-key removal, because its value no longer matches, and it is not
    // re-recorded, so it stops being owned.
    for (auto& key : edited_keys(doc, tool, records)) {
        if (desired.contains(key)) edited.push_back(std::move(key));
    }

    // 2. The REPORT rule leaves them alone.
    if (on_user_edit == OnUserEdit::Report && !edited.empty()) {
        return reconcile_reporting_edits(doc, tool, desired, records, edited);
    }

    // 3. Another destination in an endpoint key the system does not own.
    std::optional<std::string> foreign;
    for (const auto& [key, value] : doc.endpoints()) {
        // An endpoint counts as foreign only when it is not owned, does not equal its desired
        // value and is not a legacy local endpoint; the first such endpoint is taken.
        if (records.contains(key)) continue;
        if (desired_equals(desired, key, value)) continue;
        std::string text = endpoint_text(value);
        if (is_legacy_local_endpoint(text)) continue;
        foreign = std::move(text);
        break;
    }

    // 4. Not allowed to overwrite it: write nothing, keep the records.
    if (foreign && !overwrite_foreign_endpoint) {
        // Nothing is written; the old records are returned, so ownership is unchanged.
        ReconcileOutcome outcome;
        outcome.state = ToolState::ExistingConfigDetected;
        outcome.detail = std::string(kExistingConfigDetail);
        outcome.foreign_endpoint = std::move(foreign);
        outcome.records = records;
        return outcome;
    }

    ReconcileOutcome outcome;
    // 5. Owned keys the policy dropped.
    outcome.changed = remove_dropped_keys(doc, tool, desired, records);

    // 6. Settings that contradict the desired ones.
    auto before = doc.render();
    HALVIX_TRY(before);
    doc.clear_conflicts(desired);
    auto after = doc.render();
    HALVIX_TRY(after);
    if (*before != *after) outcome.changed = true;

    // 7. The desired entries.
    for (const auto& [key, value] : desired) {
        // Keys that already strictly equal their desired value are left as is, so a file already
        // in the desired state is not reported as changed.
        auto current = doc.get(key);
        if (!current || !common::json::strict_equal(*current, value)) {
            HALVIX_TRY(doc.set(key, value));
            outcome.changed = true;
        }
    }

    // 8. Exactly the desired keys are owned from now on.
    for (const auto& [key, value] : desired) outcome.records[key] = fingerprint(tool, key, value);

    // 9. The state.
    if (!edited.empty()) {
        // Reverted takes precedence over a foreign endpoint and carries the stored endpoint
        // forward. A newly found foreign endpoint is also put in store_foreign_endpoint, while an
        // endpoint stored earlier only reports Overwritten again.
        outcome.state = ToolState::Reverted;
        outcome.detail = fmt::format("書き換えられた設定を書き戻しました（{}）", join(edited));
        outcome.foreign_endpoint = stored_foreign_endpoint;
    } else if (foreign) {
        outcome.state = ToolState::Overwritten;
        outcome.detail = std::string(kOverwrittenDetail);
        outcome.foreign_endpoint = foreign;
        outcome.store_foreign_endpoint = std::move(foreign);
    } else if (stored_foreign_endpoint) {
        outcome.state = ToolState::Overwritten;
        outcome.detail = std::string(kOverwrittenDetail);
        outcome.foreign_endpoint = stored_foreign_endpoint;
    } else {
        outcome.state = ToolState::Configured;
    }
    return outcome;
}

}  // namespace halvix::application::tool_config::ownership
