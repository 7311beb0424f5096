// Apps, launching and media push of the phone Session.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/phone/session.h"
#include "server/internal/phone/text_util.h"

namespace tarvio::phone {

using base::ContextPtr;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// 500 × 1024 × 1024 bytes. PushMedia refuses only larger files, so one of exactly this size
// passes.
constexpr int64_t kMaxMediaBytes = 524'288'000;

// Needs a letter first and at least one dot, so "com.a" passes and a plain word such as "telegram"
// does not. ResolveApp relies on that to tell a package name from a search word.
const RE2& PackagePattern() {
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$)");
  return re;
}

// Matches package/class lines and captures the package, so "com.a/.Main" gives "com.a". The class
// part also allows "$", which nested classes have in their names.
const RE2& ComponentPattern() {
  static const RE2 re(R"(^([A-Za-z][\w.]*)/[\w.$]+$)");
  return re;
}

bool IsPackageName(const std::string& s) { return RE2::FullMatch(s, PackagePattern()); }

// Keys must be in lower case where they use ASCII letters, because AliasOrName lowers the name
// before looking it up.
const std::map<std::string, std::string>& Aliases() {
  static const std::map<std::string, std::string> table{
      {"微信", "com.tencent.mm"},
      {"wechat", "com.tencent.mm"},
      {"weixin", "com.tencent.mm"},
      {"支付宝", "com.eg.android.AlipayGphone"},
      {"alipay", "com.eg.android.AlipayGphone"},
      {"qq", "com.tencent.mobileqq"},
      {"钉钉", "com.alibaba.android.rimet"},
      {"淘宝", "com.taobao.taobao"},
      {"小红书", "com.xingin.xhs"},
      {"抖音", "com.ss.android.ugc.aweme"},
      {"telegram", "org.telegram.messenger"},
      {"whatsapp", "com.whatsapp"},
  };
  return table;
}

// The alias's package for a trimmed name, else the trimmed name.
std::string AliasOrName(const std::string& name) {
  // Lower case is used only for the lookup. A name without an alias is returned trimmed but with
  // its own capitals.
  std::string trimmed = TrimSpaceCopy(name);
  auto it = Aliases().find(ToLowerAscii(trimmed));
  return it == Aliases().end() ? trimmed : it->second;
}

// The extension from the last "." after the last "/" or "\".
std::string Extension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot in a directory name doesn't count: "a.b/c" has its last dot before the last slash and so
  // has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool IsMediaExtension(const std::string& ext) {
  static const std::set<std::string> media{".jpg", ".jpeg", ".png", ".webp", ".heic", ".gif", ".mp4", ".mov", ".mkv"};
  return media.contains(ToLowerAscii(ext));
}

// Turns a folder into a relative path with forward slashes and no slash at either end, so
// "\DCIM\Camera\" becomes "DCIM/Camera". Callers append it to "/sdcard/" and put it in a media
// query, which is why the segments are held to a narrow set of characters.
Result<std::string> NormaliseGalleryFolder(const std::string& folder) {
  std::string f = folder;
  std::replace(f.begin(), f.end(), '\\', '/');
  size_t b = f.find_first_not_of('/');
  size_t e = f.find_last_not_of('/');
  // A folder that is empty or only slashes becomes an empty string, which gives one empty segment
  // and is refused by the check on the first segment.
  f = b == std::string::npos ? "" : f.substr(b, e - b + 1);
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t slash = f.find('/', start);
    segments.push_back(f.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The comparison is exact, so "dcim" is refused.
  if (segments[0] != "DCIM" && segments[0] != "Pictures" && segments[0] != "Movies") {
    return Fail(ErrorKind::kInvalidInput, "相册文件夹只能位于 DCIM、Pictures 或 Movies 中");
  }
  static const RE2 segment_re(R"(^[A-Za-z0-9._-]+$)");
  for (const auto& s : segments) {
    // "." and ".." would pass the pattern, so they are named here; otherwise "DCIM/../x" could
    // leave the gallery folders. An empty segment comes from a doubled slash, as in "DCIM//x".
    if (s.empty() || s == "." || s == ".." || !RE2::FullMatch(s, segment_re)) {
      return Fail(ErrorKind::kInvalidInput, "相册路径无效");
    }
  }
  return f;
}

// One "Row:" line of `content query` as key=value pairs.
std::map<std::string, std::string> ParseRow(const std::string& line) {
  std::map<std::string, std::string> row;
  // Drops the four characters of "Row:". The caller must have checked that prefix, since substr
  // throws on a line shorter than that.
  std::string rest = TrimSpaceCopy(line.substr(4));
  size_t start = 0;
  while (start <= rest.size()) {
    size_t comma = rest.find(',', start);
    // The last piece has no comma after it, so the end of the text stands in for one; start then
    // moves past the end and the loop stops.
    if (comma == std::string::npos) comma = rest.size();
    std::string piece = TrimSpaceCopy(rest.substr(start, comma - start));
    // Splits at the first "=", so a value may contain more of them. A piece without "=" is
    // dropped, and a value containing a comma would be cut there.
    size_t eq = piece.find('=');
    if (eq != std::string::npos) row[piece.substr(0, eq)] = piece.substr(eq + 1);
    start = comma + 1;
  }
  return row;
}

// Counts the marker anywhere in the text and jumps its four characters after each hit. Output
// without any row gives 0.
size_t CountRows(const std::string& out) {
  size_t n = 0;
  for (size_t at = out.find("Row:"); at != std::string::npos; at = out.find("Row:", at + 4)) ++n;
  return n;
}

}  // namespace

// Reduces a name to ASCII letters, digits, ".", "_" and "-". Each other character becomes one "_"
// however many bytes it takes, so "图 1.jpg" becomes "__1.jpg". PushMedia relies on this when it
// puts the name between quotes in a media query.
std::string SafeName(std::string_view name) {
  std::string trimmed = TrimSpaceCopy(name);
  std::string out;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    auto decoded = base::DecodeRune(rest);
    // At least one byte is consumed each round, so the loop ends even if the decoder reports a
    // size of 0.
    size_t size = std::max<size_t>(decoded.size, 1);
    char c = rest[0];
    bool keep = size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '_' || c == '-');
    out.push_back(keep ? c : '_');
    rest.remove_prefix(size);
  }
  // Leading dots go, because a file whose name starts with a dot is hidden on Android. ".jpg"
  // therefore becomes "jpg", which has no extension left, and a name made only of dots becomes
  // empty.
  size_t first = out.find_first_not_of('.');
  return first == std::string::npos ? std::string() : out.substr(first);
}

base::OrderedJson ToJson(const App& a) {
  return base::OrderedJson{{"package", a.Package}, {"name", a.Name}, {"third_party", a.ThirdParty}};
}

// Combines up to three device queries. Without all, only packages with a launcher activity for
// user 0 are kept. The installed list and the launcher list must both succeed, or the call fails.
Result<std::vector<App>> Session::Apps(const ContextPtr& ctx, bool all) {
  auto packages = adb_.Shell(ctx, {"pm", "list", "packages"});
  if (!packages) return Fail(packages.error());
  std::set<std::string> launchable;
  if (!all) {
    auto activities = adb_.Shell(ctx, {"cmd", "package", "query-activities", "--brief", "--user", "0", "-a",
                                       "android.intent.action.MAIN", "-c", "android.intent.category.LAUNCHER"});
    if (!activities) return Fail(activities.error());
    for (const auto& line : SplitLines(*activities)) {
      std::string package;
      // Lines that aren't a component are skipped. A package with several launcher activities goes
      // into the set once.
      if (RE2::FullMatch(TrimSpaceCopy(line), ComponentPattern(), &package)) launchable.insert(package);
    }
  }
  std::set<std::string> user_installed;
  // A failure here is tolerated: the list is still useful, and the apps are then all marked as not
  // third party.
  if (auto third = adb_.Shell(ctx, {"pm", "list", "packages", "-3"})) {
    for (const auto& line : SplitLines(*third)) {
      if (line.starts_with("package:")) user_installed.insert(line.substr(8));
    }
  }
  std::vector<App> apps;
  std::set<std::string> taken;
  for (const auto& line : SplitLines(*packages)) {
    // "package:" is 8 characters long; a line without it is taken whole.
    std::string name = line.starts_with("package:") ? line.substr(8) : line;
    name = TrimSpaceCopy(name);
    if (name.empty() || taken.contains(name)) continue;
    if (!all && !launchable.contains(name)) continue;
    taken.insert(name);
    // The package name doubles as the display name, since pm prints no label.
    apps.push_back(App{name, name, user_installed.contains(name)});
  }
  std::sort(apps.begin(), apps.end(), [](const App& a, const App& b) { return a.Package < b.Package; });
  return apps;
}

// Searches all packages, including those without a launcher entry, by part of the name and without
// regard to ASCII case. The third-party flag is not carried over into the matches. A blank query
// gives an empty needle, which is found in every name, so the whole list comes back.
Result<std::vector<App>> Session::FindApps(const ContextPtr& ctx, const std::string& query) {
  std::string needle = ToLowerAscii(AliasOrName(query));
  auto apps = Apps(ctx, true);
  if (!apps) return Fail(apps.error());
  std::vector<App> matches;
  for (const auto& app : *apps) {
    if (ToLowerAscii(app.Package).find(needle) != std::string::npos) matches.push_back(App{app.Package, app.Package});
  }
  return matches;
}

Result<std::string> Session::ResolveApp(const ContextPtr& ctx, const std::string& name) {
  std::string candidate = AliasOrName(name);
  // An alias or a full package name is returned without asking the device, so success here doesn't
  // prove that the app is installed. "telegram" takes this path through its alias.
  if (IsPackageName(candidate)) return candidate;
  auto matches = FindApps(ctx, candidate);
  if (!matches) return Fail(matches.error());
  // A search word is accepted only if it fits one package. Several matches are an error that lists
  // them, so the caller can choose instead of getting an arbitrary app.
  if (matches->size() == 1) return matches->front().Package;
  if (matches->empty()) {
    return Fail(ErrorKind::kNotFound,
                fmt::format("找不到应用 {}；使用 phone_find_app 查询包名", base::Quote(candidate)));
  }
  std::string joined;
  for (const auto& m : *matches) joined += (joined.empty() ? "" : ", ") + m.Package;
  return Fail(ErrorKind::kInvalidInput,
              fmt::format("应用 {} 有多个匹配项，请传包名：{}", base::Quote(candidate), joined));
}

Result<std::string> Session::LauncherComponent(const ContextPtr& ctx, const std::string& package) {
  auto out = adb_.Shell(ctx, {"cmd", "package", "resolve-activity", "--brief", "--user", "0", "-a",
                              "android.intent.action.MAIN", "-c", "android.intent.category.LAUNCHER", package});
  if (!out) return Fail(Error::Wrap(out.error(), fmt::format("查找应用启动入口失败：{}", out.error().message())));
  // The command can print other lines around the component, so the first line that has the form
  // package/class is taken.
  for (const auto& line : SplitLines(*out)) {
    std::string trimmed = TrimSpaceCopy(line);
    if (RE2::FullMatch(trimmed, ComponentPattern())) return trimmed;
  }
  return Fail(ErrorKind::kNotFound, fmt::format("找不到应用 {} 的启动入口", package));
}

// Has two ways to start an app. In the foreground, monkey sends one launcher event and needs only
// the package. On a background display, am start must be told the display, and it is given an
// exact component, which costs an extra lookup.
Status Session::Launch(const ContextPtr& ctx, const std::string& package) {
  if (!IsPackageName(package)) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("无效的 Android 包名 {}", base::Quote(package)));
  }
  if (!OnBackground()) {
    auto r = adb_.Shell(ctx, {"monkey", "-p", package, "-c", "android.intent.category.LAUNCHER", "1"});
    if (!r) return Fail(r.error());
    return base::Ok();
  }
  auto component = LauncherComponent(ctx, package);
  if (!component) return Fail(component.error());
  // display_id_ is read only on this path, after OnBackground has returned true.
  auto r = adb_.Shell(ctx, {"am", "start", "--display", std::to_string(*display_id_), "--user", "0", "-n", *component});
  if (!r) return Fail(r.error());
  return base::Ok();
}

Status Session::StopApp(const ContextPtr& ctx, const std::string& package) {
  if (!IsPackageName(package)) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("invalid app package: {}", base::Quote(package)));
  }
  auto r = adb_.Shell(ctx, {"am", "force-stop", package});
  if (!r) return Fail(r.error());
  return base::Ok();
}

// Polls the media index until the file has a finished row, or returns nothing when the time is up
// or the context ends. name and folder go into the query between single quotes without escaping,
// so they must come from SafeName and NormaliseGalleryFolder, neither of which lets a quote
// through.
std::optional<base::OrderedJson> Session::IndexedMedia(const ContextPtr& ctx, const std::string& folder,
                                                       const std::string& name, base::Duration limit) {
  base::Clock& clock = ctx->clock();
  base::TimePoint deadline = clock.Now() + limit;
  while (true) {
    auto out = adb_.Shell(ctx, {"content", "query", "--uri", "content://media/external/file", "--projection",
                                "_id:media_type:is_pending:width:height:duration:_size:datetaken", "--where",
                                fmt::format("_display_name='{}' AND relative_path='{}/'", name, folder)});
    // A failed query is treated like one without rows and tried again until the deadline.
    if (out) {
      for (const auto& line : SplitLines(*out)) {
        if (!line.starts_with("Row:")) continue;
        auto row = ParseRow(line);
        // A row may appear before the scan is complete. It counts only once it is no longer
        // pending and its width is known, because the caller reports the dimensions.
        if (row["is_pending"] != "0" || row["width"] == "NULL") continue;
        base::OrderedJson j = base::OrderedJson::object();
        for (const auto& [k, v] : row) j[k] = v;
        return j;
      }
    }
    // The deadline is checked after the query, so at least one query runs even with a limit of
    // zero. With 5 seconds and half-second pauses there are at most about 11 tries, and a slow
    // query can run past the limit.
    if (clock.Now() >= deadline || ctx->Done()) return std::nullopt;
    if (!ctx->Sleep(std::chrono::milliseconds(500))) return std::nullopt;
  }
}

// Checks the local file and both names before touching the phone, then finds a free name, copies
// the file and waits for the gallery to index it. Errors up to and including the copy fail the
// call; after that the file is on the phone, so later trouble only leaves fields out of the
// result.
Result<base::OrderedJson> Session::PushMedia(const ContextPtr& ctx, const std::string& local_path,
                                             const std::string& folder, const std::string& name) {
  struct stat st;
  if (::stat(local_path.c_str(), &st) != 0) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("stat {}: {}", local_path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode) || st.st_size == 0 || st.st_size > kMaxMediaBytes) {
    return Fail(ErrorKind::kInvalidInput, "文件为空、是目录或超过 500 MiB");
  }
  if (!IsMediaExtension(Extension(local_path))) return Fail(ErrorKind::kInvalidInput, "只支持图片和视频文件");
  auto gallery = NormaliseGalleryFolder(folder);
  if (!gallery) return Fail(gallery.error());
  std::string phone_name = SafeName(name);
  // Taken from the cleaned name, because cleaning can remove the extension.
  std::string ext = Extension(phone_name);
  if (ext.empty()) return Fail(ErrorKind::kInvalidInput, "媒体文件名必须保留扩展名");
  std::string base_name = phone_name.substr(0, phone_name.size() - ext.size());

  // Only a clean "no such file" (exit 1, nothing said) frees a name: a failed
  // probe must never let the push overwrite a picture that is there.
  std::string candidate = phone_name;
  // Tries "a.jpg", then "a-2.jpg", and so on up to "a-100.jpg". If that one is taken too, the call
  // gives up with a conflict.
  for (int attempt = 1;; ++attempt) {
    std::string probe = "/sdcard/" + *gallery + "/" + candidate;
    auto test = adb_.ShellStatus(ctx, {"test", "-e", probe});
    if (!test) return Fail(test.error());
    // A folder that doesn't exist yet also ends here, since the file can't exist in it; mkdir
    // creates it after the loop.
    if (test->ExitCode == 1 && TrimSpaceCopy(test->Output).empty()) break;
    // Exit 0 means the name is taken and the loop moves on. Exit 1 with output also lands here, as
    // it may be an error from the shell or the connection.
    if (test->ExitCode != 0) {
      return Fail(ErrorKind::kDeviceFailure, fmt::format("检查相册文件 {} 失败：{}: exit status {}", probe,
                                                         TrimSpaceCopy(test->Output), test->ExitCode));
    }
    if (attempt == 100) return Fail(ErrorKind::kConflict, "相册里已有太多同名文件");
    candidate = fmt::format("{}-{}{}", base_name, attempt + 1, ext);
  }
  std::string phone_path = "/sdcard/" + *gallery + "/" + candidate;
  if (auto made = adb_.Shell(ctx, {"mkdir", "-p", "/sdcard/" + *gallery}); !made) return Fail(made.error());
  // A file at the size limit needs about 0.83 MiB per second to finish in these 600 seconds.
  if (auto pushed = adb_.RunWithTimeout(ctx, std::chrono::seconds(600), {"push", local_path, phone_path}); !pushed) {
    return Fail(pushed.error());
  }
  (void)adb_.Shell(ctx, {"touch", phone_path});

  std::optional<base::OrderedJson> row;
  // First asks for a scan of this one file, which is cheap, and scans the whole volume only if no
  // row appears. Each try waits up to 5 seconds, so indexing adds roughly 10 seconds at worst.
  for (int attempt = 1; attempt <= 2 && !row; ++attempt) {
    if (attempt == 1) {
      (void)adb_.Shell(ctx, {"am", "broadcast", "-a", "android.intent.action.MEDIA_SCANNER_SCAN_FILE", "-d",
                             "file://" + phone_path});
    } else {
      (void)adb_.Shell(ctx, {"content", "call", "--uri", "content://media/", "--method", "scan_volume", "--arg",
                             "external_primary"});
    }
    row = IndexedMedia(ctx, *gallery, candidate, std::chrono::seconds(5));
  }

  base::OrderedJson result{{"file", candidate}, {"folder", *gallery}, {"path", phone_path}, {"indexed", row.has_value()}};
  // Not being indexed is reported as indexed = false and not as an error, so a caller doesn't push
  // the file a second time.
  if (!row) return result;
  auto field = [&](const char* key) { return row->value(key, std::string()); };
  std::string media_type = field("media_type");
  // The media index uses 1 for images and 3 for videos; other values give an empty kind.
  result["kind"] = media_type == "1" ? "image" : media_type == "3" ? "video" : "";
  const std::pair<const char*, const char*> numbers[] = {
      {"width", "width"}, {"height", "height"}, {"duration_ms", "duration"}, {"size", "_size"}, {"taken_ms", "datetaken"}};
  for (const auto& [out_key, row_key] : numbers) {
    // A value that isn't a number, such as NULL for the duration of a picture, leaves its key out
    // instead of reporting 0.
    if (auto n = ParseInt64(field(row_key))) result[out_key] = *n;
  }
  // Counts media of the same kind with a later capture time. A result of 0 means the pushed file
  // is the most recent by that measure; 3 means three others come before it. If the query fails,
  // the key is left out.
  if (result.contains("taken_ms") && (media_type == "1" || media_type == "3")) {
    auto newer = adb_.Shell(ctx, {"content", "query", "--uri", "content://media/external/file", "--projection", "_id",
                                  "--where", fmt::format("media_type={} AND datetaken>{}", media_type,
                                                         result["taken_ms"].get<int64_t>())});
    if (newer) result["newer"] = CountRows(*newer);
  }
  return result;
}

}  // namespace tarvio::phone
