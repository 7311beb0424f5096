#pragma once
// The agent's output framing: one JSON object per line, lines split on "\n"
// only (JSON strings may hold U+2028 and U+2029).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::pi {

// The longest record line accepted, its line feed counted.
inline constexpr size_t kMaxRecordBytes = size_t{64} << 20;
inline constexpr size_t kReadBufferBytes = size_t{64} << 10;

class RecordLineReader {
 public:
  // Reads up to n bytes into buf; 0 at the end of the stream.
  using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

  explicit RecordLineReader(Source source, size_t max_line = kMaxRecordBytes);

  // The next complete line with its line feed; none at the end of the
  // stream (a last line without a line feed is dropped). Fails on a read
  // failure or a line longer than the limit.
  base::Result<std::optional<std::string>> Next();

 private:
  Source source_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The record of one line without its line feed: the first JSON value of the
// line, which must be an object (null gives an empty one); text after that
// value is ignored. A trailing carriage return is removed first; invalid
// UTF-8 is replaced, never fatal.
base::Result<base::Json> DecodeRecord(std::string_view line);

// The line without one trailing "\n", then one trailing "\r".
std::string_view TrimRecordLine(std::string_view line);

}  // namespace tarvio::pi
