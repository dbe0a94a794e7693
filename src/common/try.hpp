#pragma once
// HALVIX_TRY(result): returns the error of `result` (a std::expected) from the
// enclosing function, as std::unexpected; does nothing when it holds a value.
//
//   auto rows = load_rows(db);
//   HALVIX_TRY(rows);                  // the error is copied; `rows` stays usable
//   HALVIX_TRY(connection.execute(sql));  // a temporary: its error is moved
#include <expected>
#include <utility>

#define HALVIX_TRY(...)                                                                           \
    do {                                                                                          \
        if (auto&& halvix_try_result = (__VA_ARGS__); !halvix_try_result) {                       \
            return std::unexpected(std::forward<decltype(halvix_try_result)>(halvix_try_result).error()); \
        }                                                                                         \
    } while (false)
