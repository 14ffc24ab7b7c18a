// Errors as values: a message, carried in tl::expected.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace qg::base {

struct Error {
  std::string msg;
  int code = 0;  // the system's error number, where the failure has one
};

template <class T>
using Result = tl::expected<T, Error>;

// An operation that yields nothing but may fail.
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string msg, int code = 0) {
  return tl::unexpected<Error>(Error{std::move(msg), code});
}

}  // namespace qg::base
