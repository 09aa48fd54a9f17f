// The shape of every library's one error type: why it failed, as a reason
// enum the library declares, and a message a user may read (lower-case,
// no final period, naming the concrete thing: "unknown import env.log").
// Failures are values; exceptions never cross a library's border.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

template <class Reason>
struct Error {
  Reason reason{};
  std::string message;

  bool operator==(const Error&) const = default;
};

// What a function that can fail returns.
template <class T, class Reason>
using Result = std::expected<T, Error<Reason>>;

// The failure to return: `return base::fail(Reason::NotFound, "no file " + name);`.
template <class Reason>
[[nodiscard]] std::unexpected<Error<Reason>> fail(Reason reason, std::string message) {
  return std::unexpected(Error<Reason>{reason, std::move(message)});
}

}  // namespace base
