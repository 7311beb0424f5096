/*
 * Cuts a byte stream into newline-ended records and decodes a record into a JSON object. Next
 * keeps the bytes behind a newline in its buffer for the following call and asks the source for
 * more only when they are used up.
 */
#include "server/internal/pi/lines.h"

#include <fmt/format.h>

#include "server/internal/base/utf8.h"

namespace tarvio::pi {
using base::ErrorKind;
using base::Fail;
using base::Json;

RecordLineReader::RecordLineReader(Source source, size_t max_line)
    : source_(std::move(source)), max_line_(max_line), buf_(kReadBufferBytes, '\0') {}

base::Result<std::optional<std::string>> RecordLineReader::Next() {
  std::string line;
  for (;;) {
    if (pos_ < end_) {
      std::string_view avail(buf_.data() + pos_, end_ - pos_);
      size_t nl = avail.find('\n');
      size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
      line.append(avail.substr(0, take));
      pos_ += take;
      // The newline counts towards the limit. Checking after each piece keeps an endless line from
      // growing much past it.
      if (line.size() > max_line_) {
        return Fail(ErrorKind::kInvalidInput, fmt::format("Pi JSONL record exceeds {} bytes", max_line_));
      }
      if (nl != std::string_view::npos) return std::optional<std::string>(std::move(line));
    }
    // Overwrites the buffer from its start, which loses nothing because all earlier bytes have
    // been taken.
    auto n = source_(buf_.data(), buf_.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::optional<std::string>();  // a partial line is dropped
    pos_ = 0;
    end_ = *n;
  }
}

std::string_view TrimRecordLine(std::string_view line) {
  // Newline first, then carriage return: "x\r\n" becomes "x", and at most one of each goes.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Result<Json> DecodeRecord(std::string_view line) {
  std::string text = base::ToValidUTF8(line);
  Json value;
  base::DepthLimitedJsonBuilder<Json> sax(value);  // a deeper record is malformed
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, false);
  if (!ok || value.is_discarded()) return Fail(ErrorKind::kInvalidInput, "not a JSON value");
  // A bare null counts as an empty object; other values that are not objects are errors.
  if (value.is_null()) return Json::object();
  if (!value.is_object()) return Fail(ErrorKind::kInvalidInput, "not a JSON object");
  return value;
}

}  // namespace tarvio::pi
