#pragma once
// Errors as values: every failure that can reach a user carries one plain sentence.

#include <string>
#include <utility>
#include <variant>

namespace vuro {

// A failure, described by the sentence a user would read. Pages may show the
// message, so it never names local paths; detail keeps those for the local log.
struct Error {
  Error() = default;
  explicit Error(std::string message, std::string detail = {}) : message(std::move(message)), detail(std::move(detail)) {}

  std::string message;
  std::string detail;  // empty when the message says it all

  // What the local log shows: the detail when there is one, else the message.
  const std::string& log_text() const { return detail.empty() ? message : detail; }
};

// Either a value or an Error. Never throws across module boundaries.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> v_;
};

// Success with nothing to return, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool ok_ = true;
};

inline Error fail(std::string message, std::string detail = {}) { return Error(std::move(message), std::move(detail)); }

}  // namespace vuro
