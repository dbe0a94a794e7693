/*
 * Keeps a TOML document as its text plus an index parsed from that text, and makes every edit by
 * splicing the text and parsing it again, so comments, spacing and order outside the edited part
 * stay as written. TableView, ItemView and their Ref forms hold only a pointer to the shared
 * DocState and a path, and resolve their node anew on each call, so they follow the document
 * across edits and turn invalid when their table is gone. Each edit builds Splices against the
 * current text and passes them to rebuild (apply, parse, settle the implicit marks, hide headers).
 * It then checks that the new index holds the expected item, and only then replaces the state, so
 * a failed edit leaves the document as it was. Table and Item are detached values that an
 * insertion renders into text.
 */
#include "platform/toml/document.hpp"

#include <algorithm>
#include <utility>

#include "common/try.hpp"
#include "platform/toml/parse_index.hpp"

namespace halvix::platform::toml {

namespace detail {

// The index is parsed from exactly this text, and all its offsets point into it; marks are the
// only part that outlives a reparse.
struct DocState {
    std::string text;
    Index index;
    // Compared as whole paths. settle_marks keeps only those that name a standard table below the
    // root, once each.
    std::vector<Path> marks;  // tables marked implicit
};

}  // namespace detail

namespace {

using detail::DocState;
using detail::Expr;
using detail::ExprKind;
using detail::Index;
using detail::ItemNode;
using detail::TableKind;
using detail::TableNode;

using Result = std::expected<void, std::string>;

// Replaces [begin, end) of the text with `text`. An empty range is a pure insertion. The offsets
// of all splices in one batch refer to the text before any of them.
struct Splice {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// ---- paths ----

bool has_prefix(const Path& path, const Path& prefix) {
    // Steps are compared whole, array index included, and an empty prefix matches every path.
    if (prefix.size() > path.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Works on a copy, so the caller's path is left as it was.
Path join(const Path& path, std::string key, std::optional<std::size_t> index = std::nullopt) {
    Path out = path;
    out.push_back(PathStep{std::move(key), index});
    return out;
}

// A step with an index can only enter an array of tables, and one without can only enter a table
// or a value holding an inline table. Any other pairing, or an index out of range, gives null. The
// empty path gives the root.
TableNode* resolve_table(const Index& index, const Path& path) {
    TableNode* t = index.root.get();
    for (const auto& step : path) {
        ItemNode* item = t->find(step.key);
        if (item == nullptr) return nullptr;
        switch (item->kind) {
            case ItemKind::Table:
                if (step.index) return nullptr;
                t = item->table.get();
                break;
            case ItemKind::ArrayOfTables:
                if (!step.index || *step.index >= item->elements.size()) return nullptr;
                t = item->elements[*step.index].get();
                break;
            case ItemKind::Value:
                if (step.index || !item->inline_table) return nullptr;
                t = item->inline_table.get();
                break;
        }
    }
    return t;
}

// Collects keys while walking up the parents, stopping before the root, then reverses them so they
// read from the top down.
std::vector<std::string> key_path(const TableNode* node) {
    std::vector<std::string> keys;
    for (const TableNode* n = node; n != nullptr && n->kind != TableKind::Root; n = n->parent) {
        keys.push_back(n->key);
    }
    std::reverse(keys.begin(), keys.end());
    return keys;
}

// Linear search for an exact path.
bool is_marked(const DocState& st, const Path& path) {
    return std::find(st.marks.begin(), st.marks.end(), path) != st.marks.end();
}

// An item that reads as a value: values, and tables made by dotted keys
// inside an inline table.
bool reads_as_value(const ItemNode& item) {
    // With this, in `t = { a.b = 1 }` the item `a` reports as a value, the same as the inline
    // table it is written inside.
    return item.kind == ItemKind::Value ||
           (item.kind == ItemKind::Table && item.table->kind == TableKind::Dotted && item.table->in_inline());
}

// ---- text helpers ----

std::string newline_of(std::string_view text) {
    // Only the first line break is looked at: "\r\n" when a '\r' comes right before it, otherwise
    // "\n", and also "\n" for text without any break.
    std::size_t p = text.find('\n');
    if (p != std::string_view::npos && p > 0 && text[p - 1] == '\r') return "\r\n";
    return "\n";
}

// Sorting by begin and then end puts the splices in text order. The sort is stable, so several
// insertions at one offset keep the order they were given in. For example, "abcdef" with {1,3,"X"}
// and {3,3,"Y"} gives "aXYdef". Overlapping, reversed or out-of-range splices make the whole batch
// fail.
std::optional<std::string> apply_splices(std::string_view text, std::vector<Splice> splices) {
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::string out;
    std::size_t pos = 0;
    for (const auto& s : splices) {
        // The earlier splice already consumed text up to pos, so a begin before it means two
        // splices overlap.
        if (s.begin < pos || s.end < s.begin || s.end > text.size()) return std::nullopt;
        out.append(text.substr(pos, s.begin - pos));
        out += s.text;
        pos = s.end;
    }
    out.append(text.substr(pos));
    return out;
}

// Merges removal ranges into disjoint ones; when the last one reaches the end
// of a text without a final line break, the line break before it goes too, so
// the text still ends without one.
std::vector<Splice> merge_removals(std::string_view text, std::size_t content_begin,
                                   std::vector<std::pair<std::size_t, std::size_t>> ranges) {
    // Touching or overlapping ranges merge into one, so [0,5) and [5,9) give [0,9). Empty ranges
    // are dropped.
    std::sort(ranges.begin(), ranges.end());
    std::vector<Splice> out;
    for (const auto& [b, e] : ranges) {
        if (b >= e) continue;
        if (!out.empty() && b <= out.back().end) {
            out.back().end = std::max(out.back().end, e);
        } else {
            out.push_back(Splice{b, e, {}});
        }
    }
    // For example, in "a = 1\nb = 2" removing [6,11) moves the begin back to 5, which leaves "a =
    // 1" rather than "a = 1\n".
    if (!out.empty() && out.back().end == text.size() && !text.empty() && text.back() != '\n') {
        std::size_t b = out.back().begin;
        if (b > content_begin && text[b - 1] == '\n') {
            --b;
            if (b > content_begin && text[b - 1] == '\r') --b;
            // The range is widened only if that does not run into the range before it, so the
            // output stays disjoint.
            if (out.size() < 2 || out[out.size() - 2].end <= b) out.back().begin = b;
        }
    }
    // What was first in the document goes with the blank lines after it, so
    // the document does not start with them.
    if (!out.empty() && out.front().begin <= content_begin) {
        // Each pass skips spaces and tabs and then takes one LF or CRLF line end. In "a = 1\n\n\nb
        // = 2", removing [0,6) grows to [0,8) and leaves "b = 2".
        std::size_t e = out.front().end;
        for (;;) {
            std::size_t k = e;
            while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
            if (k < text.size() && text[k] == '\n') {
                e = k + 1;
            } else if (k + 1 < text.size() && text[k] == '\r' && text[k + 1] == '\n') {
                e = k + 2;
            } else {
                break;
            }
        }
        // Stops short of the next range, so the output stays disjoint for apply_splices.
        if (out.size() < 2 || e <= out[1].begin) out.front().end = e;
    }
    return out;
}

// Only spaces, tabs, CR and LF count as blank, so a comment before `at` counts as content.
bool has_content_before(std::string_view text, std::size_t content_begin, std::size_t at) {
    for (std::size_t k = content_begin; k < at && k < text.size(); ++k) {
        char c = text[k];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
    }
    return false;
}

// Text to insert at `at` for lines that end with a line break: at the end of a
// text without a final line break, the break moves to the front.
std::string place_lines(std::string_view text, std::size_t at, std::string block, const std::string& nl) {
    // For example, inserting "b = 2\n" at the end of "a = 1" gives "a = 1\nb = 2", which again has
    // no final break.
    if (at == text.size() && !text.empty() && text.back() != '\n') {
        if (block.ends_with(nl)) block.resize(block.size() - nl.size());
        return nl + block;
    }
    return block;
}

// A missing prefix becomes one space, so the result reads "key = 1". A missing suffix takes the
// caller's default. A value read through ItemView::value carries the text spans around it as its
// decor, so writing that value back reproduces them.
std::string value_text(const Value& value, std::string_view default_suffix) {
    return value.decor().prefix.value_or(" ") + format_value(value) +
           value.decor().suffix.value_or(std::string(default_suffix));
}

// The key path, then " =", then the value with its decor, all without a line break, which the
// callers add.
std::string kv_line(const std::vector<std::string>& keys, const Value& value) {
    return format_key_path(keys) + " =" + value_text(value, "");
}

// ---- index queries ----

const Expr& expr(const DocState& st, int id) { return st.index.exprs[static_cast<std::size_t>(id)]; }

// The last header (by position) of a table's part of the file: its own header,
// those of the tables below it and, for a table made by dotted keys, the
// header of the section holding it. -1 when there is none.
int last_header(const DocState& st, const TableNode& node) {
    // Compares headers by ordinal, their place among the index's expressions, and recurses through
    // subtables and array elements. Values, inline tables included, have no headers.
    int best = node.header;
    auto consider = [&](int h) {
        if (h >= 0 && (best < 0 || expr(st, h).ordinal > expr(st, best).ordinal)) best = h;
    };
    if (node.kind == TableKind::Dotted && node.owner != nullptr) consider(node.owner->header);
    for (const auto& [key, item] : node.items) {
        if (item.kind == ItemKind::Table) {
            consider(last_header(st, *item.table));
        } else if (item.kind == ItemKind::ArrayOfTables) {
            for (const auto& element : item.elements) consider(last_header(st, *element));
        }
    }
    return best;
}

// The mirror of last_header, without the owner step. It finds where an implicit table's own header
// would go, and which position it reports.
int first_header(const DocState& st, const TableNode& node) {
    int best = node.header;
    auto consider = [&](int h) {
        if (h >= 0 && (best < 0 || expr(st, h).ordinal < expr(st, best).ordinal)) best = h;
    };
    for (const auto& [key, item] : node.items) {
        if (item.kind == ItemKind::Table) {
            consider(first_header(st, *item.table));
        } else if (item.kind == ItemKind::ArrayOfTables) {
            for (const auto& element : item.elements) consider(first_header(st, *element));
        }
    }
    return best;
}

// Where a new table below `node` goes: after the last table of its part of
// the file, else after everything.
std::size_t default_table_target(const DocState& st, const TableNode* node) {
    // Walks up from `node`, so the nearest ancestor that has any header decides, and the new table
    // lands at the end of that header's section as the index reports it. Only a document without
    // any header falls through to trailing_begin.
    for (const TableNode* n = node; n != nullptr; n = n->parent) {
        int h = last_header(st, *n);
        if (h >= 0) return st.index.section_end(h);
        if (n->kind == TableKind::Root) break;
    }
    return st.index.trailing_begin;
}

// ---- virtual tables and implicit marks ----

// Adds empty implicit tables for the steps of `path` that have no text.
void add_virtual_path(DocState& st, const Path& path) {
    // The Virtual nodes are added to the index only and the text is not touched. They vanish at
    // the next parse unless a mark makes settle_marks add them again. The walk stops without error
    // at an indexed step, inside an inline table, or where a step does not fit the item's kind.
    TableNode* t = st.index.root.get();
    for (const auto& step : path) {
        ItemNode* item = t->find(step.key);
        if (item == nullptr) {
            if (step.index || t->in_inline()) return;
            auto node = std::make_unique<TableNode>();
            node->kind = TableKind::Virtual;
            node->parent = t;
            node->key = step.key;
            ItemNode made;
            made.kind = ItemKind::Table;
            made.table = std::move(node);
            // Both the map and the order list must get the key: order is what keys() and size()
            // report.
            t->items.emplace(step.key, std::move(made));
            t->order.push_back(step.key);
            item = t->find(step.key);
        }
        switch (item->kind) {
            case ItemKind::Table:
                if (step.index) return;
                t = item->table.get();
                break;
            case ItemKind::ArrayOfTables:
                if (!step.index || *step.index >= item->elements.size()) return;
                t = item->elements[*step.index].get();
                break;
            case ItemKind::Value:
                if (step.index || !item->inline_table) return;
                t = item->inline_table.get();
                break;
        }
    }
}

// Shorter paths go first, so a marked parent already has its virtual node when its children are
// resolved. A mark is dropped when it is empty, ends in an array index, repeats, has a parent that
// does not resolve or lies inside an inline table, or names an item that is not a standard table.
// A mark whose table is missing gets a virtual node.
void settle_marks(DocState& st) {
    std::vector<Path> marks = std::move(st.marks);
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Path& a, const Path& b) { return a.size() < b.size(); });
    std::vector<Path> kept;
    for (auto& mark : marks) {
        if (mark.empty() || mark.back().index) continue;
        if (std::find(kept.begin(), kept.end(), mark) != kept.end()) continue;
        Path parent(mark.begin(), mark.end() - 1);
        TableNode* p = resolve_table(st.index, parent);
        if (p == nullptr || p->in_inline()) continue;
        ItemNode* item = p->find(mark.back().key);
        if (item == nullptr) {
            add_virtual_path(st, mark);
        } else if (item->kind != ItemKind::Table ||
                   (item->table->kind != TableKind::Explicit && item->table->kind != TableKind::Implicit &&
                    item->table->kind != TableKind::Virtual)) {
            continue;
        }
        kept.push_back(std::move(mark));
    }
    st.marks = std::move(kept);
}

// Headers of marked tables that hold no values are taken out of the text.
std::vector<Splice> hidden_headers(const DocState& st) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& mark : st.marks) {
        TableNode* t = resolve_table(st.index, mark);
        if (t == nullptr || t->kind != TableKind::Explicit) continue;
        const Expr& h = expr(st, t->header);
        if (!h.kvs.empty()) continue;
        ranges.emplace_back(h.decor_begin, h.line_end);
    }
    if (ranges.empty()) return {};
    return merge_removals(st.text, st.index.content_begin, std::move(ranges));
}

// Hiding headers changes the text, and that text is parsed again, so the loop repeats until a
// round hides nothing. After four rounds it gives up with an error. The marks carry over from
// round to round after settle_marks has filtered them.
std::expected<DocState, std::string> build(std::string text, std::vector<Path> marks) {
    for (int round = 0; round < 4; ++round) {
        detail::ParseError error;
        auto index = detail::parse_index(text, error);
        if (!index) return std::unexpected(error.text());
        DocState st{std::move(text), std::move(*index), std::move(marks)};
        settle_marks(st);
        auto splices = hidden_headers(st);
        if (splices.empty()) return st;
        auto next = apply_splices(st.text, std::move(splices));
        if (!next) return std::unexpected(std::string("the edit could not be applied"));
        text = std::move(*next);
        marks = std::move(st.marks);
    }
    return std::unexpected(std::string("the edit could not be applied"));
}

// A splice that cannot be applied and a result that does not parse give different messages. The
// parser's own message is wrapped in the second one.
std::expected<DocState, std::string> rebuild(const DocState& st, std::vector<Splice> splices,
                                             std::vector<Path> marks) {
    auto text = apply_splices(st.text, std::move(splices));
    if (!text) return std::unexpected(std::string("the edit could not be applied"));
    auto next = build(std::move(*text), std::move(marks));
    if (!next) return std::unexpected("the edit would not leave valid TOML (" + next.error() + ")");
    return next;
}

// Drops the mark of the removed item and every mark below it, because a later mark would name a
// table that no longer exists.
std::vector<Path> marks_without(const std::vector<Path>& marks, const Path& removed) {
    std::vector<Path> out;
    for (const auto& mark : marks) {
        if (!has_prefix(mark, removed)) out.push_back(mark);
    }
    return out;
}

// ---- removal ----

void collect_table_ranges(const DocState& st, const TableNode& t,
                          std::vector<std::pair<std::size_t, std::size_t>>& out);

// A plain value takes its whole line with the decoration before it. Tables contribute their own
// ranges recursively, and each array element contributes its own.
void collect_item_ranges(const DocState& st, const ItemNode& item,
                         std::vector<std::pair<std::size_t, std::size_t>>& out) {
    switch (item.kind) {
        case ItemKind::Value: {
            const Expr& e = expr(st, item.expr);
            out.emplace_back(e.decor_begin, e.line_end);
            break;
        }
        case ItemKind::Table: collect_table_ranges(st, *item.table, out); break;
        case ItemKind::ArrayOfTables:
            for (const auto& element : item.elements) collect_table_ranges(st, *element, out);
            break;
    }
}

// A header's range runs to the end of its section, which covers the table's own key/value lines. A
// dotted table has no header, so the lines of its dotted keys are taken one by one. An implicit
// table adds nothing itself, only through its children.
void collect_table_ranges(const DocState& st, const TableNode& t,
                          std::vector<std::pair<std::size_t, std::size_t>>& out) {
    if (t.header >= 0) {
        const Expr& h = expr(st, t.header);
        out.emplace_back(h.decor_begin, st.index.section_end(t.header));
    }
    if (t.kind == TableKind::Dotted) {
        for (int id : t.exprs) out.emplace_back(expr(st, id).decor_begin, expr(st, id).line_end);
    }
    for (const auto& [key, item] : t.items) {
        if (item.kind == ItemKind::Value) continue;  // inside the ranges above
        collect_item_ranges(st, item, out);
    }
}

// Rewrites the entries of an inline table without those in `drop`, keeping
// the text of the others and the separators after them.
Splice inline_without(const DocState& st, const TableNode& table, const std::vector<int>& drop) {
    // Between two kept entries, the separator text that followed the earlier one in the source is
    // copied. For example, dropping b from `{ a = 1, b = 2, c = 3 }` gives `{ a = 1, c = 3 }`.
    // Dropping every entry empties the space between the braces.
    const auto& entries = table.entries;
    std::vector<int> keep;
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        if (std::find(drop.begin(), drop.end(), i) == drop.end()) keep.push_back(i);
    }
    std::string_view text = st.text;
    if (keep.empty()) return Splice{table.open + 1, table.close, {}};
    std::string out;
    for (std::size_t k = 0; k < keep.size(); ++k) {
        const auto& entry = entries[static_cast<std::size_t>(keep[k])];
        if (k != 0) {
            const auto& previous = entries[static_cast<std::size_t>(keep[k - 1])];
            // keep[k-1] + 1 is always a valid entry, because keep[k] comes after it.
            const auto& after_previous = entries[static_cast<std::size_t>(keep[k - 1] + 1)];
            out.append(text.substr(previous.value_end, after_previous.key_begin - previous.value_end));
        }
        out.append(text.substr(entry.key_begin, entry.value_end - entry.key_begin));
    }
    return Splice{entries.front().key_begin, entries.back().value_end, std::move(out)};
}

// The splices that take an item out of the text.
std::vector<Splice> removal_splices(const DocState& st, const ItemNode& item) {
    // A value inside an inline table loses only its entry. A dotted table inside an inline table
    // loses all the entries that made it. Everything else is cut out by merged line ranges.
    if (item.kind == ItemKind::Value && item.inline_owner != nullptr) {
        return {inline_without(st, *item.inline_owner, {item.entry})};
    }
    if (item.kind == ItemKind::Table && item.table->in_inline()) {
        return {inline_without(st, *item.table->owner, item.table->entry_ids)};
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    collect_item_ranges(st, item, ranges);
    return merge_removals(st.text, st.index.content_begin, std::move(ranges));
}

// ---- insertion ----

struct Rendered {
    // Header and value lines, each ending with the document's line break.
    std::string text;
    // Paths of the implicit tables met while rendering, to be marked after the insertion.
    std::vector<Path> marks;
    // Stays true unless the first header written took its prefix from the table's own decor.
    // table_block then adds a blank line after the block only in the default case.
    bool default_first_prefix = true;
};

// Depth first: a table's header and its plain values come first, then its subtables and array
// elements in entry order. An implicit table that is not an array element gets marked, and it gets
// no header when it holds no values, since its descendants define it. `first` is shared through
// the recursion, so only the first header written gets first_prefix and each later one gets a line
// break before it.
void render_table(const std::vector<std::string>& keys, const Path& path, const Table& table,
                  bool element, const std::string& nl, bool& first, const std::string& first_prefix,
                  Rendered& out) {
    bool has_values = false;
    for (const auto& entry : table.entries()) {
        if (entry.item.kind() == ItemKind::Value) has_values = true;
    }
    if (table.is_implicit() && !element) out.marks.push_back(path);
    bool visible = element || !table.is_implicit() || has_values;
    if (visible) {
        std::string prefix;
        if (table.decor().prefix) {
            prefix = *table.decor().prefix;
            if (first) out.default_first_prefix = false;
        } else {
            prefix = first ? first_prefix : nl;
        }
        first = false;
        out.text += prefix;
        out.text += element ? "[[" : "[";
        out.text += format_key_path(keys);
        out.text += element ? "]]" : "]";
        out.text += table.decor().suffix.value_or("");
        out.text += nl;
        for (const auto& entry : table.entries()) {
            if (const Value* value = entry.item.as_value()) {
                out.text += kv_line({entry.key}, *value) + nl;
            }
        }
    }
    for (const auto& entry : table.entries()) {
        std::vector<std::string> child_keys = keys;
        child_keys.push_back(entry.key);
        if (const Table* child = entry.item.as_table()) {
            render_table(child_keys, join(path, entry.key), *child, false, nl, first, first_prefix, out);
        } else if (const ArrayOfTables* tables = entry.item.as_array_of_tables()) {
            for (std::size_t i = 0; i < tables->size(); ++i) {
                render_table(child_keys, join(path, entry.key, i), (*tables)[i], true, nl, first, first_prefix,
                             out);
            }
        }
    }
}

// Header lines for tables at `at`: a blank line before the first one unless
// nothing precedes it, one after the block when a header follows directly.
std::optional<Splice> table_block(const DocState& st, std::size_t at, const std::vector<std::string>& keys,
                                  const Path& path, const Item& item, std::vector<Path>& marks) {
    // first_prefix is a line break, and so a blank line, only when non-blank text comes before
    // `at`.
    std::string nl = newline_of(st.text);
    std::string first_prefix = has_content_before(st.text, st.index.content_begin, at) ? nl : "";
    Rendered out;
    bool first = true;
    if (const Table* table = item.as_table()) {
        render_table(keys, path, *table, false, nl, first, first_prefix, out);
    } else if (const ArrayOfTables* tables = item.as_array_of_tables()) {
        // For an array of tables, `path` ends at the array's key without an index, and each
        // element gets that key with its own index.
        Path base(path.begin(), path.end() - 1);
        for (std::size_t i = 0; i < tables->size(); ++i) {
            render_table(keys, join(base, path.back().key, i), (*tables)[i], true, nl, first, first_prefix, out);
        }
    }
    // The marks are added even when nothing is written. A table that is entirely implicit and
    // empty then survives as a mark alone.
    marks.insert(marks.end(), out.marks.begin(), out.marks.end());
    if (out.text.empty()) return std::nullopt;
    // The block already ends with a line break. One more leaves a blank line before a header that
    // starts right at `at`.
    if (out.default_first_prefix && at < st.text.size() && st.text[at] == '[') out.text += nl;
    return Splice{at, at, place_lines(st.text, at, std::move(out.text), nl)};
}

// A key/value pair for table `t`.
std::expected<Splice, std::string> value_insertion(const DocState& st, const TableNode& t, const std::string& key,
                                                   const Value& value) {
    // Inside an inline table, the pair goes right after the entry that comes last: the owner's
    // last entry, or the highest entry made by this dotted table. The key path includes the dotted
    // prefix, so it reads the same as the keys around it.
    std::string nl = newline_of(st.text);
    if (t.in_inline()) {
        const TableNode& owner = t.kind == TableKind::Inline ? t : *t.owner;
        std::vector<std::string> keys = t.kind == TableKind::Inline ? std::vector<std::string>{} : t.prefix;
        keys.push_back(key);
        std::string pair = format_key_path(keys) + " =" + value_text(value, "");
        int last = -1;
        if (t.kind == TableKind::Inline) {
            last = static_cast<int>(owner.entries.size()) - 1;
        } else if (!t.entry_ids.empty()) {
            last = *std::max_element(t.entry_ids.begin(), t.entry_ids.end());
        }
        // With no entry to follow, everything between the braces is replaced, so `{}` becomes `{ k
        // = 1 }`.
        if (last < 0) return Splice{owner.open + 1, owner.close, " " + pair + " "};
        std::size_t at = owner.entries[static_cast<std::size_t>(last)].value_end;
        return Splice{at, at, ", " + pair};
    }
    switch (t.kind) {
        case TableKind::Root:
        case TableKind::Explicit:
        case TableKind::AotElement: {
            // The line goes after the table's last key/value line, or right after its header when
            // it has none. Root values in a document that starts with a header go before that
            // header, with a blank line between. In a document with neither values nor headers
            // they go at the end.
            const std::vector<int>& kvs = t.kind == TableKind::Root ? st.index.root_kvs : expr(st, t.header).kvs;
            std::string line = kv_line({key}, value) + nl;
            std::size_t at = 0;
            if (!kvs.empty()) {
                at = expr(st, kvs.back()).line_end;
            } else if (t.kind != TableKind::Root) {
                at = expr(st, t.header).line_end;
            } else if (!st.index.headers.empty()) {
                at = st.index.content_begin;
                if (at < st.text.size() && st.text[at] == '[') line += nl;
            } else {
                at = st.text.size();
            }
            return Splice{at, at, place_lines(st.text, at, std::move(line), nl)};
        }
        case TableKind::Dotted: {
            std::size_t at = 0;
            // The pair goes after the last line of this dotted table, with the full dotted key, so
            // prefix {a, b} and key c give "a.b.c = ...".
            for (int id : t.exprs) at = std::max(at, expr(st, id).line_end);
            std::vector<std::string> keys = t.prefix;
            keys.push_back(key);
            return Splice{at, at, place_lines(st.text, at, kv_line(keys, value) + nl, nl)};
        }
        case TableKind::Implicit:
        case TableKind::Virtual: {
            // The table gets a header of its own: before the first table below
            // it, or where a new table goes.
            std::size_t at = 0;
            // For example, with `a` defined only by `[a.b]`, inserting x into a writes "[a]\nx =
            // ...\n" before the decoration of `[a.b]`. A blank line goes before the block when
            // content precedes it, and one goes after when a '[' follows.
            int first = t.kind == TableKind::Implicit ? first_header(st, t) : -1;
            at = first >= 0 ? expr(st, first).decor_begin : default_table_target(st, t.parent);
            std::string block = "[" + format_key_path(key_path(&t)) + "]" + nl + kv_line({key}, value) + nl;
            if (has_content_before(st.text, st.index.content_begin, at)) block = nl + block;
            if (at < st.text.size() && st.text[at] == '[') block += nl;
            return Splice{at, at, place_lines(st.text, at, std::move(block), nl)};
        }
        case TableKind::Inline: break;
    }
    return std::unexpected(std::string("the table cannot take a value"));
}

// Reports Value for anything that reads as one, just as ItemView::kind does, so the checks after
// an edit agree with what views show. Gives none when the table or the key is missing.
std::optional<ItemKind> kind_at(const DocState& st, const Path& table, const std::string& key) {
    TableNode* t = resolve_table(st.index, table);
    if (t == nullptr) return std::nullopt;
    const ItemNode* item = t->find(key);
    if (item == nullptr) return std::nullopt;
    return reads_as_value(*item) ? ItemKind::Value : item->kind;
}

// Turns an offset in the text before the removals into one in the text after them. The ranges must
// be disjoint; their order does not matter. For example, with offset 20, a removal [5,10) gives
// 15, and a removal [18,25) that covers the offset gives 18, its start.
std::size_t map_offset(std::size_t offset, const std::vector<Splice>& removals) {
    std::size_t out = offset;
    for (const auto& r : removals) {
        if (r.end <= offset) {
            out -= r.end - r.begin;
        } else if (r.begin < offset) {
            out -= offset - r.begin;
        }
    }
    return out;
}

// The root is 0. A table with its own header gives that header's ordinal, and an implicit table
// gives the ordinal of its first descendant header. A dotted, inline or virtual table has no
// position.
std::optional<std::size_t> header_position(const DocState& st, const TableNode& t) {
    switch (t.kind) {
        case TableKind::Root: return 0;
        case TableKind::Explicit:
        case TableKind::AotElement: return static_cast<std::size_t>(expr(st, t.header).ordinal);
        case TableKind::Implicit: {
            int h = first_header(st, t);
            if (h < 0) return std::nullopt;
            return static_cast<std::size_t>(expr(st, h).ordinal);
        }
        default: return std::nullopt;
    }
}

// The offset in the text before a removal where a table with `position`
// goes: the decoration start of the first remaining header with a greater
// position; none means the end.
std::optional<std::size_t> position_target(const DocState& st, std::size_t position,
                                           const std::vector<Splice>& removals) {
    // A header counts as removed when its begin lies inside a removal range. This keeps the table
    // being moved or replaced from serving as its own anchor.
    for (int h : st.index.headers) {
        const Expr& e = expr(st, h);
        if (static_cast<std::size_t>(e.ordinal) <= position) continue;
        bool removed = std::any_of(removals.begin(), removals.end(),
                                   [&](const Splice& r) { return r.begin <= e.begin && e.begin < r.end; });
        if (!removed) return e.decor_begin;
    }
    return std::nullopt;
}

// Works in two rebuilds, first removing the old item and then inserting the new one. Neither
// touches `st` until the result has passed the final check. Marks at and below the item path are
// dropped first, since the new item brings its own through table_block.
Result do_insert(DocState& st, const Path& table_path, const std::string& key, const Item& item) {
    TableNode* t = resolve_table(st.index, table_path);
    if (t == nullptr) return std::unexpected(std::string("the table is no longer in the document"));
    if (item.kind() != ItemKind::Value && t->in_inline()) {
        return std::unexpected(std::string("an inline table can only hold values"));
    }
    if (const ArrayOfTables* tables = item.as_array_of_tables(); tables != nullptr && tables->empty()) {
        return std::unexpected(std::string("an empty array of tables cannot be written"));
    }
    Path item_path = join(table_path, key);
    std::vector<Path> marks = marks_without(st.marks, item_path);
    ItemNode* old = t->find(key);

    if (const Value* value = item.as_value(); value != nullptr && old != nullptr && old->kind == ItemKind::Value) {
        // In place: the key and everything before "=" stay.
        Splice splice;
        // Inside an inline table, the blanks between the old value and its separator become the
        // default suffix. This keeps the spacing before a following comma or brace when the new
        // value has no suffix of its own.
        if (old->inline_owner != nullptr) {
            const auto& entry = old->inline_owner->entries[static_cast<std::size_t>(old->entry)];
            std::string_view blanks = std::string_view(st.text).substr(entry.value_end, entry.suffix_end - entry.value_end);
            splice = Splice{entry.eq_end, entry.suffix_end, value_text(*value, blanks)};
        } else {
            const Expr& e = expr(st, old->expr);
            splice = Splice{e.eq_end, e.trail_end, value_text(*value, "")};
        }
        auto next = rebuild(st, {std::move(splice)}, std::move(marks));
        HALVIX_TRY(next);
        // Checks that the new text still parses with a value at the key, since the formatted value
        // could change how the line reads.
        if (kind_at(*next, table_path, key) != ItemKind::Value) {
            return std::unexpected(std::string("the edit did not give the expected document"));
        }
        st = std::move(*next);
        return {};
    }

    // Take the old item out first, then insert into the text that remains.
    std::vector<Splice> removals;
    // Computed against the current text, like the position target below. Both stay valid for the
    // text before the removal.
    if (old != nullptr) removals = removal_splices(st, *old);
    std::optional<std::size_t> target;
    bool use_position = false;
    if (const Table* table = item.as_table(); table != nullptr && table->position()) use_position = true;
    if (const ArrayOfTables* tables = item.as_array_of_tables();
        tables != nullptr && !tables->empty() && tables->front().position()) {
        use_position = true;
    }
    std::size_t position = 0;
    if (use_position) {
        position = item.as_table() ? *item.as_table()->position() : *item.as_array_of_tables()->front().position();
        // The anchor is found in the original text and then shifted by the removals, because the
        // removal rebuild parses a new index.
        if (auto at = position_target(st, position, removals)) target = map_offset(*at, removals);
    }
    auto work = rebuild(st, removals, marks);
    HALVIX_TRY(work);
    // Taking the old item out may have taken out a table that existed only
    // through it; it stays as an empty implicit table.
    std::vector<Path> keep_alive;
    // Any ancestor that no longer resolves after the removal is remembered. Marking it later keeps
    // it as an empty implicit table when the insertion writes no text.
    for (std::size_t n = 1; n <= table_path.size(); ++n) {
        Path prefix(table_path.begin(), table_path.begin() + static_cast<long>(n));
        if (resolve_table(work->index, prefix) == nullptr) keep_alive.push_back(prefix);
    }
    add_virtual_path(*work, table_path);
    TableNode* parent = resolve_table(work->index, table_path);
    if (parent == nullptr) return std::unexpected(std::string("the table is no longer in the document"));

    std::vector<Splice> splices;
    std::vector<Path> final_marks = work->marks;
    if (const Value* value = item.as_value()) {
        auto splice = value_insertion(*work, *parent, key, *value);
        HALVIX_TRY(splice);
        splices.push_back(std::move(*splice));
    } else {
        // With an explicit position but no later header to stand before, the table goes to the
        // trailing part of the document.
        std::size_t at = use_position ? target.value_or(work->index.trailing_begin)
                                      : default_table_target(*work, parent);
        std::vector<std::string> keys = key_path(parent);
        keys.push_back(key);
        if (auto splice = table_block(*work, at, keys, item_path, item, final_marks)) {
            splices.push_back(std::move(*splice));
        } else {
            // Nothing was rendered, so without these marks the vanished ancestors would be lost at
            // the next parse.
            final_marks.insert(final_marks.end(), keep_alive.begin(), keep_alive.end());
        }
    }
    auto next = rebuild(*work, std::move(splices), std::move(final_marks));
    HALVIX_TRY(next);
    auto kind = kind_at(*next, table_path, key);
    // Also checks that the element count matches, so an array of tables that merged with, or split
    // from, other text counts as a failure.
    bool ok = kind == item.kind();
    if (ok && item.kind() == ItemKind::ArrayOfTables) {
        TableNode* placed = resolve_table(next->index, table_path);
        ItemNode* node = placed == nullptr ? nullptr : placed->find(key);
        const auto* tables = item.as_array_of_tables();
        ok = node != nullptr && tables != nullptr && node->elements.size() == tables->size();
    }
    if (!ok) return std::unexpected(std::string("the edit did not give the expected document"));
    st = std::move(*next);
    return {};
}

// A missing table or key is not an error: it gives false and leaves the document unchanged.
// Afterwards the key must be gone entirely.
std::expected<bool, std::string> do_remove(DocState& st, const Path& table_path, std::string_view key) {
    TableNode* t = resolve_table(st.index, table_path);
    if (t == nullptr) return false;
    ItemNode* old = t->find(key);
    if (old == nullptr) return false;
    Path item_path = join(table_path, std::string(key));
    auto next = rebuild(st, removal_splices(st, *old), marks_without(st.marks, item_path));
    HALVIX_TRY(next);
    if (kind_at(*next, table_path, std::string(key))) {
        return std::unexpected(std::string("the edit did not give the expected document"));
    }
    st = std::move(*next);
    return true;
}

// The spans of a header's decoration.
struct DecorSpans {
    // The prefix runs from after "=" (or from a header's decoration start) to the value or header
    // itself. The suffix runs from the end of the value or header to the end of what trails it.
    std::size_t prefix_begin, prefix_end, suffix_begin, suffix_end;
};

// Values inside an inline table use the entry's offsets, and other values use their expression's
// offsets. Tables give spans only when they have a header of their own, so dotted and implicit
// tables, and arrays of tables, have none.
std::optional<DecorSpans> item_decor_spans(const DocState& st, const ItemNode& item) {
    if (item.kind == ItemKind::Value) {
        if (item.inline_owner != nullptr) {
            const auto& e = item.inline_owner->entries[static_cast<std::size_t>(item.entry)];
            return DecorSpans{e.eq_end, e.value_begin, e.value_end, e.suffix_end};
        }
        const Expr& e = expr(st, item.expr);
        return DecorSpans{e.eq_end, e.value_begin, e.end, e.trail_end};
    }
    if (item.kind == ItemKind::Table && item.table->header >= 0) {
        const Expr& h = expr(st, item.table->header);
        return DecorSpans{h.decor_begin, h.begin, h.end, h.trail_end};
    }
    return std::nullopt;
}

Decor decor_from(const DocState& st, const DecorSpans& spans) {
    std::string_view text = st.text;
    return Decor{std::string(text.substr(spans.prefix_begin, spans.prefix_end - spans.prefix_begin)),
                 std::string(text.substr(spans.suffix_begin, spans.suffix_end - spans.suffix_begin))};
}

// Only the parts that are set are replaced. The prefix span ends before the suffix span begins, so
// the two splices can go in one batch. The marks are carried over unchanged.
Result set_decor_spans(DocState& st, const DecorSpans& spans, const Decor& decor) {
    std::vector<Splice> splices;
    if (decor.prefix) splices.push_back(Splice{spans.prefix_begin, spans.prefix_end, *decor.prefix});
    if (decor.suffix) splices.push_back(Splice{spans.suffix_begin, spans.suffix_end, *decor.suffix});
    auto next = rebuild(st, std::move(splices), st.marks);
    HALVIX_TRY(next);
    st = std::move(*next);
    return {};
}

}  // namespace

// ---- Table and Item ----

Table::Table() = default;
// Copies and moves are member-wise over the entry list.
Table::Table(const Table&) = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(const Table&) = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

bool Table::empty() const { return entries_.empty(); }
std::size_t Table::size() const { return entries_.size(); }

// Linear search, first match. Entries keep their insertion order, and render_table writes them in
// that order.
const Item* Table::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key == key) return &entry.item;
    }
    return nullptr;
}

Item* Table::find(std::string_view key) {
    for (auto& entry : entries_) {
        if (entry.key == key) return &entry.item;
    }
    return nullptr;
}

// An existing key keeps its place in the order and only its item is replaced. New keys go to the
// end.
void Table::insert(std::string key, Item item) {
    if (Item* existing = find(key)) {
        *existing = std::move(item);
        return;
    }
    entries_.push_back(TableEntry{std::move(key), std::move(item)});
}

// Erases the first entry with the key, and gives false when there is none.
bool Table::remove(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TableEntry& e) { return e.key == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

const std::vector<TableEntry>& Table::entries() const { return entries_; }

Item::Item(Value value) : data_(std::move(value)) {}
Item::Item(Table table) : data_(std::move(table)) {}
Item::Item(ArrayOfTables tables) : data_(std::move(tables)) {}

// The variant's alternatives are in the order of the constructors: value, table, array of tables.
ItemKind Item::kind() const {
    switch (data_.index()) {
        case 0: return ItemKind::Value;
        case 1: return ItemKind::Table;
        default: return ItemKind::ArrayOfTables;
    }
}

// ---- TableView ----

namespace {
// Each view call goes through this, so a view never holds a node pointer that a rebuild could
// leave dangling.
TableNode* node_of(detail::DocState* doc, const Path& path) {
    return doc == nullptr ? nullptr : resolve_table(doc->index, path);
}
}  // namespace

bool TableView::valid() const { return node_of(doc_, path_) != nullptr; }

bool TableView::is_inline() const {
    TableNode* t = node_of(doc_, path_);
    return t != nullptr && t->in_inline();
}

// An explicit table that is still marked has values in its header section, because build removes
// the header of one that has none. It reads as implicit all the same.
bool TableView::is_implicit() const {
    TableNode* t = node_of(doc_, path_);
    if (t == nullptr) return false;
    return t->kind == TableKind::Implicit || t->kind == TableKind::Virtual ||
           (t->kind == TableKind::Explicit && is_marked(*doc_, path_));
}

bool TableView::is_dotted() const {
    TableNode* t = node_of(doc_, path_);
    return t != nullptr && t->kind == TableKind::Dotted;
}

bool TableView::is_array_element() const {
    TableNode* t = node_of(doc_, path_);
    return t != nullptr && t->kind == TableKind::AotElement;
}

bool TableView::empty() const { return size() == 0; }

// Counts every key of the table: values, subtables and arrays of tables.
std::size_t TableView::size() const {
    TableNode* t = node_of(doc_, path_);
    return t == nullptr ? 0 : t->order.size();
}

std::vector<std::string> TableView::keys() const {
    TableNode* t = node_of(doc_, path_);
    return t == nullptr ? std::vector<std::string>{} : t->order;
}

bool TableView::contains(std::string_view key) const {
    TableNode* t = node_of(doc_, path_);
    return t != nullptr && t->find(key) != nullptr;
}

// The key is copied into the view, which resolves it again on each call.
std::optional<ItemView> TableView::get(std::string_view key) const {
    if (!contains(key)) return std::nullopt;
    return ItemView(doc_, path_, std::string(key));
}

std::optional<std::size_t> TableView::position() const {
    TableNode* t = node_of(doc_, path_);
    if (t == nullptr) return std::nullopt;
    return header_position(*doc_, *t);
}

// A table without a header of its own, such as the root or a dotted or implicit table, reports
// empty decor.
Decor TableView::decor() const {
    TableNode* t = node_of(doc_, path_);
    if (t == nullptr || t->header < 0) return {};
    const Expr& h = expr(*doc_, t->header);
    return decor_from(*doc_, DecorSpans{h.decor_begin, h.begin, h.end, h.trail_end});
}

// The result is detached from the document; a table that no longer resolves gives an empty one.
InlineTable TableView::decode() const {
    TableNode* t = node_of(doc_, path_);
    if (t == nullptr) return {};
    return detail::decode_node(*t);
}

// ---- TableRef ----

std::optional<ItemRef> TableRef::get_mut(std::string_view key) {
    if (!contains(key)) return std::nullopt;
    return ItemRef(doc_, path_, std::string(key));
}

std::expected<void, std::string> TableRef::insert(std::string_view key, Item item) {
    // `key` is copied, because do_insert may build paths from it after the text it points into has
    // been replaced.
    if (doc_ == nullptr) return std::unexpected(std::string("no document"));
    return do_insert(*doc_, path_, std::string(key), item);
}

std::expected<bool, std::string> TableRef::remove(std::string_view key) {
    // Without a document there is nothing to remove, so this gives false rather than an error.
    if (doc_ == nullptr) return false;
    return do_remove(*doc_, path_, key);
}

std::expected<void, std::string> TableRef::set_position(std::size_t position) {
    // Moves only the table's own section, from its decoration start to its section end, verbatim.
    // Subtables with their own headers stay where they are. The target is computed on the old text
    // and mapped past the removal, then the block is inserted in a second rebuild.
    TableNode* t = node_of(doc_, path_);
    if (t == nullptr) return std::unexpected(std::string("the table is no longer in the document"));
    if (t->kind != TableKind::Explicit) {
        return std::unexpected(std::string("only a table with its own header can be moved"));
    }
    DocState& st = *doc_;
    const Expr& h = expr(st, t->header);
    std::string nl = newline_of(st.text);
    std::string block = st.text.substr(h.decor_begin, st.index.section_end(t->header) - h.decor_begin);
    // A section at the end of a text without a final line break gets one, so the header that
    // follows it after the move starts on its own line.
    if (!block.ends_with('\n')) block += nl;
    std::vector<Splice> removals =
        merge_removals(st.text, st.index.content_begin, {{h.decor_begin, st.index.section_end(t->header)}});
    std::optional<std::size_t> target;
    if (auto at = position_target(st, position, removals)) target = map_offset(*at, removals);
    auto work = rebuild(st, removals, st.marks);
    HALVIX_TRY(work);
    std::size_t at = target.value_or(work->index.trailing_begin);
    auto next = rebuild(*work, {Splice{at, at, place_lines(work->text, at, std::move(block), nl)}}, work->marks);
    HALVIX_TRY(next);
    TableNode* moved = resolve_table(next->index, path_);
    if (moved == nullptr || moved->kind != TableKind::Explicit) {
        return std::unexpected(std::string("the edit did not give the expected document"));
    }
    st = std::move(*next);
    return {};
}

// Replaces the whitespace and comments before the header and the text after it on its line. Tables
// without a header of their own are refused.
std::expected<void, std::string> TableRef::set_decor(const Decor& decor) {
    TableNode* t = node_of(doc_, path_);
    if (t == nullptr) return std::unexpected(std::string("the table is no longer in the document"));
    if (t->header < 0) return std::unexpected(std::string("the table has no header of its own"));
    const Expr& h = expr(*doc_, t->header);
    return set_decor_spans(*doc_, DecorSpans{h.decor_begin, h.begin, h.end, h.trail_end}, decor);
}

// Marking only adds the mark: build then removes the header if it holds no values, and otherwise
// keeps it. Unmarking an explicit table only drops the mark. Unmarking an implicit or virtual
// table writes a bare header for it, where value_insertion would put one, so `[a.b]` alone with a
// unmarked becomes "[a]", a blank line and "[a.b]".
std::expected<void, std::string> TableRef::set_implicit(bool implicit) {
    TableNode* t = node_of(doc_, path_);
    if (t == nullptr) return std::unexpected(std::string("the table is no longer in the document"));
    if (path_.empty() || (t->kind != TableKind::Explicit && t->kind != TableKind::Implicit &&
                          t->kind != TableKind::Virtual)) {
        return std::unexpected(std::string("only a standard table below the root can be implicit"));
    }
    DocState& st = *doc_;
    std::vector<Path> marks = st.marks;
    std::vector<Splice> splices;
    if (implicit) {
        if (!is_marked(st, path_)) marks.push_back(path_);
    } else {
        std::erase(marks, path_);
        if (t->kind != TableKind::Explicit) {
            std::string nl = newline_of(st.text);
            int first = t->kind == TableKind::Implicit ? first_header(st, *t) : -1;
            std::size_t at = first >= 0 ? expr(st, first).decor_begin : default_table_target(st, t->parent);
            std::string block = "[" + format_key_path(key_path(t)) + "]" + nl;
            if (has_content_before(st.text, st.index.content_begin, at)) block = nl + block;
            if (at < st.text.size() && st.text[at] == '[') block += nl;
            splices.push_back(Splice{at, at, place_lines(st.text, at, std::move(block), nl)});
        }
    }
    auto next = rebuild(st, std::move(splices), std::move(marks));
    HALVIX_TRY(next);
    st = std::move(*next);
    return {};
}

// ---- ItemView / ItemRef ----

namespace {
const ItemNode* item_of(detail::DocState* doc, const Path& table, std::string_view key) {
    TableNode* t = node_of(doc, table);
    return t == nullptr ? nullptr : t->find(key);
}
}  // namespace

// Resolves the table path and then the key on every call.
bool ItemView::valid() const { return item_of(doc_, table_, key_) != nullptr; }

// A missing item also reports Value; valid() tells the two apart.
ItemKind ItemView::kind() const {
    const ItemNode* item = item_of(doc_, table_, key_);
    if (item == nullptr) return ItemKind::Value;
    return reads_as_value(*item) ? ItemKind::Value : item->kind;
}

// A table made by dotted keys inside an inline table reads as an inline table value.
std::optional<ValueKind> ItemView::value_kind() const {
    const ItemNode* item = item_of(doc_, table_, key_);
    if (item == nullptr || !reads_as_value(*item)) return std::nullopt;
    if (item->kind == ItemKind::Table) return ValueKind::InlineTable;
    return item->value.kind();
}

// The decor comes from the text around the value, so it matches what set_decor and an in-place
// insert would write. A dotted table inside an inline table is decoded into a value without decor.
std::optional<Value> ItemView::value() const {
    const ItemNode* item = item_of(doc_, table_, key_);
    if (item == nullptr || !reads_as_value(*item)) return std::nullopt;
    if (item->kind == ItemKind::Table) return Value(detail::decode_node(*item->table));
    Value out = item->value;
    if (auto spans = item_decor_spans(*doc_, *item)) out.set_decor(decor_from(*doc_, *spans));
    return out;
}

// Tables and values holding inline tables give a view; arrays of tables go through array_element.
std::optional<TableView> ItemView::as_table() const {
    const ItemNode* item = item_of(doc_, table_, key_);
    if (item == nullptr) return std::nullopt;
    if (item->kind == ItemKind::Table || (item->kind == ItemKind::Value && item->inline_table)) {
        return TableView(doc_, join(table_, key_));
    }
    return std::nullopt;
}

// Zero both for a missing item and for an item of another kind.
std::size_t ItemView::array_size() const {
    const ItemNode* item = item_of(doc_, table_, key_);
    if (item == nullptr || item->kind != ItemKind::ArrayOfTables) return 0;
    return item->elements.size();
}

// The bound check through array_size also covers a missing item.
std::optional<TableView> ItemView::array_element(std::size_t index) const {
    if (index >= array_size()) return std::nullopt;
    return TableView(doc_, join(table_, key_, index));
}

Decor ItemView::decor() const {
    const ItemNode* item = item_of(doc_, table_, key_);
    if (item == nullptr) return {};
    auto spans = item_decor_spans(*doc_, *item);
    if (!spans) return {};
    return decor_from(*doc_, *spans);
}

// Goes through as_table, so the same kinds are accepted.
std::optional<TableRef> ItemRef::as_table_mut() {
    if (!as_table()) return std::nullopt;
    return TableRef(doc_, join(table_, key_));
}

std::optional<TableRef> ItemRef::array_element_mut(std::size_t index) {
    if (index >= array_size()) return std::nullopt;
    return TableRef(doc_, join(table_, key_, index));
}

// Fails for items that item_decor_spans has no spans for, such as dotted tables and arrays of
// tables.
std::expected<void, std::string> ItemRef::set_decor(const Decor& decor) {
    const ItemNode* item = item_of(doc_, table_, key_);
    if (item == nullptr) return std::unexpected(std::string("the item is no longer in the document"));
    auto spans = item_decor_spans(*doc_, *item);
    if (!spans) return std::unexpected(std::string("the item has no decoration of its own"));
    return set_decor_spans(*doc_, *spans, decor);
}

// ---- Document ----

Document::Document() {
    // Builds the state from an empty text, so even a default document has an index to resolve
    // views against.
    auto st = build(std::string{}, {});
    state_ = std::make_unique<DocState>(std::move(*st));
}

// A parse error gives the parser's own message, and no Document is made.
std::expected<Document, std::string> Document::parse(std::string_view text) {
    auto st = build(std::string(text), {});
    HALVIX_TRY(st);
    Document doc;
    doc.state_ = std::make_unique<DocState>(std::move(*st));
    return doc;
}

// Parses the other document's text again with its marks, so the copy has an index of its own.
// Views of the original never see the copy. Copying a document without state gives an empty one.
Document::Document(const Document& other) {
    auto st = other.state_ ? build(other.state_->text, other.state_->marks) : build(std::string{}, {});
    state_ = std::make_unique<DocState>(std::move(*st));
}

Document& Document::operator=(const Document& other) {
    if (this != &other) {
        auto st = other.state_ ? build(other.state_->text, other.state_->marks) : build(std::string{}, {});
        state_ = std::make_unique<DocState>(std::move(*st));
    }
    return *this;
}

// The DocState keeps its address through a move, so views taken before the move keep working on
// the document that now owns it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// A document without state reads as empty text.
const std::string& Document::text() const {
    static const std::string empty;
    return state_ ? state_->text : empty;
}

// The root is the empty path; the view and the ref share the same state.
TableView Document::root() const { return TableView(state_.get(), {}); }
TableRef Document::root() { return TableRef(state_.get(), {}); }

// Parses and decodes without building a Document, so no marks or views take part.
std::expected<InlineTable, std::string> decode(std::string_view text) {
    detail::ParseError error;
    auto index = detail::parse_index(text, error);
    if (!index) return std::unexpected(error.text());
    return detail::decode_node(*index->root);
}

}  // namespace halvix::platform::toml
