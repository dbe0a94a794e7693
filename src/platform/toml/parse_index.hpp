#pragma once
// Internal to the TOML module: the lossless reader. It checks a whole document
// against TOML 1.0 and returns an index of byte spans over the unchanged text,
// next to the decoded values. The editor splices the text using these spans
// and reads it again.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/toml/value.hpp"

namespace halvix::platform::toml::detail {

struct DateTimeScan {
    DateTime value;
    std::size_t length = 0;
    std::string error;  // empty on success
};
// Reads a date-time starting at `pos`; stops at the first byte that is not
// part of it (the caller checks what follows).
DateTimeScan scan_datetime(std::string_view text, std::size_t pos);

enum class TableKind {
    Root,
    Explicit,    // has its own [header]
    Implicit,    // exists only because a header below it names it
    Dotted,      // made by dotted keys (a.b = 1), in a section or an inline table
    Inline,      // an inline table value
    AotElement,  // one [[header]] element of an array of tables
    Virtual,     // an empty implicit table made by the editor; no text yet
};

struct TableNode;

struct ItemNode {
    ItemKind kind = ItemKind::Value;
    // Value items
    Value value;
    int expr = -1;                        // key/value line holding it (section context)
    TableNode* inline_owner = nullptr;    // inline table holding it (inline context)
    int entry = -1;                       // index into inline_owner->entries
    std::unique_ptr<TableNode> inline_table;  // index of an inline table value
    // Table items
    std::unique_ptr<TableNode> table;
    // Array-of-tables items
    std::vector<std::unique_ptr<TableNode>> elements;
};

// One key/value pair of an inline table.
struct InlineEntrySpan {
    std::size_t key_begin = 0;
    std::size_t key_end = 0;
    std::size_t eq_end = 0;       // just after "="
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
    std::size_t suffix_end = 0;   // the "," or "}" that follows
    std::vector<std::string> keys;
};

struct TableNode {
    TableKind kind = TableKind::Root;
    TableNode* parent = nullptr;
    std::string key;                    // key in the parent
    std::optional<std::size_t> index;   // element index (AotElement)

    std::vector<std::string> order;     // keys in order of first appearance
    std::map<std::string, ItemNode, std::less<>> items;

    int header = -1;                    // Explicit, AotElement: header expression
    // Dotted tables: where their key/value pairs live.
    TableNode* owner = nullptr;         // the section's table or the inline table
    std::vector<std::string> prefix;    // keys from the owner down to this table
    std::vector<int> exprs;             // section context: key/value lines under it
    std::vector<int> entry_ids;         // inline context: entries under it
    // Inline tables
    std::size_t open = 0;               // offset of "{"
    std::size_t close = 0;              // offset of "}"
    std::vector<InlineEntrySpan> entries;

    ItemNode* find(std::string_view name) {
        auto it = items.find(name);
        return it == items.end() ? nullptr : &it->second;
    }
    const ItemNode* find(std::string_view name) const {
        auto it = items.find(name);
        return it == items.end() ? nullptr : &it->second;
    }
    bool in_inline() const {
        return kind == TableKind::Inline || (kind == TableKind::Dotted && owner != nullptr &&
                                             owner->kind == TableKind::Inline);
    }
};

enum class ExprKind { KeyValue, Table, ArrayTable };

// One line-level expression: a key/value pair or a header. Offsets index the
// document text. The decoration before an expression runs from decor_begin
// (the end of the previous expression's line) to begin.
struct Expr {
    ExprKind kind = ExprKind::KeyValue;
    std::size_t decor_begin = 0;
    std::size_t begin = 0;        // first byte of the key or "["
    std::size_t end = 0;          // after the value or the closing "]"
    std::size_t trail_end = 0;    // after trailing blanks and comment
    std::size_t line_end = 0;     // after the line break (or end of text)
    std::vector<std::string> keys;
    // key/value pairs
    std::size_t key_end = 0;
    std::size_t eq_end = 0;       // just after "="
    std::size_t value_begin = 0;
    int section = -1;             // header expression of its section, -1 for the root
    // headers
    int ordinal = 0;              // 1 for the first header of the document
    std::vector<int> kvs;         // key/value lines of its section
};

struct Index {
    std::vector<Expr> exprs;
    std::vector<int> headers;     // header expressions in document order
    std::vector<int> root_kvs;    // key/value lines before the first header
    std::size_t content_begin = 0;  // after a byte order mark
    std::size_t trailing_begin = 0; // end of the last expression's line
    std::unique_ptr<TableNode> root;

    // End of a header's section: after its last key/value line, else after the header line.
    std::size_t section_end(int header) const;
};

struct ParseError {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t column = 1;
    std::string message;
    std::string text() const;
};

std::optional<Index> parse_index(std::string_view text, ParseError& error);

// The decoded content of a table of the index.
InlineTable decode_node(const TableNode& node);

}  // namespace halvix::platform::toml::detail
