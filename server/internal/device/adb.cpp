/*
 * Runs the adb program as a child process to list phones, send commands to one of them, wait for
 * it to come back online and take screenshots. Commands reach the phone's shell in two ways: words
 * passed on as they are must hold only plain characters, while the shell methods quote each word
 * and so accept any text. Failed commands become device errors that show the command line and its
 * output, except where a non-zero exit is returned as an outcome. The waiting and screenshot
 * functions are built on these calls and poll with the context's clock.
 */
#include "server/internal/device/adb.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "server/internal/base/text.h"
#include "server/internal/device/image.h"

namespace tarvio::device {

using base::ContextPtr;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

namespace fs = std::filesystem;

// Relative to /sdcard, as reported in the result. The adb commands below spell out the full path,
// so the two have to change together.
constexpr const char* kScreenshotFolder = "DCIM/Screenshots";

// For error messages only: words are joined without quoting, so a word with a space in it looks
// like two.
std::string Join(const std::vector<std::string>& words, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += " ";
    out += words[i];
  }
  return out;
}

// Compares against fixed ASCII characters, so the locale plays no part and the bytes of UTF-8 text
// are never taken for spaces.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Splits at runs of white space and yields no empty fields: "ABC   device\r" gives "ABC" and
// "device".
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}


Error AdbFailure(const std::vector<std::string>& args, std::string_view output, const Error& cause) {
  return Error::Wrap(cause, ErrorKind::kDeviceFailure,
                     fmt::format("adb {}：{}: {}", Join(args), Trim(output), cause.message()));
}

// A caller's deadline wins over the operation's own limit.
ContextPtr WithLimit(const ContextPtr& ctx, base::Duration limit) {
  // This holds even when the caller's deadline is later than the limit; the limit applies only
  // when nothing else bounds the call.
  if (ctx->Deadline()) return ctx;
  return base::Context::WithTimeout(ctx, limit);
}

// Starts adb with the server's own environment; stdout and stderr together.
Result<std::string> RunAdb(const ContextPtr& ctx, const std::string& adb, const std::vector<std::string>& args) {
  base::Command cmd{{adb}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::RunOptions options;
  // Puts adb's complaints into the same output, so the error below can show them. A successful
  // result may therefore contain warnings as well.
  options.merge_stderr = true;
  auto r = base::RunProcess(ctx, cmd, options);
  if (!r) return Fail(AdbFailure(args, "", r.error()));
  if (!r->status.Success()) return Fail(AdbFailure(args, r->out, Error(ErrorKind::kOther, r->status.Describe())));
  return std::move(r->out);
}

// Words that reach the phone's shell unquoted may only hold characters that
// no shell treats specially.
bool IsPlainShellWord(std::string_view word) {
  // adb joins shell arguments with spaces, so an empty word would vanish and the words after it
  // would move up one place.
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    // Explicit ASCII ranges reject every byte of non-ASCII text, which has to go through the
    // quoting Shell methods instead.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
}

// Checks from index `from` on, so a caller can pass over the leading "shell" or "exec-out";
// full_args serves only the error message.
Status CheckPlainShellWords(const std::vector<std::string>& full_args, const std::vector<std::string>& words,
                            size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    if (!IsPlainShellWord(words[i])) {
      return Fail(ErrorKind::kInvalidInput, fmt::format("adb {}：拒绝把含特殊字符的参数 {} 不加引号交给手机 shell",
                                                        Join(full_args), base::Quote(words[i])));
    }
  }
  return base::Ok();
}

bool IsScreenshotName(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  std::string lower = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII names can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".jpg") || lower.ends_with(".jpeg") || lower.ends_with(".png");
}

// The picture files in the phone's screenshot folder, as listed.
std::vector<std::string> ScreenshotNames(const ContextPtr& ctx, const ADB& adb) {
  auto listing = adb.Run(ctx, {"shell", "ls", "/sdcard/DCIM/Screenshots"});
  // A failed listing counts as an empty folder, so a phone that has no screenshot folder yet can
  // still be polled.
  if (!listing) return {};
  std::vector<std::string> names;
  for (const auto& line : base::SplitLines(*listing)) {
    size_t slash = line.find_last_of("/\\");
    std::string last = slash == std::string::npos ? line : line.substr(slash + 1);
    // An empty line turns into ".", which the leading-dot test in IsScreenshotName then rejects.
    if (line.empty()) last = ".";
    std::string name = Trim(last);
    if (IsScreenshotName(name)) names.push_back(name);
  }
  return names;
}

// Uses the server's time zone, not the phone's. The fields are zero-padded with the year first, so
// names sort by time.
std::string LocalStamp(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &local);
  return buf;
}

// A temporary file that is removed whatever happens.
class TempFile {
 public:
  // The path stays empty until a file really exists, so a failed creation removes nothing. Call
  // Create once per object, since only the last path is remembered.
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status Create(std::string_view data) {
    std::string pattern = (fs::temp_directory_path() / "tarvio-screen-XXXXXX.jpg").string();
    // mkstemps fills in the X characters inside `pattern` itself; 4 is the length of the ".jpg"
    // that follows them and must match it.
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return Fail(ErrorKind::kOther, fmt::format("create temp file: {}", std::strerror(errno)));
    // Set before the first write, so that a half-written file is removed too.
    path_ = pattern;
    size_t done = 0;
    // write may accept only part of the data, so the loop goes on from what is done; an
    // interrupted call wrote nothing and is simply repeated.
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(ErrorKind::kOther, fmt::format("write {}: {}", path_, std::strerror(err)));
      }
      done += static_cast<size_t>(n);
    }
    // Some write errors are reported only on close, so a failure here means the file can't be
    // relied on.
    if (::close(fd) != 0) return Fail(ErrorKind::kOther, fmt::format("close {}: {}", path_, std::strerror(errno)));
    return base::Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'. An empty word becomes '' and stays an
      // argument.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

Result<std::string> FindADB(const std::string& configured_adb) {
  const char* env = std::getenv("ADB_PATH");
  // A non-empty ADB_PATH replaces the configured path altogether. If the chosen one is not an
  // existing file, the search moves on to PATH without trying the other.
  std::string candidate = env && *env ? env : configured_adb;
  std::error_code ec;
  if (!candidate.empty() && fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
  auto found = base::LookPath("adb", std::nullopt);
  if (found) return *found;
  if (!candidate.empty()) return Fail(ErrorKind::kUnavailable, fmt::format("找不到 ADB 可执行文件：{}", candidate));
  return Fail(ErrorKind::kUnavailable, "找不到 ADB 可执行文件；请安装 Android SDK Platform Tools 并将 adb 放入 PATH");
}

Result<ADB> NewADB(std::string serial, const std::string& configured_adb) {
  // Trimming is only for this check; the serial is kept as given, and State later compares it
  // exactly.
  if (Trim(serial).empty()) return Fail(ErrorKind::kInvalidInput, "设备序列号不能为空");
  auto path = FindADB(configured_adb);
  if (!path) return Fail(path.error());
  return ADB{std::move(serial), std::move(*path)};
}

Result<std::string> ADB::RunWithTimeout(const ContextPtr& ctx, base::Duration limit,
                                        const std::vector<std::string>& args) const {
  std::vector<std::string> full{"-s", Serial};
  full.insert(full.end(), args.begin(), args.end());
  // Only these two commands hand their words to the phone's shell. Others, such as push, may carry
  // arguments with any characters.
  if (!args.empty() && (args[0] == "shell" || args[0] == "exec-out")) {
    if (auto plain = CheckPlainShellWords(full, args, 1); !plain) return Fail(plain.error());
  }
  return RunAdb(WithLimit(ctx, limit), Path, full);
}

Result<std::string> ADB::Run(const ContextPtr& ctx, const std::vector<std::string>& args) const {
  return RunWithTimeout(ctx, kRunLimit, args);
}

namespace {

// Quotes every word, the command name included, so the phone's shell gets back exactly these words
// and operators lose their meaning: {"echo", "a;b"} becomes 'echo' 'a;b'.
std::string QuotedLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += " ";
    line += ShellQuote(words[i]);
  }
  return line;
}

}  // namespace

Result<std::string> ADB::Shell(const ContextPtr& ctx, const std::vector<std::string>& words) const {
  return RunAdb(WithLimit(ctx, kRunLimit), Path, {"-s", Serial, "shell", QuotedLine(words)});
}

namespace {

// One shell line whose non-zero exit is an outcome, not an error.
Result<ShellOutcome> ShellLineStatus(const ADB& adb, const ContextPtr& ctx, std::string line) {
  std::vector<std::string> args{"-s", adb.Serial, "shell", std::move(line)};
  base::Command cmd{{adb.Path}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::RunOptions options;
  options.merge_stderr = true;
  // Calls RunProcess directly because RunAdb would turn a non-zero exit into an error.
  auto r = base::RunProcess(WithLimit(ctx, kRunLimit), cmd, options);
  if (!r) return Fail(AdbFailure(args, "", r.error()));
  // A signal ended the local adb process, so there is no exit code that says anything about the
  // command.
  if (r->status.signal != 0) {
    return Fail(AdbFailure(args, r->out, Error(ErrorKind::kOther, r->status.Describe())));
  }
  return ShellOutcome{r->status.code, std::move(r->out)};
}

// A marker for one batch; none when the random source fails.
std::optional<std::string> NewBatchMarker() {
  // Eight random bytes give 16 hex digits, which makes it very unlikely that a command's own
  // output contains the marker.
  auto random = base::RandomBytes(8);
  if (!random) return std::nullopt;
  return std::string(kBatchMarkerPrefix) + base::HexEncode(*random);
}

}  // namespace

Result<ShellOutcome> ADB::ShellStatus(const ContextPtr& ctx, const std::vector<std::string>& words) const {
  return ShellLineStatus(*this, ctx, QuotedLine(words));
}

Result<std::vector<ShellOutcome>> ADB::ShellBatch(const ContextPtr& ctx,
                                                  const std::vector<std::vector<std::string>>& commands) const {
  if (auto marker = NewBatchMarker()) {
    std::string script;
    for (const auto& words : commands) {
      if (!script.empty()) script += "; ";
      // The leading newline puts the marker on its own line even after output without a final
      // newline. `$?` has to be read straight after the command, and ";" lets later commands run
      // when one fails.
      script += QuotedLine(words) + fmt::format("; printf '\\n{} %d\\n' $?", *marker);
    }
    // Its exit is printf's, or a shell's without one: only the split tells.
    auto answer = ShellLineStatus(*this, ctx, script);
    if (!answer) return Fail(answer.error());
    // An answer that can't be split is dropped and the commands run again one by one below, so a
    // batch has to bear being repeated.
    if (auto outcomes = SplitBatchAnswer(answer->Output, *marker, commands.size())) return outcomes;
  }
  std::vector<ShellOutcome> outcomes;
  // A non-zero exit is recorded and the loop goes on; only a failure to run adb ends it, and the
  // outcomes gathered so far are then lost.
  for (const auto& words : commands) {
    auto outcome = ShellStatus(ctx, words);
    if (!outcome) return Fail(outcome.error());
    outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

// For callers that decide an outcome is an error after all; the message has the same form as one
// from Shell.
Error ADB::ShellFailure(const std::vector<std::string>& words, const ShellOutcome& outcome) const {
  base::ExitStatus status{.code = outcome.ExitCode};
  return AdbFailure({"-s", Serial, "shell", QuotedLine(words)}, outcome.Output,
                    Error(ErrorKind::kOther, status.Describe()));
}

// With marker M and count 2, "hi\n\nM 0\n\nM 1\n" gives "hi\n" with code 0 and an empty output
// with code 1. The newline just before each marker belongs to the separator, not to the output.
Result<std::vector<ShellOutcome>> SplitBatchAnswer(std::string_view answer, std::string_view batch_marker,
                                                   size_t count) {
  const std::string marker = fmt::format("\n{} ", batch_marker);
  std::vector<ShellOutcome> outcomes;
  size_t at = 0;
  while (outcomes.size() < count) {
    size_t found = answer.find(marker, at);
    if (found == std::string_view::npos) break;
    size_t digits = found + marker.size();
    size_t end = answer.find('\n', digits);
    if (end == std::string_view::npos) break;
    std::string_view number = answer.substr(digits, end - digits);
    // A phone without the v2 shell protocol turns every newline into "\r\n".
    bool crlf = number.ends_with('\r');
    if (crlf) number.remove_suffix(1);
    int code = 0;
    auto parsed = std::from_chars(number.data(), number.data() + number.size(), code);
    // The whole field must be a number that fits an int; anything else ends the split and leads to
    // the error below.
    if (number.empty() || parsed.ec != std::errc() || parsed.ptr != number.data() + number.size()) break;
    std::string_view output = answer.substr(at, found - at);
    // The separator's own newline arrived as "\r\n" as well, so its "\r" is still at the end of
    // the output and has to go.
    if (crlf && output.ends_with('\r')) output.remove_suffix(1);
    outcomes.push_back({code, std::string(output)});
    at = end + 1;
  }
  // Both conditions count: a missing marker leaves too few outcomes, and text after the last
  // marker means the answer is not the expected one.
  if (outcomes.size() != count || at != answer.size()) {
    return Fail(ErrorKind::kDeviceFailure,
                fmt::format("the answer does not split into {} commands at their exit markers", count));
  }
  return outcomes;
}

Result<std::string> ADB::ExecOut(const ContextPtr& ctx, const std::vector<std::string>& words) const {
  std::vector<std::string> shown{"exec-out"};
  shown.insert(shown.end(), words.begin(), words.end());
  std::vector<std::string> full{"-s", Serial};
  full.insert(full.end(), shown.begin(), shown.end());
  if (auto plain = CheckPlainShellWords(full, words, 0); !plain) return Fail(plain.error());
  base::Command cmd{{Path}};
  cmd.argv.insert(cmd.argv.end(), full.begin(), full.end());
  // Here stderr stays separate, since a warning mixed into binary output such as a PNG would spoil
  // it. The error below takes its text from there.
  auto r = base::RunProcess(WithLimit(ctx, kExecOutLimit), cmd);
  if (!r) return Fail(AdbFailure(shown, "", r.error()));
  if (!r->status.Success()) return Fail(AdbFailure(shown, r->err, Error(ErrorKind::kOther, r->status.Describe())));
  return std::move(r->out);
}

Result<std::string> ADB::State(const ContextPtr& ctx) const {
  auto out = RunAdb(WithLimit(ctx, kStateLimit), Path, {"devices"});
  if (!out) return Fail(out.error());
  auto lines = base::SplitLines(*out);
  // Starts at 1 to pass over the header line. A phone that isn't listed is reported as "absent",
  // not as an error.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = Fields(lines[i]);
    if (fields.empty() || fields[0] != Serial) continue;
    return fields.size() >= 2 ? fields[1] : std::string("unknown");
  }
  return std::string("absent");
}

Result<std::vector<Device>> ListDevices(const ContextPtr& ctx, const std::string& configured_adb, bool restart) {
  auto adb = FindADB(configured_adb);
  if (!adb) return Fail(adb.error());
  // The result is ignored, because there may be no server running to stop.
  if (restart) (void)RunAdb(ctx, *adb, {"kill-server"});
  // Started before the listing, so that adb's start-up messages don't mix with it and upset the
  // skipping of one header line.
  if (auto started = RunAdb(ctx, *adb, {"start-server"}); !started) {
    return Fail(Error::Wrap(started.error(), fmt::format("启动 ADB 服务：{}", started.error().message())));
  }
  auto out = RunAdb(ctx, *adb, {"devices", "-l"});
  if (!out) return Fail(Error::Wrap(out.error(), fmt::format("读取 ADB 设备：{}", out.error().message())));
  std::vector<Device> devices;
  auto lines = base::SplitLines(*out);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = Fields(lines[i]);
    if (fields.size() < 2) continue;
    Device d{{"serial", fields[0]}, {"state", fields[1]}};
    for (size_t f = 2; f < fields.size(); ++f) {
      // Splits at the first colon only, so a value may contain more: "usb:1-2" becomes key "usb"
      // with value "1-2". Words without a key are passed over.
      size_t colon = fields[f].find(':');
      if (colon == std::string::npos || colon == 0) continue;
      d[fields[f].substr(0, colon)] = fields[f].substr(colon + 1);
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

Status WaitForDevice(const ContextPtr& ctx, const std::string& serial, const std::string& configured_adb,
                     base::Duration limit) {
  auto adb = NewADB(serial, configured_adb);
  if (!adb) return Fail(adb.error());
  base::Clock& clock = ctx->clock();
  base::TimePoint deadline = clock.Now() + limit;
  // Until the phone is seen in another state, it must stay listed for 30 s.
  base::TimePoint steady_mark = clock.Now() + std::chrono::seconds(30);
  bool need_steady = true;
  while (clock.Now() < deadline) {
    // A failed query is neither a sighting nor an absence; the loop just tries again until the
    // deadline.
    if (auto state = adb->State(ctx)) {
      if (*state == "device") {
        // A phone that is restarting can still be listed as "device" for a moment. Seen as device,
        // offline, device, it counts as back at the third; without the offline sighting, only
        // after the 30 s mark, so a shorter limit can't succeed that way.
        if (!need_steady || clock.Now() > steady_mark) return base::Ok();
      } else {
        need_steady = false;
      }
    }
    if (!ctx->Sleep(std::chrono::seconds(3))) return Fail(ctx->Err().value_or(base::CancelledError()));
  }
  return Fail(ErrorKind::kDeviceFailure,
              fmt::format("手机 {} 在 {} 内没有重新上线", serial,
                          base::FormatDuration(std::chrono::round<std::chrono::seconds>(limit))));
}

Result<GalleryShot> CaptureSystemScreenshot(const ContextPtr& ctx, const std::string& serial,
                                            const std::string& configured_adb) {
  auto adb = NewADB(serial, configured_adb);
  if (!adb) return Fail(adb.error());
  // Must be read before the key press, or the new picture would count as an old one.
  auto before_list = ScreenshotNames(ctx, *adb);
  std::set<std::string> before(before_list.begin(), before_list.end());
  if (auto key = adb->Run(ctx, {"shell", "input", "keyevent", "KEYCODE_SYSRQ"}); !key) {
    return Fail(Error::Wrap(key.error(), fmt::format("触发手机截图失败：{}", key.error().message())));
  }
  base::Clock& clock = ctx->clock();
  // Taken after the key command returns, so a slow adb call doesn't use up the 4 seconds.
  base::TimePoint pressed = clock.Now();
  while (clock.Now() - pressed < std::chrono::seconds(4)) {
    if (!ctx->Sleep(std::chrono::milliseconds(400))) return Fail(ctx->Err().value_or(base::CancelledError()));
    std::vector<std::string> fresh;
    for (auto& name : ScreenshotNames(ctx, *adb)) {
      if (!before.contains(name)) fresh.push_back(std::move(name));
    }
    if (!fresh.empty()) {
      // If several new files appear at once, the last by name is reported, which is the newest
      // when names carry a timestamp.
      std::sort(fresh.begin(), fresh.end());
      return GalleryShot{{"how", "system"}, {"folder", kScreenshotFolder}, {"file", fresh.back()}};
    }
  }
  return Fail(ErrorKind::kDeviceFailure,
              "手机没有截屏：屏幕可能熄屏或锁屏了，或者当前页面不允许截屏（支付、银行类页面）");
}

Result<GalleryShot> CaptureDisplayScreenshot(const ContextPtr& ctx, const std::string& serial,
                                             const std::string& configured_adb, int display_id) {
  auto adb = NewADB(serial, configured_adb);
  if (!adb) return Fail(adb.error());
  auto png = adb->ExecOut(ctx, {"screencap", "-d", std::to_string(display_id), "-p"});
  if (!png) return Fail(Error::Wrap(png.error(), fmt::format("读取后台屏幕截图失败：{}", png.error().message())));
  // Decoding also proves that the bytes are a picture before anything is written to the phone.
  auto image = DecodeImage(*png);
  if (!image) {
    return Fail(Error::Wrap(image.error(), ErrorKind::kDeviceFailure,
                            fmt::format("后台屏幕截图不是有效图片：{}", image.error().message())));
  }
  auto jpeg = EncodeJpeg(*image, 90);
  if (!jpeg) return Fail(jpeg.error());
  std::string name = "Screenshot_" + LocalStamp(ctx->clock().Now()) + "_tarvio.jpg";
  // Has to live until the push is finished; its destructor then removes the file on every return
  // path.
  TempFile temp;
  if (auto written = temp.Create(*jpeg); !written) return Fail(written.error());
  // The folder may not exist yet, and with -p an existing one is no error.
  if (auto made = adb->Shell(ctx, {"mkdir", "-p", "/sdcard/DCIM/Screenshots"}); !made) return Fail(made.error());
  std::string phone_path = "/sdcard/DCIM/Screenshots/" + name;
  if (auto pushed = adb->Run(ctx, {"push", temp.path(), phone_path}); !pushed) return Fail(pushed.error());
  (void)adb->Shell(ctx, {"touch", phone_path});
  (void)adb->Shell(ctx, {"am", "broadcast", "-a", "android.intent.action.MEDIA_SCANNER_SCAN_FILE", "-d",
                         "file://" + phone_path});
  // The touch and the media scan just before are best effort: the picture is already on the phone,
  // so their failure doesn't change the result.
  return GalleryShot{{"how", "frame"}, {"folder", kScreenshotFolder}, {"file", name}};
}

}  // namespace tarvio::device
