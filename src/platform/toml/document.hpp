#pragma once
// Format-preserving TOML documents.
//
// A `Document` is its text plus an index of where every key, value and header
// sits in it. Reading goes through the index; every edit splices the text and
// reads the result again, so a document is always valid TOML 1.0 and every
// byte an edit does not touch (line breaks, spacing, comments, a missing final
// line break) stays as it was. An edit whose result would not be valid TOML
// fails and changes nothing.
//
// Handles (`TableView`, `TableRef`, `ItemView`, `ItemRef`) name a place by its
// key path, so they stay usable across edits of the same document; a handle
// whose place has gone reports itself invalid and its edits fail. A handle must
// not outlive its document.
//
// Tables marked implicit (see `Table::set_implicit`) write no header of their
// own while they hold no values: an empty implicit table has no text at all
// but can still be looked up and filled. Tables that exist only through a
// header below them (a in [a.b]) read as implicit too.
//
// Where new items go: a new key/value pair comes after the existing pairs of
// its table; a new table goes after the last table of its parent's part of
// the file (or at the given position), its header preceded by a blank line.
// New text uses the document's line break (CRLF when its first line break is
// one).
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/toml/value.hpp"

namespace halvix::platform::toml {

namespace detail {
struct DocState;
}

class Item;
struct TableEntry;

// A standard table built in memory, to be inserted into a document.
class Table {
public:
    Table();
    Table(const Table&);
    Table(Table&&) noexcept;
    Table& operator=(const Table&);
    Table& operator=(Table&&) noexcept;
    ~Table();

    bool is_implicit() const { return implicit_; }
    void set_implicit(bool implicit) { implicit_ = implicit; }
    // Where the header goes: before the first existing header whose position
    // is greater. Unset: the default place.
    std::optional<std::size_t> position() const { return position_; }
    void set_position(std::optional<std::size_t> position) { position_ = position; }
    const Decor& decor() const { return decor_; }
    Decor& decor() { return decor_; }
    void set_decor(Decor decor) { decor_ = std::move(decor); }

    bool empty() const;
    std::size_t size() const;
    const Item* find(std::string_view key) const;
    Item* find(std::string_view key);
    // Inserts, or replaces the item under an existing key keeping its place.
    void insert(std::string key, Item item);
    bool remove(std::string_view key);
    const std::vector<TableEntry>& entries() const;

private:
    std::vector<TableEntry> entries_;
    bool implicit_ = false;
    std::optional<std::size_t> position_;
    Decor decor_;
};

using ArrayOfTables = std::vector<Table>;

class Item {
public:
    Item(Value value);
    Item(Table table);
    Item(ArrayOfTables tables);
    template <class T>
        requires(std::constructible_from<Value, T> && !std::same_as<std::remove_cvref_t<T>, Value> &&
                 !std::same_as<std::remove_cvref_t<T>, Item>)
    Item(T&& value) : Item(Value(std::forward<T>(value))) {}

    ItemKind kind() const;
    const Value* as_value() const { return std::get_if<Value>(&data_); }
    Value* as_value() { return std::get_if<Value>(&data_); }
    const Table* as_table() const { return std::get_if<Table>(&data_); }
    Table* as_table() { return std::get_if<Table>(&data_); }
    const ArrayOfTables* as_array_of_tables() const { return std::get_if<ArrayOfTables>(&data_); }
    ArrayOfTables* as_array_of_tables() { return std::get_if<ArrayOfTables>(&data_); }

private:
    std::variant<Value, Table, ArrayOfTables> data_;
};

struct TableEntry {
    std::string key;
    Item item;
};

// One step of a key path: a key, and for an array of tables the element.
struct PathStep {
    std::string key;
    std::optional<std::size_t> index;
    friend bool operator==(const PathStep&, const PathStep&) = default;
};
using Path = std::vector<PathStep>;

class ItemView;
class ItemRef;

// A table of a document: the root, a standard table (with a header, implicit,
// or made by dotted keys), an element of an array of tables, or an inline table.
class TableView {
public:
    bool valid() const;
    bool is_root() const { return path_.empty(); }
    bool is_inline() const;
    bool is_implicit() const;
    bool is_dotted() const;
    bool is_array_element() const;

    bool empty() const;
    std::size_t size() const;
    std::vector<std::string> keys() const;  // in document order
    bool contains(std::string_view key) const;
    std::optional<ItemView> get(std::string_view key) const;

    // Order of the header among the document's headers (the root is 0, the
    // first header 1); an implicit table takes the first header below it.
    // None for dotted, inline and empty implicit tables.
    std::optional<std::size_t> position() const;
    // The header's decoration; unset parts for tables without a header.
    Decor decor() const;
    // The table's content as values.
    InlineTable decode() const;
    const Path& path() const { return path_; }

protected:
    TableView(detail::DocState* doc, Path path) : doc_(doc), path_(std::move(path)) {}
    detail::DocState* doc_;
    Path path_;
    friend class Document;
    friend class ItemView;
    friend class ItemRef;
    friend class TableRef;
};

class TableRef : public TableView {
public:
    std::optional<ItemRef> get_mut(std::string_view key);
    // Inserts an item, or replaces the one under the key. A value replacing a
    // value keeps the key as written and takes the new value's decoration
    // (unset parts: one space after "=", nothing after the value; inside an
    // inline table the blanks after the old value stay). Standard tables and
    // arrays of tables cannot go into an inline table.
    std::expected<void, std::string> insert(std::string_view key, Item item);
    // True when something was removed; its decoration (comment lines above
    // it) goes with it, and so do the tables below it.
    std::expected<bool, std::string> remove(std::string_view key);
    // Moves a table with its own header (not the tables below it).
    std::expected<void, std::string> set_position(std::size_t position);
    std::expected<void, std::string> set_decor(const Decor& decor);
    std::expected<void, std::string> set_implicit(bool implicit);

private:
    using TableView::TableView;
    friend class Document;
    friend class ItemRef;
};

class ItemView {
public:
    bool valid() const;
    const std::string& key() const { return key_; }
    ItemKind kind() const;                       // inline tables are values
    std::optional<ValueKind> value_kind() const; // set for values
    std::optional<Value> value() const;          // a copy, with its decoration
    std::optional<TableView> as_table() const;   // standard or inline table
    std::size_t array_size() const;              // elements of an array of tables
    std::optional<TableView> array_element(std::size_t index) const;
    // A value's decoration, or a standard table's header decoration.
    Decor decor() const;

protected:
    ItemView(detail::DocState* doc, Path table, std::string key)
        : doc_(doc), table_(std::move(table)), key_(std::move(key)) {}
    detail::DocState* doc_;
    Path table_;
    std::string key_;
    friend class TableView;
    friend class TableRef;
};

class ItemRef : public ItemView {
public:
    std::optional<TableRef> as_table_mut();
    std::optional<TableRef> array_element_mut(std::size_t index);
    std::expected<void, std::string> set_decor(const Decor& decor);

private:
    using ItemView::ItemView;
    friend class TableRef;
};

class Document {
public:
    Document();  // empty
    // Reads a document; the error text says where and what is wrong.
    static std::expected<Document, std::string> parse(std::string_view text);

    Document(const Document& other);
    Document& operator=(const Document& other);
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const std::string& text() const;
    std::string render() const { return text(); }
    TableView root() const;
    TableRef root();

private:
    std::unique_ptr<detail::DocState> state_;
};

// Reads a document into values (tables become inline tables, arrays of tables
// arrays of inline tables).
std::expected<InlineTable, std::string> decode(std::string_view text);

}  // namespace halvix::platform::toml
