// App lookups, element checks and the media push.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/gateway/images.h"
#include "server/internal/gateway/tools.h"

namespace tarvio::gateway {

using base::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ceilings for a caller's timeout_ms: the first applies when a selector is given, the second to a
// plain pause.
constexpr int64_t kMaxElementWaitMs = 20000;
constexpr int64_t kMaxPauseMs = 5000;
constexpr auto kPollPause = 350ms;
constexpr uintmax_t kMediaLimit = 524288000;  // 500 MiB
constexpr const char* kPhonePrefix = "tarvio_";

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// An empty selector field accepts any node; the given ones must all hold on the same node, by full
// equality. With three empty fields every node would match, so Visible turns that case away before
// it polls.
bool Matches(const Node& node, const std::string& text, const std::string& desc, const std::string& id) {
  return (text.empty() || node.text == text) && (desc.empty() || node.desc == desc) &&
         (id.empty() || node.resource_id == id);
}

// Zero and anything above the cap become 5000, and a negative value becomes 0: 8000 waits 5000,
// 1200 waits 1200, -100 waits 0. The reply gives this adjusted figure, not a measured time.
ToolOutcome Pause(const base::ContextPtr& ctx, const Json& args) {
  int64_t ms = IntArg(args, "timeout_ms");
  if (ms == 0 || ms > kMaxPauseMs) ms = kMaxPauseMs;
  if (ms < 0) ms = 0;
  // Sleep returns false when the run ends first, so a cut-short pause is an error and not a
  // shorter waited_ms.
  if (!ctx->Sleep(std::chrono::milliseconds(ms))) return ErrorOutcome(kRunStoppedText);
  return ResultOutcome(Json{{"waited_ms", ms}});
}

// Entries are lower case with the leading dot, the form LowerExtension returns; an entry such as
// "JPG" would match nothing.
const std::set<std::string>& MediaExtensions() {
  static const std::set<std::string> extensions = {".jpg", ".jpeg", ".png", ".webp", ".heic",
                                                   ".gif", ".mp4",  ".mov", ".mkv"};
  return extensions;
}

// A dot before the last slash belongs to a folder, so "v1.2/clip" has no extension rather than
// ".2/clip".
std::string LowerExtension(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // a UTF-8 name can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool Inside(const fs::path& root, const fs::path& file) {
  fs::path rel = file.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return false;
  std::string text = rel.generic_string();
  return text != ".." && !text.starts_with("../");
}

// An integer of the session's answer, when it has one.
std::optional<int64_t> Known(const Json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end() || !it->is_number()) return std::nullopt;
  return Number(&*it);
}

// Only the units after the first are padded: 3725 gives 1, 62 % 60 = 2 and 5, so "1:02:05", and 59
// gives "0:59".
std::string ClockText(int64_t seconds) {
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace

// Neither branch calls Guard or NumberStep, so lookups answer while the phone is locked or held,
// and their results carry no step.
ToolOutcome Apps(Toolbox& box, const base::ContextPtr& ctx, const std::string& tool, const Json& args) {
  Json list = Json::array();
  if (tool == "phone_find_app") {
    auto apps = box.session().FindApps(ctx, StringArg(args, "query"));
    if (!apps) return ErrorOutcome(apps.error().message());
    for (const AppEntry& app : *apps) list.push_back({{"package", app.package}, {"name", app.name}});
    Json result = {{"apps", list}, {"count", list.size()}};
    if (list.empty()) {
      result["hint"] =
          "no installed app matches that name; use an installed third-party package name or find its icon on the "
          "home screen";
    }
    return ResultOutcome(std::move(result));
  }
  auto apps = box.session().Apps(ctx, BoolArg(args, "include_without_icon"));
  if (!apps) return ErrorOutcome(apps.error().message());
  for (const AppEntry& app : *apps) {
    Json item = {{"package", app.package}, {"name", app.name}, {"third_party", app.third_party}};
    // The key is written only when it is false; its absence means neither check objected.
    if (!box.PackageRefusal(app.package).empty() || SensitivePackage(box.policy(), app.package)) {
      item["allowed"] = false;
    }
    list.push_back(std::move(item));
  }
  return ResultOutcome(
      Json{{"apps", list}, {"count", list.size()}, {"note", "app labels are package names unless a known alias is available"}});
}

// One polling loop serves both tools, which differ only in their default wait and in what an empty
// selector means. Each round guards, reads the hierarchy, looks for a match and then tests the
// deadline.
ToolOutcome Visible(Toolbox& box, const base::ContextPtr& ctx, const std::string& tool, const Json& args,
                    const Progress& progress) {
  std::string text = StringArg(args, "text"), desc = StringArg(args, "desc"), id = StringArg(args, "id");
  bool waiting = tool == "phone_wait_until";
  if (text.empty() && desc.empty() && id.empty()) {
    if (waiting) return Pause(ctx, args);
    return ErrorOutcome("give text, desc, or id to check");
  }
  int64_t wait = IntArg(args, "timeout_ms");
  // Zero selects the default, so a caller who wants a single look passes a negative value, which
  // the clamp turns into 0. 60000 is cut to 20000.
  if (wait == 0) wait = waiting ? 5000 : 3000;
  wait = std::clamp<int64_t>(wait, 0, kMaxElementWaitMs);
  const auto start = ctx->clock().Now();
  const auto deadline = start + std::chrono::milliseconds(wait);
  for (;;) {
    // Repeated in each round because the phone can be locked or taken over while the wait is
    // running.
    if (std::string refusal = box.Guard(ctx, false, progress); !refusal.empty()) return ErrorOutcome(refusal);
    progress("正在检查手机界面");
    auto nodes = box.session().Hierarchy(ctx);
    if (!nodes) return ErrorOutcome(nodes.error().message());
    // Read after the hierarchy call, so waited_ms includes the time that call took. The match is
    // tested before the deadline, so an element found by a late read still counts.
    auto now = ctx->clock().Now();
    auto match = std::find_if(nodes->begin(), nodes->end(),
                              [&](const Node& node) { return Matches(node, text, desc, id); });
    if (match != nodes->end()) {
      auto shot = box.CurrentShot();
      // The shot sets the scale of the centre. Without one the pointer is null and the centre
      // stays in the units of the node's bounds.
      auto center = NodeCenter(*match, shot.get());
      Json result = {{"visible", true}, {"matches", 1}, {"waited_ms", Millis(now - start)}, {"center", center}};
      box.NumberStep(result);
      return ResultOutcome(std::move(result));
    }
    // A wait of 0 looks once.
    if (now >= deadline) {
      Json result = {{"visible", false}, {"matches", 0}, {"waited_ms", Millis(now - start)}, {"center", nullptr}};
      box.NumberStep(result);
      return ResultOutcome(std::move(result));
    }
    // The pause is not shortened to fit the deadline, so a wait can overrun: 3000 ends at 9 * 350
    // = 3150.
    if (!ctx->Sleep(kPollPause)) return ErrorOutcome(kRunStoppedText);
  }
}

// Each decoded rune yields one character, so a three-byte Chinese character becomes a single
// underscore.
std::string SafeName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    base::DecodedRune r = base::DecodeRune(name);
    // At least one byte is consumed per round, or a decoder size of 0 would loop forever.
    size_t size = std::max<size_t>(1, r.size);
    char32_t c = r.rune;
    bool keep = size == 1 && c < 0x80 &&
                (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    name.remove_prefix(size);
  }
  // Runs after the replacements. For a name of dots alone, or an empty one, the search gives npos,
  // the whole string is erased and "file" takes its place.
  out.erase(0, out.find_first_not_of('.'));
  return out.empty() ? "file" : out;
}

ToolOutcome PushMedia(Toolbox& box, const base::ContextPtr& ctx, const std::string& path, const std::string& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(box.workspace(), ec);
  if (ec) return ErrorOutcome("conversation working directory is unavailable");
  fs::path given(path);
  // Resolves links and ".." and fails when the file does not exist. Inside then judges the real
  // target, so a link leading out of the folder is refused.
  fs::path file = fs::canonical(given.is_absolute() ? given : root / given, ec);
  if (ec) return ErrorOutcome(fmt::format("no file {} in this conversation's working directory", base::Quote(path)));
  if (!Inside(root, file)) return ErrorOutcome("only files inside this conversation's working directory can be pushed to the phone");

  fs::file_status status = fs::status(file, ec);
  if (ec) return ErrorOutcome(ec.message());
  // An empty path resolves to the working directory itself, which Inside accepts; it is stopped
  // here, as is a folder named album.jpg.
  if (!fs::is_regular_file(status)) return ErrorOutcome("the requested path is not a regular file");
  uintmax_t size = fs::file_size(file, ec);
  if (ec) return ErrorOutcome(ec.message());
  if (size == 0) return ErrorOutcome("the file is empty");
  if (size > kMediaLimit) return ErrorOutcome("the file exceeds the 500 MiB media limit");
  if (!MediaExtensions().contains(LowerExtension(file.string()))) {
    return ErrorOutcome("only pictures and videos can be copied into the phone album");
  }
  std::string name = SafeName(file.filename().string());
  // Added after cleaning, and only when absent, so a file already named tarvio_x.png keeps its
  // name.
  if (!name.starts_with(kPhonePrefix)) name = kPhonePrefix + name;

  auto pushed = box.session().PushMedia(ctx, file.string(), folder, name);
  if (!pushed) return ErrorOutcome("could not put the file on the phone: " + pushed.error().message());
  const Json& info = *pushed;
  auto indexed = info.is_object() ? info.find("indexed") : info.end();
  // Anything but a literal true, including a reply that is not an object, counts as not indexed.
  // The copy has been made by then, so the error also carries its path.
  if (indexed == info.end() || !indexed->is_boolean() || !indexed->get<bool>()) {
    ToolOutcome out = ErrorOutcome("the file is on the phone but the album does not list it yet; do not rely on it, and tell the user");
    out.result["pushed"] = info.is_object() ? info.value("path", Json(nullptr)) : Json(nullptr);
    return out;
  }

  // The reply is known to be an object here, which value() requires. These keys become null when
  // missing, while the details below are left out.
  Json result = {{"file", info.value("file", Json(nullptr))},
                 {"folder", info.value("folder", Json(nullptr))},
                 {"indexed", true},
                 {"kind", info.value("kind", Json(nullptr))},
                 {"newer_items", info.value("newer", Json(nullptr))},
                 {"note", "the media store confirmed the file is indexed; verify the preview and placement in the "
                          "target app before relying on it"}};
  auto width = Known(info, "width"), height = Known(info, "height");
  if (width && height) result["dimensions"] = fmt::format("{}x{}", *width, *height);
  if (auto bytes = Known(info, "size")) {
    // Rounds to one decimal: 3345728 bytes is 3.19 MiB, 31.9 rounds to 32, giving 3.2.
    result["size_mb"] = static_cast<double>(RoundAway(static_cast<double>(*bytes) / 1048576.0 * 10)) / 10;
  }
  if (auto ms = Known(info, "duration_ms"); ms && *ms > 0) {
    // The clock text drops the part second while duration_seconds rounds to tenths, so 59999 ms
    // gives "0:59" and 60.0.
    result["duration"] = ClockText(*ms / 1000);
    result["duration_seconds"] = static_cast<double>(RoundAway(static_cast<double>(*ms) / 100.0)) / 10;
  }
  return ResultOutcome(std::move(result));
}

}  // namespace tarvio::gateway
