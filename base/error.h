// Errors as values: a message, carried in tl::expected.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace qg::base {

struct Error {
  std::string msg;
};

template <class T>
using Result = tl::expected<T, Error>;

// An operation that yields nothing but may fail.
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string msg) {
  return tl::unexpected<Error>(Error{std::move(msg)});
}

}  // namespace qg::base
