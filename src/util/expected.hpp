#pragma once

// The project's error vocabulary. A function that can fail returns `Expected<T>`: its value, or
// the sentence a person or a peer sees. A module whose errors carry more than a sentence (an
// errno, a kind) uses `std::expected<T, ItsError>` instead.
//
// Two statement macros hand an error up to the caller at once:
//
//   VORN_TRY(check(path));                      // returns std::unexpected(error) on failure
//   VORN_TRY(auto text, read_text(path));       // declares `text` with the value
//   VORN_CO_TRY(co_await send(stream, bytes));  // the same inside a coroutine, with co_return
//   VORN_CO_TRY(auto reply, co_await read(stream));
//
// The error goes up unchanged, so the caller's error type must be constructible from it; where an
// error needs words of context added, write the check by hand. The expression is evaluated once,
// into a named local, before it is tested: the coroutine form never becomes `if (co_await ...)`,
// which g++ 12 miscompiles. A comma inside the expression must be inside parentheses (a template
// argument list is not): name such a value first.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn {

template <class T = void>
using Expected = std::expected<T, std::string>;

}  // namespace vorn

#define VORN_TRY_CAT_(a, b) a##b
#define VORN_TRY_NAME_(line) VORN_TRY_CAT_(vorn_try_, line)
#define VORN_TRY_PICK_(_1, _2, which, ...) which

#define VORN_TRY_CHECK_(ret, tmp, expr) \
  auto tmp = (expr);                    \
  if (!tmp) ret std::unexpected(std::move(tmp).error())
#define VORN_TRY_BIND_(ret, tmp, decl, expr) \
  VORN_TRY_CHECK_(ret, tmp, expr);           \
  decl = std::move(*tmp)

#define VORN_TRY(...) \
  VORN_TRY_PICK_(__VA_ARGS__, VORN_TRY_BIND_, VORN_TRY_CHECK_, )(return, VORN_TRY_NAME_(__LINE__), __VA_ARGS__)
#define VORN_CO_TRY(...) \
  VORN_TRY_PICK_(__VA_ARGS__, VORN_TRY_BIND_, VORN_TRY_CHECK_, )(co_return, VORN_TRY_NAME_(__LINE__), __VA_ARGS__)
