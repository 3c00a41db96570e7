#pragma once
// Errors as values: an operation that can fail returns Result<T> (or Status), carrying either its
// value or the error text the caller shows or wraps ("设备数据读取失败,%s"). An error also says what
// kind of failure it was, so callers that count or recover decide on the kind, never on the words.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

// What went wrong, as far as the layer that saw it can tell. Wrapping an error keeps its kind.
enum class ErrorKind {
  kOther,      // anything else (bad argument, refused setting, ...)
  kTimeout,    // no (complete) answer within the deadline
  kFrame,      // an answer arrived but is not a valid one (CRC, length, mismatched echo)
  kException,  // the peer answered with a Modbus exception; Error::code holds its code
  kPort,       // the port or stream failed (open, read, write, end of stream)
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  int code = 0;  // the exception code for kException, else 0
};

inline Error Err(std::string text) { return Error{std::move(text)}; }
inline Error Err(ErrorKind kind, std::string text, int code = 0) { return Error{std::move(text), kind, code}; }
// `prefix` put before the text of `cause`, keeping its kind and code.
inline Error Wrap(std::string prefix, const Error& cause) {
  return Error{std::move(prefix) + cause.text, cause.kind, cause.code};
}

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
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error text; only valid when !ok().
  const std::string& error() const { return std::get<1>(v_).text; }
  // The whole error (text, kind, code); only valid when !ok().
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error text, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->text; }
  const Error& failure() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace utils
