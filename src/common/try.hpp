#pragma once
// HALVIX_TRY(result): returns the error of `result` (a std::expected) from the
// enclosing function, as std::unexpected; does nothing when it holds a value.
//
//   auto rows = load_rows(db);
//   HALVIX_TRY(rows);                  // the error is copied; `rows` stays usable
//   HALVIX_TRY(connection.execute(sql));  // a temporary: its error is moved
//
// HALVIX_TRY(target, result): the same early return, and otherwise moves the
// value into `target`, a declaration or an assignable expression. It is a pair
// of statements in the enclosing scope (so a declared name stays visible after
// it); at most one of this form on a line.
//
//   HALVIX_TRY(const Json* member, reader.required("name"));
//   HALVIX_TRY(policy.endpoint, reader.required_string("endpoint"));
#include <expected>
#include <utility>

#define HALVIX_TRY(...) HALVIX_TRY_JOIN(HALVIX_TRY_FORM_, HALVIX_TRY_BINDS(__VA_ARGS__))(__VA_ARGS__)

#define HALVIX_TRY_FORM_(...)                                                                     \
    do {                                                                                          \
        if (auto&& halvix_try_result = (__VA_ARGS__); !halvix_try_result) {                       \
            return std::unexpected(std::forward<decltype(halvix_try_result)>(halvix_try_result).error()); \
        }                                                                                         \
    } while (false)

#define HALVIX_TRY_FORM_BIND(target, ...)                                                        \
    auto HALVIX_TRY_JOIN(halvix_try_result_, __LINE__) = (__VA_ARGS__);                          \
    if (!HALVIX_TRY_JOIN(halvix_try_result_, __LINE__))                                           \
        return std::unexpected(std::move(HALVIX_TRY_JOIN(halvix_try_result_, __LINE__).error())); \
    target = std::move(*HALVIX_TRY_JOIN(halvix_try_result_, __LINE__))

// BIND when a second argument follows the first, nothing otherwise.
#define HALVIX_TRY_BINDS(first, ...) __VA_OPT__(BIND)
#define HALVIX_TRY_JOIN(a, b) HALVIX_TRY_JOIN_EXPANDED(a, b)
#define HALVIX_TRY_JOIN_EXPANDED(a, b) a##b
