#pragma once
// Errors cross module borders as values, never as exceptions: every module
// returns `Result<T, ItsError>`.
#include <tl/expected.hpp>

namespace tolvaren {

template <class T, class E>
using Result = tl::expected<T, E>;

template <class E>
auto fail(E&& error) {
  return tl::make_unexpected(std::forward<E>(error));
}

}  // namespace tolvaren
