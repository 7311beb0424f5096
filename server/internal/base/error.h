#pragma once
// Errors are values: every fallible operation returns Result<T>.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarvio::base {

// The kind decides the HTTP status an error maps to (see web's writeError).
enum class ErrorKind {
  kOther,             // 500
  kInvalidInput,      // 400
  kNotFound,          // 404
  kConflict,          // 409
  kUnavailable,       // 503
  kDeviceFailure,     // 502: phone, adb or network failure
  kCancelled,         // the caller's context ended
  kDeadlineExceeded,  // a time limit ran out
  kPermissionDenied,  // 403
};

std::string_view KindName(ErrorKind kind);

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, std::string code = {})
      : kind_(kind), message_(std::move(message)), code_(std::move(code)) {}

  // A new error whose text is `message` (which normally already contains the
  // cause's text, as Go's %w does) and whose cause is `cause`. The kind is the
  // cause's unless given.
  static Error Wrap(const Error& cause, std::string message);
  static Error Wrap(const Error& cause, ErrorKind kind, std::string message);
  // As above, marked with a sentinel code of its own.
  static Error Wrap(const Error& cause, ErrorKind kind, std::string message, std::string code);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // A sentinel name such as "flow_not_found"; empty for plain errors.
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind / sentinel code.
  bool Is(ErrorKind kind) const;
  bool Is(std::string_view code) const;
  bool Is(const Error& sentinel) const { return Is(std::string_view(sentinel.code())); }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> FailWrap(const Error& cause, std::string message) {
  return std::unexpected<Error>(Error::Wrap(cause, std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace tarvio::base
