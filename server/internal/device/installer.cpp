/*
 * Turns an uploaded package into one adb install. InstallAPK lists the archive's members and
 * classifies it before it contacts the phone, then checks the phone's state. A plain APK goes to
 * adb from where it was uploaded. For a container, the phone's properties decide the parts,
 * extractParts writes them into a TempFolder and checks each one, and adb gets the resulting list.
 * Faults of the package carry their own code, which sets them apart from failures of the phone.
 * The process id in temporary names is what RemoveLeftoverPackages later reads back.
 */
#include "server/internal/device/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "server/internal/device/adb.h"
#include "server/internal/base/log.h"
#include "server/internal/base/utf8.h"
#include "server/internal/device/apk_rules.h"

namespace tarvio::device {

using base::ContextPtr;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

namespace fs = std::filesystem;

// Bounds the install command itself; the state and shell queries before it are not given this
// limit.
constexpr auto kInstallLimit = std::chrono::seconds(300);
// Serves both as libarchive's read block size and as the stack buffer of Read and Copy: 64 << 10
// is 65536 bytes.
constexpr size_t kChunk = 64 << 10;

// Goes through APKPackageError, so that IsAPKPackageError recognises the failure whatever its
// message says.
std::unexpected<Error> PackageFault(std::string message) {
  return Fail(APKPackageError(Error(ErrorKind::kInvalidInput, std::move(message))));
}

// libarchive converts names through the thread's locale; under UTF-8 every
// UTF-8 name reaches its UTF-8 accessor.
class Utf8Names {
 public:
  // uselocale changes the calling thread alone, so an object must be destroyed on the thread that
  // made it. If newlocale fails, the thread keeps the locale it had.
  Utf8Names() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_) previous_ = ::uselocale(locale_);
  }
  // Switches back before freeing, because a locale still in use must not be freed. Nested objects
  // have to end in reverse order of creation, or a thread would be put back on a freed locale.
  ~Utf8Names() {
    if (!locale_) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// A ZIP read through its central directory (libarchive's seekable reader),
// so names and sizes are the directory's, never a local header's.
class Zip {
 public:
  // Opening already parses enough to reject a non-ZIP. On failure the unique_ptr frees the handle,
  // after Message() has copied its text into the error.
  static Result<std::unique_ptr<Zip>> Open(const std::string& path) {
    std::unique_ptr<Zip> zip(new Zip());
    archive_read_support_format_zip_seekable(zip->a_);
    if (archive_read_open_filename(zip->a_, path.c_str(), kChunk) != ARCHIVE_OK) {
      return Fail(ErrorKind::kInvalidInput, zip->Message());
    }
    return zip;
  }
  ~Zip() { archive_read_free(a_); }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  // The next member, or nullptr at the end.
  Result<archive_entry*> Next() {
    // The entry belongs to the archive handle and is reused, so its name and size must be read
    // before the next call.
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // A warning still leaves a usable entry, so it counts as success; other codes end the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(ErrorKind::kInvalidInput, Message());
    return entry;
  }

  static std::string Name(archive_entry* entry) {
    // The UTF-8 accessor gives null for a name it can't convert. The raw bytes then stand in, and
    // a member with no name at all becomes "".
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* plain = utf8 ? utf8 : archive_entry_pathname(entry);
    return plain ? plain : "";
  }
  // An unset size counts as 0, which makes Copy refuse the member as soon as it yields a byte.
  static int64_t Size(archive_entry* entry) { return archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0; }

  // Consumes the reader: libarchive walks forward, so reading data after this needs a newly opened
  // Zip.
  Result<std::vector<ZipMember>> Members() {
    std::vector<ZipMember> out;
    while (true) {
      auto entry = Next();
      if (!entry) return Fail(entry.error());
      if (!*entry) return out;
      out.push_back({Name(*entry), Size(*entry)});
    }
  }

  // The current member's data, at most `limit` bytes; nullopt when it holds more.
  Result<std::optional<std::string>> Read(size_t limit) {
    std::string out;
    char buf[kChunk];
    while (true) {
      la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
      if (n < 0) return Fail(ErrorKind::kInvalidInput, Message());
      if (n == 0) return std::optional<std::string>(std::move(out));
      // Tested before the append, so out never grows past limit. Exactly limit bytes are still
      // accepted.
      if (out.size() + static_cast<size_t>(n) > limit) return std::optional<std::string>();
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Copies the current member into fd, refusing data beyond `recorded` bytes:
  // a member may hold far more than its directory entry says.
  Status Copy(int fd, int64_t recorded) {
    int64_t total = 0;
    char buf[kChunk];
    while (true) {
      la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
      if (n < 0) return Fail(ErrorKind::kInvalidInput, Message());
      if (n == 0) return base::Ok();
      total += n;
      // Tested before the write, so the chunk that crosses the record never reaches fd. With 100
      // recorded and a first chunk of 65536, nothing is written.
      if (total > recorded) return Fail(ErrorKind::kInvalidInput, "more data than recorded");
      // write may take part of the buffer, so the loop goes on from done until all n bytes are
      // out.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(ErrorKind::kOther, std::strerror(errno));
        done += w;
      }
    }
  }

 private:
  Zip() : a_(archive_read_new()) {}
  std::string Message() const {
    const char* m = archive_error_string(a_);
    return m ? m : "unreadable archive";
  }

  archive* a_;
  // Declared after a_, so the destructor body frees the archive while the UTF-8 locale is still in
  // force.
  Utf8Names names_;
};

std::vector<std::string> Names(const std::vector<ZipMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

// manifest.json of an .xapk, read no further than kMaxXapkManifest.
Result<std::string> ReadManifest(const std::string& path) {
  // Opens its own reader, since installParts calls this after the listing has finished with the
  // first one.
  auto zip = Zip::Open(path);
  if (!zip) return Fail(zip.error());
  while (true) {
    auto entry = (*zip)->Next();
    if (!entry) return Fail(entry.error());
    if (!*entry) return Fail(ErrorKind::kInvalidInput, "no manifest.json");
    // The match is exact, so a manifest.json inside a folder of the archive is passed over.
    if (Zip::Name(*entry) != "manifest.json") continue;
    auto text = (*zip)->Read(kMaxXapkManifest);
    if (!text) return Fail(text.error());
    if (!*text) return Fail(ErrorKind::kInvalidInput, "manifest.json is too large");
    return **text;
  }
}

// The call's own temporary folder, removed with everything in it.
class TempFolder {
 public:
  ~TempFolder() {
    // Empty when Create was never called or failed, as for a plain APK; there is nothing to remove
    // then.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Status Create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return Fail(ErrorKind::kOther, "temporary folder: " + ec.message());
    std::string pattern = SplitsTempPattern(base);
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards and
    // becomes path_.
    if (!::mkdtemp(pattern.data())) {
      return Fail(ErrorKind::kOther, fmt::format("mkdir {}: {}", pattern, std::strerror(errno)));
    }
    path_ = pattern;
    return base::Ok();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Result<std::vector<std::string>> extractParts(const std::string& package, const std::vector<apkPart>& chosen,
                                              const fs::path& folder) {
  auto zip = Zip::Open(package);
  if (!zip) return Fail(zip.error());
  auto members = (*zip)->Members();
  if (!members) return Fail(members.error());
  std::vector<std::string> selected;
  for (const auto& p : chosen) selected.push_back(p.member);
  // Comes before the first output file, so an oversized selection costs no disk space. Copy later
  // holds each member to the size counted here.
  if (auto st = checkUnpackedSize(selected, *members); !st) return Fail(st.error());

  // Output names come from positions only; archive paths go into messages.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < selected.size(); ++i) position.emplace(selected[i], i);
  std::vector<std::string> written(selected.size());
  // A second pass from the start, because Members() left the first reader at its end.
  auto again = Zip::Open(package);
  if (!again) return Fail(again.error());
  while (true) {
    auto entry = (*again)->Next();
    if (!entry) return Fail(entry.error());
    if (!*entry) break;
    auto it = position.find(Zip::Name(*entry));
    // Skips members that were not chosen, and repeats of a name already written. The first one
    // wins, which is also the one checkUnpackedSize counted.
    if (it == position.end() || !written[it->second].empty()) continue;
    // The number is the index in chosen, not the place in the archive: index 3 gives part-03.apk
    // wherever that member lies.
    fs::path out = folder / fmt::format("part-{:02d}.apk", it->second);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(ErrorKind::kOther, fmt::format("open {}: {}", out.string(), std::strerror(errno)));
    Status copied = (*again)->Copy(fd, Zip::Size(*entry));
    // close can report a write error that came late, so its result counts as much as that of the
    // copy.
    bool closed = ::close(fd) == 0;
    if (!copied || !closed) return PackageFault(fmt::format("解包 {} 失败", it->first));
    written[it->second] = out.string();
  }
  // Each part has to open as a ZIP and list AndroidManifest.xml at its top level, so a bad part is
  // reported by its archive name before adb runs.
  for (size_t i = 0; i < selected.size(); ++i) {
    auto apk = Zip::Open(written[i]);
    if (!apk) return PackageFault(fmt::format("包里的 {} 不是有效 APK，文件可能损坏", selected[i]));
    auto names = (*apk)->Members();
    if (!names) return PackageFault(fmt::format("包里的 {} 不是有效 APK，文件可能损坏", selected[i]));
    auto all = Names(*names);
    if (std::find(all.begin(), all.end(), "AndroidManifest.xml") == all.end()) {
      return PackageFault(fmt::format("包里的 {} 不是 APK（没有 AndroidManifest.xml）", selected[i]));
    }
  }
  return written;
}

apkProfile apkProfileOf(const ContextPtr& ctx, const ADB& adb) {
  // A failed query gives an empty string instead of an error, so the parsers fall back to their
  // answer for no data.
  auto shell = [&](std::vector<std::string> words) {
    auto out = adb.Shell(ctx, words);
    return out ? *out : std::string();
  };
  apkProfile p;
  std::string abis = shell({"getprop", "ro.product.cpu.abilist"});
  // The list property may be empty; the single-ABI property then stands in.
  if (base::TrimSpace(abis).empty()) abis = shell({"getprop", "ro.product.cpu.abi"});
  p.abis = parseABIs(abis);
  for (const char* prop : {"persist.sys.locale", "ro.product.locale", "persist.sys.language"}) {
    addLanguages(shell({"getprop", prop}), p.languages);
  }
  // Keeps English splits eligible whatever language the phone reports, so a phone set to zh-CN
  // gets both zh and en.
  p.languages.insert("en");
  p.density = parseDensity(shell({"wm", "density"}));
  return p;
}

}  // namespace

base::OrderedJson ToJson(const InstallResult& r) {
  return {{"name", r.name}, {"size", r.size},       {"seconds", r.seconds},
          {"kind", r.kind}, {"summary", r.summary}, {"files", r.files}};
}

// Keeps the cause's message for the user and adds the code; the kind becomes kInvalidInput even if
// the cause had another.
Error APKPackageError(const Error& cause) {
  return Error::Wrap(cause, ErrorKind::kInvalidInput, cause.message(), std::string(kErrAPKPackage));
}

bool IsAPKPackageError(const Error& e) { return e.Is(kErrAPKPackage); }

Status checkUnpackedSize(const std::vector<std::string>& selected, const std::vector<ZipMember>& members) {
  int64_t total = 0;
  for (const auto& name : selected) {
    auto it = std::find_if(members.begin(), members.end(), [&](const ZipMember& m) { return m.name == name; });
    if (it == members.end()) return PackageFault(fmt::format("包里缺少文件：{}", name));
    total += it->size;
    // The limit itself is allowed: two members of 1 GiB add up to exactly 2 << 30 and pass, one
    // more byte is refused. The shift by 20 prints it as 2048 MB.
    if (total > kMaxUnpacked) return PackageFault(fmt::format("这个包解开后太大（超过 {} MB 的限制）", kMaxUnpacked >> 20));
  }
  return base::Ok();
}

Result<InstallResult> InstallAPK(const ContextPtr& ctx, const std::string& serial, const std::string& adb_path,
                                 const std::string& package_path, int64_t size, const std::string& display_name,
                                 bool allow_downgrade) {
  auto zip = Zip::Open(package_path);
  if (!zip) return PackageFault("这不是安装包：文件不是有效的压缩包，可能没传完或已损坏");
  auto members = (*zip)->Members();
  // Closes the archive and restores the thread's locale before the callback below opens the same
  // file again.
  zip->reset();
  if (!members) return PackageFault("这不是安装包：文件不是有效的压缩包，可能没传完或已损坏");
  auto contents = installParts(Names(*members), [&] { return ReadManifest(package_path); });
  if (!contents) return Fail(APKPackageError(contents.error()));

  auto adb = NewADB(serial, adb_path);
  if (!adb) return Fail(adb.error());
  auto state = adb->State(ctx);
  if (!state) return Fail(state.error());
  if (*state != "device") {
    return Fail(ErrorKind::kDeviceFailure,
                fmt::format("这台手机现在不能装：状态是“{}”。检查 USB 线和手机上的调试授权", *state));
  }

  std::vector<std::string> files{package_path};
  std::vector<apkPart> chosen;
  // Has to live until adb has finished, as files will point into it; every return path then
  // removes it.
  TempFolder folder;
  if (contents->kind != "apk") {
    auto picked = chooseParts(contents->parts, apkProfileOf(ctx, *adb));
    if (!picked) return Fail(APKPackageError(picked.error()));
    chosen = std::move(*picked);
    if (auto made = folder.Create(); !made) return Fail(made.error());
    auto written = extractParts(package_path, chosen, folder.path());
    // Errors that already carry the package code pass unchanged and the rest get it here, so
    // whatever extractParts returns reaches the caller with that code.
    if (!written) return Fail(IsAPKPackageError(written.error()) ? written.error() : APKPackageError(written.error()));
    files = std::move(*written);
  }

  // A container reduced to one part takes the plain install command. -r replaces an installed app,
  // and -d is added when the caller permits a lower version.
  std::vector<std::string> args{files.size() == 1 ? "install" : "install-multiple", "-r"};
  if (allow_downgrade) args.push_back("-d");
  args.insert(args.end(), files.begin(), files.end());
  auto started = std::chrono::steady_clock::now();
  auto out = adb->RunWithTimeout(ctx, kInstallLimit, args);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!out) return Fail(ErrorKind::kDeviceFailure, "安装失败：" + explainInstallFailure(out.error().message()));
  // A run without an error is not yet an install: the output must also say Success, otherwise it
  // is used as the failure text.
  if (out->find("Success") == std::string::npos) {
    return Fail(ErrorKind::kDeviceFailure, "安装失败：" + explainInstallFailure(*out));
  }
  InstallResult result{.name = display_name,
                       .size = size,
                       .seconds = static_cast<double>(took.count()) / 1000.0,
                       .kind = contents->kind,
                       .summary = installSummary(contents->kind, chosen),
                       .files = {}};
  if (contents->kind == "apk") {
    result.files = {display_name};
  } else {
    // Reports names from inside the archive, since the temporary paths are gone once this returns.
    for (const auto& p : chosen) result.files.push_back(p.member);
  }
  return result;
}

namespace {

constexpr std::string_view kUploadPrefix = "tarvio-apk-";
constexpr std::string_view kSplitsPrefix = "tarvio-apk-splits-";

// The process id a leftover's name carries, when it is one of ours.
std::optional<pid_t> LeftoverOwner(std::string_view name) {
  // The splits prefix begins with the upload prefix, so it must be tested first.
  // "tarvio-apk-splits-123-a1b2c3" is cut to "123-a1b2c3", which gives 123.
  if (name.starts_with(kSplitsPrefix)) {
    name.remove_prefix(kSplitsPrefix.size());
  } else if (name.starts_with(kUploadPrefix) && name.ends_with(".apk")) {
    name.remove_prefix(kUploadPrefix.size());
  } else {
    return std::nullopt;
  }
  size_t digits = 0;
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // Ten digits are enough for any 32-bit id. A longer number has a digit where the dash belongs
  // and is refused here, as is a name that starts without digits.
  if (digits == 0 || digits >= name.size() || name[digits] != '-') return std::nullopt;
  long pid = std::strtol(std::string(name.substr(0, digits)).c_str(), nullptr, 10);
  // Zero and negative values address process groups in kill, so they must not reach Running.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 sends nothing and just tests for existence. EPERM means the process exists under
// another user. If an ended server's id has been taken by a new process, its leftovers stay.
bool Running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string UploadTempPattern(const fs::path& dir) {
  return (dir / fmt::format("{}{}-XXXXXX.apk", kUploadPrefix, ::getpid())).string();
}

std::string SplitsTempPattern(const fs::path& dir) {
  return (dir / fmt::format("{}{}-XXXXXX", kSplitsPrefix, ::getpid())).string();
}

void RemoveLeftoverPackages(const fs::path& dir) {
  std::error_code ec;
  // The error_code forms don't throw: a folder that can't be opened ends the loop before its first
  // round.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto owner = LeftoverOwner(it->path().filename().string());
    if (!owner || Running(*owner)) continue;
    // Separate from ec, so one entry that can't be removed is logged and the walk goes on.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) base::Logf("remove {}: {}", it->path().string(), rm.message());
  }
}

}  // namespace tarvio::device
