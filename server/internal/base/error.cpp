/*
 * Names error kinds and builds chains of errors. Wrap puts a copy of the cause behind the new
 * error, and both forms of Is walk that chain from the outermost error inwards until one matches.
 */
#include "server/internal/base/error.h"

namespace tarvio::base {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kInvalidInput: return "invalid input";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kDeviceFailure: return "device failure";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kPermissionDenied: return "permission denied";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "other";
}

Error Error::Wrap(const Error& cause, std::string message) {
  return Wrap(cause, cause.kind(), std::move(message));
}

Error Error::Wrap(const Error& cause, ErrorKind kind, std::string message) {
  Error e(kind, std::move(message));
  // Copied to the heap, so the caller's cause may go away; copies of the new error share this one.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Wrap(const Error& cause, ErrorKind kind, std::string message, std::string code) {
  Error e = Wrap(cause, kind, std::move(message));
  e.code_ = std::move(code);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::Is(std::string_view code) const {
  // Plain errors have an empty code, so an empty search would otherwise match them.
  if (code.empty()) return false;
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace tarvio::base
