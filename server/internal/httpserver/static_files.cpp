/*
 * Answers HTTP requests from files on disk. FileServer reduces the request path to a plain
 * relative name and opens it through OpenBeneath, which keeps the result below the root. What
 * fstat reports then picks the next step: a folder gives its index.html or a listing, a regular
 * file goes to ServeContent. ServeContent settles the type, the date conditions and the byte range
 * before it sends headers, then copies the body in chunks. ServeFile reaches the same two endings
 * from a plain open of a path its caller names.
 */
#include "server/internal/httpserver/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tarvio::httpserver {

namespace {

// Owns one descriptor, with -1 for none. A move leaves -1 in the source, so a descriptor is closed
// by one owner only; the declared moves also rule out copies, which would close it twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens root/rel without leaving root, links included.
Fd OpenBeneath(const std::filesystem::path& root, const std::string& rel, int* err) {
  // O_PATH is enough here, since the descriptor only anchors the lookup below and is never read.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    *err = errno;
    return Fd();
  }
  // An empty rel means the root itself. It has to become ".", because an empty path name fails
  // with ENOENT.
  std::string name = rel.empty() ? "." : rel;
  // The braces zero the whole struct. The kernel refuses a non-zero mode when no file is being
  // created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // With RESOLVE_BENEATH an absolute link, or one that climbs above dir, fails with EXDEV, while
  // links that stay inside still work.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), name.c_str(), &how, sizeof how));
  if (fd >= 0) return Fd(fd);
  *err = errno;
  // ENOSYS is a kernel without the call, and EPERM is what a sandbox's system call filter may
  // answer. Other errors are a verdict on the path itself and go back to the caller, so an EXDEV
  // never reaches the fallback.
  if (*err != ENOSYS && *err != EPERM) return Fd();
  // Kernels without openat2: resolve the path and check where it lands.
  char real_root[PATH_MAX], real_path[PATH_MAX];
  std::string full = (root / name).string();
  if (!::realpath(root.c_str(), real_root) || !::realpath(full.c_str(), real_path)) {
    *err = errno;
    return Fd();
  }
  std::string_view r(real_root), p(real_path);
  // A bare prefix is not enough: with root /srv/a, the path /srv/ab starts with it, but the
  // character at index 6 is 'b' and not '/'. The test on r.back() covers a root of "/", which
  // already ends in the separator.
  if (!(p == r || (p.starts_with(r) && (r.back() == '/' || p[r.size()] == '/')))) {
    *err = ENOENT;
    return Fd();
  }
  fd = ::open(real_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) *err = errno;
  return Fd(fd);
}

// Turns an errno into a reply. A link that leads out of the root answers 404 like a missing name,
// so the reply doesn't show that the link exists.
void ErrorForErrno(Response& response, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // a link leaving the folder
    case ELOOP:
    case ENAMETOOLONG:
      return WriteText(response, 404, "404 page not found");
    case EACCES:
    case EPERM:
      return WriteText(response, 403, "403 Forbidden");
    default:
      return WriteText(response, 500, "500 Internal Server Error");
  }
}

// Both kinds of quote are escaped because the listing puts the result inside a quoted href as well
// as in plain text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The targets passed in are relative, so the client resolves them against the URL it asked for,
// including any prefix stripped before this handler ran. The query is kept: "sub/" with the query
// "a=1" becomes "sub/?a=1".
void LocalRedirect(Response& response, const Request& request, std::string target) {
  if (!request.raw_query().empty()) target += "?" + request.raw_query();
  response.SetHeader("Location", target);
  response.WriteHeader(301);
}

void ListDirectory(Request&, Response& response, int dir_fd) {
  // closedir also closes the descriptor that the DIR was built on. The caller still owns dir_fd,
  // so the DIR gets a duplicate.
  int dup_fd = ::dup(dir_fd);
  DIR* dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (!dir) {
    // A failed fdopendir does not take the descriptor over, so it is closed here.
    if (dup_fd >= 0) ::close(dup_fd);
    return WriteText(response, 500, "Error reading directory");
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Flags of 0 make fstatat follow links, so a link to a folder gets its slash too. A dangling
    // link fails the call and is listed as a plain name.
    if (::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no useful order. The sort is by bytes and includes the slash added to folders.
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href;
    bool dir_entry = name.back() == '/';
    // The slash is put back after escaping so that it remains a separator: "b dir/" becomes
    // "b%20dir/".
    href = PathEscape(dir_entry ? name.substr(0, name.size() - 1) : name) + (dir_entry ? "/" : "");
    // "a:b" would read as a scheme.
    if (href.find(':') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  (void)response.Write(body);
}

// A slice of the file by offset and length; "bytes=8-" on 16 bytes gives start 8, length 8.
struct ByteRange {
  uint64_t start = 0, length = 0;
};

// One range of "bytes=a-b", "a-" or "-n"; nothing for several ranges (the
// whole file is sent then); an error flag when it cannot be satisfied.
std::optional<ByteRange> ParseRange(std::string_view header, uint64_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  // A unit other than bytes counts as unsatisfiable, which ServeContent answers with 416 and not
  // with the whole file.
  if (!header.starts_with("bytes=")) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  auto dash = spec.find('-');
  // Accepts a number only if it fills the whole string. Empty text, trailing characters and values
  // too large for 64 bits all return false.
  auto number = [](std::string_view s, uint64_t* out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (dash == std::string_view::npos) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {
    uint64_t n = 0;
    if (!number(b, &n) || n == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the file means all of it. On 16 bytes, "-2" gives start 14, length 2,
    // and "-100" gives start 0, length 16.
    n = std::min(n, size);
    r.start = size - n;
    r.length = n;
    return r;
  }
  uint64_t start = 0, end = 0;
  // For an empty file any start is refused here, so size - 1 below cannot wrap around.
  if (!number(a, &start) || start >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) {
    end = size - 1;
  } else if (!number(b, &end) || end < start) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  // An end past the file is cut to the last byte: "10-100" on 16 bytes ends at 15 and has length
  // 6.
  end = std::min(end, size - 1);
  r.start = start;
  r.length = end - start + 1;
  return r;
}

// Sends the open file fd, described by st, with the status its conditions call for. Every header
// must be set before WriteHeader, so the range is worked out in full first. The name only serves
// to find a content type.
void ServeContent(Request& request, Response& response, std::string_view name, int fd, const struct stat& st) {
  auto& headers = response.headers();
  uint64_t size = static_cast<uint64_t>(st.st_size);
  int64_t modified = st.st_mtim.tv_sec;
  // A type set earlier by the caller wins. Otherwise the extension decides, and after that the
  // first 512 bytes; an empty or unreadable file is sniffed as an empty string.
  if (!headers.Has("Content-Type")) {
    std::string type = ContentTypeForName(name);
    if (type.empty()) {
      char sniff[512];
      ssize_t n = ::pread(fd, sniff, sizeof sniff, 0);
      type = SniffContentType(std::string_view(sniff, n > 0 ? size_t(n) : 0));
    }
    headers.Set("Content-Type", type);
  }
  // HTTP dates hold whole seconds, so only tv_sec takes part in this header and the comparisons
  // below.
  if (modified > 0) headers.Set("Last-Modified", HttpDate(modified));

  const std::string& method = request.method();
  if (auto ius = ParseHttpDate(request.Header("If-Unmodified-Since")); ius && modified > *ius) {
    response.WriteHeader(412);
    return;
  }
  // HTTP gives If-None-Match precedence, so its mere presence switches the date check off and the
  // file is sent.
  if ((method == "GET" || method == "HEAD") && !request.headers().Has("If-None-Match")) {
    if (auto ims = ParseHttpDate(request.Header("If-Modified-Since")); ims && modified <= *ims) {
      headers.Del("Content-Type");
      headers.Del("Content-Length");
      response.WriteHeader(304);
      return;
    }
  }

  uint64_t start = 0, length = size;
  int status = 200;
  std::string range = request.Header("Range");
  // If-Range asks for the part only if the file is unchanged. An entity tag does not parse as a
  // date, so it drops the range and the whole file goes out with 200.
  if (!range.empty() && request.headers().Has("If-Range")) {
    auto when = ParseHttpDate(request.Header("If-Range"));
    if (!when || *when != modified) range.clear();
  }
  if (!range.empty()) {
    bool unsatisfiable = false;
    auto r = ParseRange(range, size, &unsatisfiable);
    if (unsatisfiable) {
      headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return WriteText(response, 416, "invalid range");
    }
    // With neither a range nor the error flag, the header named several ranges and the defaults
    // for the whole file stand.
    if (r) {
      start = r->start;
      length = r->length;
      status = 206;
      headers.Set("Content-Range",
                  "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                      std::to_string(size));
    }
  }
  headers.Set("Accept-Ranges", "bytes");
  headers.Set("Content-Length", std::to_string(length));
  response.WriteHeader(status);
  // HEAD leaves after the headers, which carry the same Content-Length as a GET.
  if (method == "HEAD") return;
  std::vector<char> buf(64 * 1024);
  uint64_t offset = start, left = length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(left, buf.size()), static_cast<off_t>(offset));
    // Content-Length is already sent, so closing the connection is the remaining way to tell the
    // client that the body is incomplete.
    if (n <= 0) {
      response.CloseAfterReply();  // the file shrank: the reply is short
      return;
    }
    if (!response.Write(std::string_view(buf.data(), size_t(n)))) return;
    offset += uint64_t(n);
    left -= uint64_t(n);
  }
}

// Compares whole segments, so "a..b" passes while "a/../b" and a final ".." are caught.
bool HasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::string ContentTypeForName(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot followed by a slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext;
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char c : name.substr(dot)) ext.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},    {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},             {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},      {".svg", "image/svg+xml"},
      {".png", "image/png"},                    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                  {".gif", "image/gif"},
      {".webp", "image/webp"},                  {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},     {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},              {".woff", "font/woff"},
      {".woff2", "font/woff2"},                 {".ttf", "font/ttf"},
      {".otf", "font/otf"},                     {".mp4", "video/mp4"},
      {".webm", "video/webm"},                  {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                    {".zip", "application/zip"},
      {".apk", "application/vnd.android.package-archive"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return {};
}

// Opens the path as given, with links followed wherever they lead, so the path must not come from
// a request. A folder is listed even if it holds an index.html.
void ServeFile(Request& request, Response& response, const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return ErrorForErrno(response, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrorForErrno(response, errno);
  if (S_ISDIR(st.st_mode)) return ListDirectory(request, response, fd.get());
  ServeContent(request, response, file.filename().string(), fd.get(), st);
}

Handler FileServer(std::filesystem::path root) {
  return [root = std::move(root)](Request& request, Response& response) {
    std::string upath = request.path();
    // The segment loop starts at index 1, so a path that lost its leading slash to prefix
    // stripping gets it back.
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    if (HasDotDot(upath)) return WriteText(response, 400, "invalid URL path");
    // A NUL byte would end the name early once it is passed on as a C string.
    if (upath.find('\0') != std::string::npos || upath.find('\\') != std::string::npos) {
      return WriteText(response, 400, "invalid character in file path");
    }
    // Gives the folder one address: from /sub/index.html, "./" leads to /sub/. This comes before
    // any open, so it also applies where no such file exists.
    if (upath.ends_with("/index.html")) return LocalRedirect(response, request, "./");
    // The relative name below root, without empty or "." segments.
    std::string rel;
    size_t start = 1;
    // Rebuilds the name from its useful segments: "/a//./b/" gives "a/b".
    while (start <= upath.size()) {
      size_t slash = upath.find('/', start);
      std::string seg = upath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!seg.empty() && seg != ".") rel += (rel.empty() ? "" : "/") + seg;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    int err = 0;
    Fd fd = OpenBeneath(root, rel, &err);
    if (!fd.ok()) return ErrorForErrno(response, err);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ErrorForErrno(response, errno);
    std::string base = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    if (S_ISDIR(st.st_mode)) {
      // Without the final slash, relative links in the page would resolve one level too high. From
      // /assets/sub the target "sub/" leads to /assets/sub/.
      if (!upath.ends_with("/")) return LocalRedirect(response, request, PathEscape(base) + "/");
      // The index gets the same confined open. If it is missing, not a regular file or a link out
      // of the root, the folder is listed instead.
      Fd index = OpenBeneath(root, rel.empty() ? "index.html" : rel + "/index.html", &err);
      struct stat ist {};
      if (index.ok() && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
        return ServeContent(request, response, "index.html", index.get(), ist);
      }
      return ListDirectory(request, response, fd.get());
    }
    // A file has no trailing slash: /assets/app.js/ is sent to "../app.js", which resolves to
    // /assets/app.js.
    if (upath.ends_with("/")) return LocalRedirect(response, request, "../" + PathEscape(base));
    if (!S_ISREG(st.st_mode)) return WriteText(response, 404, "404 page not found");
    ServeContent(request, response, base, fd.get(), st);
  };
}

}  // namespace tarvio::httpserver
