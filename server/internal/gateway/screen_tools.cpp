// The screen tools: screenshots, previews, zoomed views and saved pictures.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "server/internal/gateway/images.h"
#include "server/internal/gateway/tools.h"
#include "server/internal/persistence/store.h"

namespace tarvio::gateway {

using base::Json;
namespace fs = std::filesystem;

namespace {

// The limit for live, zoomed and earlier screens. The smaller one is for the preview that
// accompanies a saved file, where the full picture is on disk.
constexpr int kScreenPreview = 1024;
constexpr int kSavedPreview = 512;
constexpr const char* kScreenshotsFolder = "screenshots";
// A free-name search gives up after this many taken names.
constexpr int kMaxNameTries = 10000;

// The preview point (x, y) scaled to a device size: multiplied first.
int64_t ToDevice(int64_t native, int64_t value, int64_t preview) {
  // Argument order sets the direction. For a 1080 wide device and a 432 wide preview, x = 100
  // gives 1080 * 100 / 432 = 250; NodeCenter swaps the two sizes to go back, 432 * 250 / 1080 =
  // 100.
  return RoundAway(static_cast<double>(native) * static_cast<double>(value) / static_cast<double>(preview));
}

// With no slash allowed, a name cannot point into another folder. The required ending also
// guarantees the dot that Candidate splits at.
bool ValidShotName(const std::string& name) {
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values other than EOF, which
  // a plain char can hold for non-ASCII bytes.
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Takes the time from the context's clock, in local time. Names are exact to the second, so two
// shots within one second share a name and WriteFreeFile numbers the later one.
std::string DefaultShotName(const base::ContextPtr& ctx) {
  std::time_t now = std::chrono::system_clock::to_time_t(ctx->clock().Now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "screenshot-%Y%m%d-%H%M%S.png", &local);
  return text;
}

// The first try uses the name as it is; later ones put the number before the last dot, so
// "a.b.png" with n = 3 gives "a.b-3.png". The name must contain a dot, which ValidShotName
// ensures.
std::string Candidate(const std::string& name, int n) {
  if (n < 2) return name;
  auto dot = name.rfind('.');
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

// Closes the descriptor on every way out of the scope, early returns included; -1 marks a failed
// open and is not closed. Do not copy one, or the same descriptor is closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Writes the PNG under a free name in the screenshots folder of the working
// folder. The folder must be a real folder there (no symbolic link), and the
// file is made with an exclusive create, so nothing outside the working
// folder or already present is written.
base::Result<std::string> WriteFreeFile(const std::string& workspace, const std::string& name,
                                        const std::string& data, std::string* chosen) {
  std::error_code ec;
  // Resolves symbolic links and fails if the folder does not exist, so the path returned at the
  // end is absolute and resolved.
  fs::path root = fs::canonical(workspace, ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, "conversation working directory is unavailable");
  // The later calls work relative to this descriptor, so they stay in the same folder even if its
  // path is renamed or replaced meanwhile.
  Fd root_fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root_fd.fd < 0) return base::Fail(base::ErrorKind::kOther, Errno("open " + root.string(), errno));
  // EEXIST is accepted whatever the existing entry is; the openat that follows finds out whether
  // it is a real folder.
  if (::mkdirat(root_fd.fd, kScreenshotsFolder, 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrorKind::kOther, Errno("mkdir " + (root / kScreenshotsFolder).string(), errno));
  }
  Fd dir_fd{::openat(root_fd.fd, kScreenshotsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir_fd.fd < 0) {
    // A symbolic link or a plain file in the folder's place ends up here and is reported as
    // invalid input, apart from ordinary system errors.
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        "screenshots is not a folder inside this conversation's working directory");
    }
    return base::Fail(base::ErrorKind::kOther, Errno("open " + (root / kScreenshotsFolder).string(), errno));
  }
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string candidate = Candidate(name, n);
    // O_EXCL makes the check for a free name and the creation one step, so two saves at once
    // cannot take the same file; the loser sees EEXIST and tries the next number.
    Fd file{::openat(dir_fd.fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::ErrorKind::kOther, Errno("create " + (root / kScreenshotsFolder / candidate).string(), errno));
    }
    size_t written = 0;
    // write may accept fewer bytes than asked. If 65536 of 100000 bytes go out first, the next
    // turn sends the remaining 34464.
    while (written < data.size()) {
      ssize_t n_written = ::write(file.fd, data.data() + written, data.size() - written);
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (n_written < 0 && errno == EINTR) continue;
      if (n_written <= 0) {
        // The code is saved before the partial file is removed, because unlinkat can change errno.
        // A return of zero sets no errno, so EIO stands in.
        int err = n_written < 0 ? errno : EIO;
        ::unlinkat(dir_fd.fd, candidate.c_str(), 0);
        return base::Fail(base::ErrorKind::kOther, Errno("write " + (root / kScreenshotsFolder / candidate).string(), err));
      }
      written += static_cast<size_t>(n_written);
    }
    *chosen = candidate;
    return (root / kScreenshotsFolder / candidate).string();
  }
  return base::Fail(base::ErrorKind::kConflict, "too many screenshots with the name " + name);
}

// An explicit null counts as absent, so a caller may send null for an unused crop field.
bool Present(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

Json Copied(const Json& args, const char* key) { return Present(args, key) ? args.at(key) : Json(nullptr); }

}  // namespace

Json ForegroundJson(const std::optional<Foreground>& foreground) {
  if (!foreground) return nullptr;
  Json out = {{"package", foreground->package}};
  if (foreground->user) out["user"] = *foreground->user;
  return out;
}

// Makes the picture the one that later coordinates refer to. SetShot runs only after the preview
// and the artifact have succeeded, so a failure leaves the former shot in force. The foreground is
// read after the picture was taken and may describe a slightly later moment.
base::Result<Kept> Keep(Toolbox& box, const std::string& png, int width, int height, const base::ContextPtr& ctx) {
  auto preview = MakePreview(png, kScreenPreview);
  if (!preview) return base::Fail(preview.error());
  std::optional<Foreground> foreground = box.session().Foreground(ctx);
  if (box.store() == nullptr) return base::Fail(base::ErrorKind::kUnavailable, "no artifact store is available");
  // Each inner pair of numbers becomes a JSON array, as in [1080, 2400], because its first element
  // is not a string.
  Json meta = {{"native", {width, height}}, {"size", {preview->width, preview->height}}};
  auto id = box.store()->SaveArtifact(box.ConversationID(), "screenshot", "image/png", meta, png);
  if (!id) return base::Fail(id.error());

  // Holds both the preview size and the device size; Zoom, the crop and NodeCenter need the two to
  // convert between them.
  auto shot = std::make_shared<Shot>();
  shot->image = preview->image;
  shot->mime = preview->mime;
  shot->width = preview->width;
  shot->height = preview->height;
  shot->native_w = width;
  shot->native_h = height;
  shot->artifact = *id;
  box.SetShot(shot);

  Kept out;
  out.result = {{"screenshot", {{"width", preview->width}, {"height", preview->height}}},
                {"artifact_id", *id},
                {"foreground", ForegroundJson(foreground)}};
  // Moved only now, after the shot has been given its image from the same field.
  out.image = std::move(preview->image);
  out.mime = preview->mime;
  out.artifact = *id;
  return out;
}

// Goes through Keep and so replaces the current shot. Zoom, SaveScreenshot and ViewScreenshot do
// not, so coordinates keep their meaning after those calls.
ToolOutcome GetScreen(Toolbox& box, const base::ContextPtr& ctx, const Progress& progress) {
  progress("正在截取手机屏幕");
  auto picture = box.session().Screenshot(ctx);
  if (!picture) return ErrorOutcome(picture.error().message());
  auto kept = Keep(box, picture->png, picture->width, picture->height, ctx);
  if (!kept) return ErrorOutcome(kept.error().message());
  kept->result["note"] = "x/y for tap, long_press and swipe are pixels of this image, origin top-left";
  ToolOutcome out = ResultOutcome(std::move(kept->result));
  out.image = std::move(kept->image);
  out.mime = std::move(kept->mime);
  return out;
}

// Reads the region in pixels of the latest shot but cuts it from a fresh screenshot, so the view
// shows the phone as it is now, at device resolution.
ToolOutcome Zoom(Toolbox& box, const base::ContextPtr& ctx, const Json& args) {
  auto shot = box.CurrentShot();
  if (!shot) return ErrorOutcome(kNoScreenshot);
  int64_t x = IntArg(args, "x"), y = IntArg(args, "y");
  int64_t width = IntArg(args, "width"), height = IntArg(args, "height");
  // Compared as differences so huge values cannot overflow.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x >= shot->width || y >= shot->height ||
      width > shot->width - x || height > shot->height - y) {
    return ErrorOutcome("the region is outside the latest screenshot");
  }
  // Both edges are converted, and the size is their difference. With a 432x960 preview of a
  // 1080x2400 phone, x 100, y 200, width 50 and height 80 give edges 250, 500, 375 and 700, a crop
  // of 125x200.
  int64_t x0 = ToDevice(shot->native_w, x, shot->width);
  int64_t y0 = ToDevice(shot->native_h, y, shot->height);
  int64_t x1 = std::min<int64_t>(ToDevice(shot->native_w, x + width, shot->width), shot->native_w);
  int64_t y1 = std::min<int64_t>(ToDevice(shot->native_h, y + height, shot->height), shot->native_h);

  auto picture = box.session().Screenshot(ctx);
  if (!picture) return ErrorOutcome(picture.error().message());
  // The edges above were worked out for the old size; after a rotation from 1080x2400 to 2400x1080
  // they would cut the wrong area.
  if (picture->width != shot->native_w || picture->height != shot->native_h) {
    return ErrorOutcome("the phone resolution changed; call phone_get_screen before zooming");
  }
  auto cropped = Crop(picture->png, x0, y0, x1 - x0, y1 - y0);
  if (!cropped) return ErrorOutcome(cropped.error().message());
  auto preview = MakePreview(*cropped, kScreenPreview);
  if (!preview) return ErrorOutcome(preview.error().message());

  // A point in the view maps back as offset + pixel * scale. For x = 100, width 50 and a view 125
  // wide, the scale is 0.4, so view pixel 50 is 100 + 20 = 120 in the full screenshot.
  Json result = {
      {"region", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}},
      {"image", {{"width", preview->width}, {"height", preview->height}}},
      {"note", "this is a zoomed view only; tap using full-screenshot coordinates"},
      {"to_full_screenshot",
       {{"x_offset", x},
        {"y_offset", y},
        {"x_scale", static_cast<double>(width) / preview->width},
        {"y_scale", static_cast<double>(height) / preview->height}}},
  };
  ToolOutcome out = ResultOutcome(std::move(result));
  out.image = std::move(preview->image);
  out.mime = preview->mime;
  return out;
}

// Checks the crop and the name before anything is written. The file comes first and the artifact
// second, so an error after WriteFreeFile leaves the file in place.
ToolOutcome SaveScreenshot(Toolbox& box, const base::ContextPtr& ctx, const Json& args, const Progress& progress) {
  progress("正在保存手机截图");
  auto picture = box.session().Screenshot(ctx);
  if (!picture) return ErrorOutcome(picture.error().message());
  const int W = picture->width, H = picture->height;

  int present = 0;
  // The crop is all or nothing: none of the four fields saves the whole screen, and one to three
  // are refused.
  for (const char* key : {"x", "y", "width", "height"}) present += Present(args, key) ? 1 : 0;
  if (present > 0 && present < 4) return ErrorOutcome("crop requires x, y, width, and height");

  std::string png = picture->png;
  bool cropped = present == 4;
  if (cropped) {
    // Only a crop needs an earlier shot, to give its coordinates a scale; a whole screen can be
    // saved without one.
    auto shot = box.CurrentShot();
    if (!shot) return ErrorOutcome("no screenshot yet: call phone_get_screen before cropping");
    int64_t x = IntArg(args, "x"), y = IntArg(args, "y");
    int64_t width = IntArg(args, "width"), height = IntArg(args, "height");
    // Unlike Zoom, only the top-left corner has to lie inside; a region that runs past the right
    // or bottom edge is cut short below.
    if (x < 0 || y < 0 || width < 1 || height < 1 || x >= shot->width || y >= shot->height) {
      return ErrorOutcome("the crop is outside the latest screenshot");
    }
    if (W != shot->native_w || H != shot->native_h) {
      return ErrorOutcome("the phone resolution changed; call phone_get_screen before cropping");
    }
    int64_t x0 = ToDevice(W, x, shot->width), y0 = ToDevice(H, y, shot->height);
    // For a 1080 wide phone and a 432 wide preview, x = 400 starts at 1000 and width 100 scales to
    // 250, but only 80 pixels remain, so 80 are cut.
    int64_t cw = std::min<int64_t>(W - x0, ToDevice(W, width, shot->width));
    int64_t ch = std::min<int64_t>(H - y0, ToDevice(H, height, shot->height));
    auto cut = Crop(png, x0, y0, cw, ch);
    if (!cut) return ErrorOutcome(cut.error().message());
    // From here the file, the artifact, the byte count and the preview all use the cropped
    // picture.
    png = std::move(*cut);
  }

  std::string name = StringArg(args, "filename");
  if (name.empty()) name = DefaultShotName(ctx);
  if (!ValidShotName(name)) {
    return ErrorOutcome("filename may contain only letters, digits, dot, underscore and hyphen, and must end in .png");
  }
  std::string chosen;
  auto path = WriteFreeFile(box.workspace(), name, png, &chosen);
  if (!path) return ErrorOutcome(path.error().message());

  if (box.store() == nullptr) return ErrorOutcome("no artifact store is available");
  Json meta = {{"native", {W, H}}, {"cropped", cropped}};
  // The kind is "crop" for whole screens too; the cropped flag in the metadata tells them apart.
  auto id = box.store()->SaveArtifact(box.ConversationID(), "crop", "image/png", meta, png);
  if (!id) return ErrorOutcome(id.error().message());
  auto preview = MakePreview(png, kSavedPreview);
  if (!preview) return ErrorOutcome(preview.error().message());

  // The region repeats the arguments as given, in preview pixels and before any cutting short; for
  // a whole screen its four values are null.
  Json result = {
      {"saved",
       {{"file", std::string(kScreenshotsFolder) + "/" + chosen},
        {"path", *path},
        {"width", W},
        {"height", H},
        {"bytes", png.size()}}},
      {"artifact_id", *id},
      {"image", {{"width", preview->width}, {"height", preview->height}}},
      {"region",
       {{"x", Copied(args, "x")}, {"y", Copied(args, "y")}, {"width", Copied(args, "width")},
        {"height", Copied(args, "height")}}},
      {"note", fmt::format("this is a preview scaled to {}x{}; the saved PNG keeps the full resolution",
                           preview->width, preview->height)},
  };
  ToolOutcome out = ResultOutcome(std::move(result));
  out.image = std::move(preview->image);
  out.mime = preview->mime;
  return out;
}

// Loads through a sink bound to this conversation's id and leaves the current shot alone, so
// looking back does not change what tap coordinates mean.
ToolOutcome ViewScreenshot(Toolbox& box, const std::string& artifact_id) {
  if (box.store() == nullptr) return ErrorOutcome("screenshot artifact not found");
  // The sink only reads through the pointer; the Toolbox does not own the store.
  persistence::ConversationArtifactSink sink{std::shared_ptr<persistence::Store>(std::shared_ptr<void>(), box.store()),
                                             box.ConversationID()};
  auto data = sink.Load(artifact_id);
  // A failed load keeps its own message, while a load that worked but found nothing gets the fixed
  // one.
  if (!data) return ErrorOutcome(data.error().message());
  if (!data->found) return ErrorOutcome("screenshot artifact not found");
  auto preview = MakePreview(data->data, kScreenPreview);
  if (!preview) return ErrorOutcome(preview.error().message());
  Json result = {
      {"artifact_id", artifact_id},
      {"image", {{"width", preview->width}, {"height", preview->height}}},
      {"note", "an earlier screen, for reference only; tap coordinates still refer to the latest screenshot"},
  };
  ToolOutcome out = ResultOutcome(std::move(result));
  out.image = std::move(preview->image);
  out.mime = preview->mime;
  return out;
}

std::array<int64_t, 2> NodeCenter(const Node& node, const Shot* shot) {
  // The sum is made in 64 bits so that two large int bounds cannot overflow. Bounds {100, 200,
  // 300, 260} give the centre (200, 230).
  int64_t cx = (int64_t{node.bounds[0]} + node.bounds[2]) / 2;
  int64_t cy = (int64_t{node.bounds[1]} + node.bounds[3]) / 2;
  // With a shot the centre is turned into preview pixels: for 432x960 over 1080x2400, (200, 230)
  // becomes (80, 92). Without one, or with a zero device size that could not be divided by, it
  // stays in device pixels.
  if (shot != nullptr && shot->native_w > 0 && shot->native_h > 0) {
    return {ToDevice(shot->width, cx, shot->native_w), ToDevice(shot->height, cy, shot->native_h)};
  }
  return {cx, cy};
}

}  // namespace tarvio::gateway
