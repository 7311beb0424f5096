// How a run looks at the phone: element search, waits, screen size,
// settling, scrolling, the app check and the last look.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/random.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/interpreter.h"
#include "server/internal/flows/text.h"

namespace tarvio::flows {

namespace {

base::TimePoint Now(const base::ContextPtr& ctx) { return ctx->clock().Now(); }

// Both width and height must be positive. Bounds such as [0,0][0,0] fail, so FindTarget never
// offers an element that has no area to tap.
bool HasBox(const Node& n) { return n.Bounds.Left < n.Bounds.Right && n.Bounds.Top < n.Bounds.Bottom; }

// Returns null and fills error when the pattern does not compile. The message quotes the pattern
// as the caller gave it, while RE2's own part of the text speaks of the wrapped form.
std::unique_ptr<RE2> CompileWhole(const std::string& pattern, std::string& error) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(WholeMatchPattern(pattern), options);
  if (!re->ok()) {
    error = fmt::format("{} 不是有效的正则表达式：{}", base::Quote(pattern), re->error());
    return nullptr;
  }
  return re;
}

// Goes through the nodes in tree order, Text before Desc, trimmed and with blanks skipped. limit
// counts the entries kept, so with unique set a repeated text does not use up a place.
std::vector<std::string> Texts(const std::vector<Node>& tree, size_t limit, bool unique) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Node& n : tree) {
    for (const std::string* raw : {&n.Text, &n.Desc}) {
      if (out.size() >= limit) return out;
      std::string t(base::TrimSpace(*raw));
      if (t.empty()) continue;
      if (unique && !seen.insert(t).second) continue;
      out.push_back(std::move(t));
    }
  }
  return out;
}

// A negative wait becomes 0. The upper bound keeps the addition in WaitEnd in range: even counted
// in nanoseconds it is 10^18, below the int64 maximum of about 9.2 * 10^18.
int64_t ClampWaitMs(int64_t ms) { return std::clamp<int64_t>(ms, 0, 1'000'000'000'000); }

}  // namespace

base::Result<std::vector<Node>> FindTarget(const std::vector<Node>& tree, const Target& target) {
  std::string error;
  std::unique_ptr<RE2> text_re, id_re;
  if (!target.text.empty() && !(text_re = CompileWhole(target.text, error))) {
    return base::Fail(base::ErrorKind::kInvalidInput, error);
  }
  if (!target.id.empty() && !(id_re = CompileWhole(target.id, error))) {
    return base::Fail(base::ErrorKind::kInvalidInput, error);
  }
  std::vector<Node> clickable, rest;
  for (const Node& n : tree) {
    if (!HasBox(n)) continue;
    bool match = true;
    if (text_re) {
      // The empty checks matter for patterns such as .*, which also match an empty string and
      // would otherwise select elements that have no text.
      match = (!n.Text.empty() && RE2::FullMatch(n.Text, *text_re)) ||
              (!n.Desc.empty() && RE2::FullMatch(n.Desc, *text_re));
    } else if (id_re) {
      match = false;
      if (!n.ResourceID.empty()) {
        match = RE2::FullMatch(n.ResourceID, *id_re);
        // The id may be given in full or by its last part: for com.example.notes:id/save, both the
        // whole string and "save" match. The 4 skips the length of ":id/".
        size_t at = n.ResourceID.find(":id/");
        if (!match && at != std::string::npos) match = RE2::FullMatch(n.ResourceID.substr(at + 4), *id_re);
      }
    }
    if (match) (n.Clickable ? clickable : rest).push_back(n);
  }
  clickable.insert(clickable.end(), rest.begin(), rest.end());
  return clickable;
}

bool HasScreenText(const std::vector<Node>& tree) {
  for (const Node& n : tree) {
    if (!base::TrimSpace(n.Text).empty() || !base::TrimSpace(n.Desc).empty()) return true;
  }
  return false;
}

std::string ScreenDetail(const std::vector<Node>& tree) {
  auto texts = Texts(tree, kDetailTexts, false);
  if (texts.empty()) return "屏幕上没有文字";
  std::string out = "屏幕上有：";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "、";
    out += texts[i];
  }
  return out;
}

bool IsLauncher(std::string_view package) {
  return package.find("launcher") != std::string_view::npos || package == "com.miui.home";
}

// The earlier of the wait's own end and the run's deadline, so a polling loop that checks this
// time also respects the run limit.
base::TimePoint Interpreter::WaitEnd(const base::ContextPtr& ctx, int64_t ms) const {
  return std::min(Now(ctx) + std::chrono::milliseconds(ClampWaitMs(ms)), deadline_);
}

// An OK result does not mean that all of d has passed. Once the deadline is reached this returns
// at once with the context's status, so a calling loop needs its own time check to end.
base::Status Interpreter::Sleep(const base::ContextPtr& ctx, base::Duration d) {
  if (d <= base::Duration::zero()) return base::CheckContext(*ctx);
  // No wait runs past the run's own limit.
  d = std::min(d, std::max(base::Duration::zero(), deadline_ - Now(ctx)));
  if (d > base::Duration::zero() && !ctx->Sleep(d)) return base::CheckContext(*ctx);
  return base::CheckContext(*ctx);
}

// Polls until the wanted match exists or the wait is over. A missing element is not an error:
// Found then holds nullopt with the last tree read, so the caller can still tell what was on the
// screen. A failed read or a bad pattern ends the wait at once.
base::Result<Interpreter::Found> Interpreter::Find(const base::ContextPtr& ctx, int64_t wait_ms,
                                                   const Target& target) {
  base::TimePoint end = WaitEnd(ctx, wait_ms);
  for (;;) {
    auto tree = phone_.Hierarchy(ctx);
    if (!tree) return base::FailWrap(tree.error(), "读取界面元素失败：" + tree.error().message());
    auto matches = FindTarget(*tree, target);
    if (!matches) return base::Fail(matches.error());
    // The index counts from zero, so index 2 needs at least three matches. The cast relies on
    // ParseTarget having refused negative values.
    if (target.index < static_cast<int64_t>(matches->size())) {
      return Found{(*matches)[static_cast<size_t>(target.index)], std::move(*tree)};
    }
    // Checked after the search, so a wait of 0 still gets one look at the screen.
    if (Now(ctx) >= end) return Found{std::nullopt, std::move(*tree)};
    if (auto st = Sleep(ctx, kPollInterval); !st) return base::Fail(st.error());
  }
}

// The reverse of Find: an empty optional means the element is gone, and a tree means it was still
// there when the wait ended. With index 1 it counts as gone as soon as fewer than two matches
// remain.
base::Result<std::optional<std::vector<Node>>> Interpreter::Gone(const base::ContextPtr& ctx, int64_t wait_ms,
                                                                 const Target& target) {
  base::TimePoint end = WaitEnd(ctx, wait_ms);
  for (;;) {
    auto tree = phone_.Hierarchy(ctx);
    if (!tree) return base::Fail(tree.error());
    auto matches = FindTarget(*tree, target);
    if (!matches) return base::Fail(matches.error());
    if (target.index >= static_cast<int64_t>(matches->size())) return std::optional<std::vector<Node>>();
    if (Now(ctx) >= end) return std::optional<std::vector<Node>>(std::move(*tree));
    if (auto st = Sleep(ctx, kPollInterval); !st) return base::Fail(st.error());
  }
}

// The first size found is kept in width_ and height_ and answers later calls without asking the
// phone. The root element's right and bottom edges are tried before a screenshot.
base::Result<std::pair<int, int>> Interpreter::ScreenSize(const base::ContextPtr& ctx) {
  if (width_ > 0 && height_ > 0) return std::pair{width_, height_};
  auto tree = phone_.Hierarchy(ctx);
  if (tree) {
    for (const Node& n : *tree) {
      if (n.Depth == 0 && n.Bounds.Right > 0 && n.Bounds.Bottom > 0) {
        width_ = n.Bounds.Right;
        height_ = n.Bounds.Bottom;
        return std::pair{width_, height_};
      }
    }
  }
  auto shot = phone_.Screenshot(ctx);
  // If both sources failed, the tree's error is reported. If the tree was read but had no usable
  // root, the screenshot's error is the one that counts.
  if (!shot) return base::Fail(tree ? shot.error() : tree.error());
  width_ = shot->Width;
  height_ = shot->Height;
  return std::pair{width_, height_};
}

// Two equal results mean that the screen looks unchanged. A tree without text, or one that can't
// be read, gives way to the screenshot bytes, so changes that are merely drawn still show.
base::Result<std::string> Interpreter::Fingerprint(const base::ContextPtr& ctx) {
  auto tree = phone_.Hierarchy(ctx);
  if (tree && HasScreenText(*tree)) {
    std::string lines;
    for (const Node& n : *tree) {
      lines += n.Text;
      // The zero bytes keep neighbouring fields apart: Text "ab" with an empty Desc must not hash
      // like Text "a" with Desc "b".
      lines += '\0';
      lines += n.Desc;
      lines += '\0';
      lines += n.ResourceID;
      lines += '\0';
      lines += fmt::format("[{} {} {} {}]\n", n.Bounds.Left, n.Bounds.Top, n.Bounds.Right, n.Bounds.Bottom);
    }
    return base::Sha256Hex(lines);
  }
  auto shot = phone_.Screenshot(ctx);
  if (!shot) return base::Fail(shot.error());
  return base::Sha256Hex(shot->Png);
}

// Waits until two fingerprints in a row are equal. Running into cap or the deadline is also OK, so
// a screen that keeps moving does not fail the step. cap is counted from the end of the first
// pause.
base::Status Interpreter::Settle(const base::ContextPtr& ctx, base::Duration cap) {
  if (auto st = Sleep(ctx, kSettleFirstPause); !st) return st;
  base::TimePoint end = Now(ctx) + cap;
  std::optional<std::string> previous;
  while (Now(ctx) < end && Now(ctx) < deadline_) {
    auto print = Fingerprint(ctx);
    if (!print) return base::Fail(print.error());
    if (previous && *previous == *print) return base::Ok();
    previous = std::move(*print);
    if (auto st = Sleep(ctx, kSettleInterval); !st) return st;
  }
  return base::Ok();
}

base::Status Interpreter::ScrollDirection(const base::ContextPtr& ctx, const std::string& direction) {
  auto size = ScreenSize(ctx);
  if (!size) return base::Fail(size.error());
  struct Line {
    double x1, y1, x2, y2;
  };
  std::string d = AsciiUpper(direction);
  Line line{};
  // The direction says which way to move through the content, and the finger goes the opposite
  // way. DOWN on a 1080 by 2400 screen swipes from (540,1680) up to (540,720).
  if (d == "UP") {
    line = {0.5, 0.3, 0.5, 0.7};
  } else if (d == "DOWN") {
    line = {0.5, 0.7, 0.5, 0.3};
  } else if (d == "LEFT") {
    line = {0.2, 0.5, 0.8, 0.5};
  } else if (d == "RIGHT") {
    line = {0.8, 0.5, 0.2, 0.5};
  } else {
    return base::Fail(base::ErrorKind::kInvalidInput, "direction 要是 UP、DOWN、LEFT 或 RIGHT");
  }
  auto [w, h] = *size;
  auto at = [](double f, int n) { return static_cast<int>(f * n); };
  if (auto st = phone_.Swipe(ctx, at(line.x1, w), at(line.y1, h), at(line.x2, w), at(line.y2, h), kScrollMs); !st) {
    return st;
  }
  return Settle(ctx, kSettleCap);
}

// Fails just when a different foreground package is positively known. With no current app, a
// failed query or an empty package name, there is nothing to compare and the step passes.
base::Status Interpreter::StillInApp(const base::ContextPtr& ctx, const Scope& scope) {
  if (scope.current_app.empty()) return base::Ok();
  auto fg = phone_.Foreground(ctx);
  if (!fg || fg->Package.empty() || fg->Package == scope.current_app) return base::Ok();
  const std::string& p = fg->Package;
  // Permission dialogs, system UI and keyboards can be in front while the flow's app is still the
  // one in use.
  if (p == "com.android.permissioncontroller" || p == "com.google.android.permissioncontroller" ||
      p == "com.android.systemui" || p.starts_with("com.android.inputmethod")) {
    return base::Ok();
  }
  return base::Fail(base::ErrorKind::kOther,
                    fmt::format("这一步之后手机停在了 {}，不是这个 Flow 的应用 {}：多半是点到了别处，已停止，后面的步骤没有执行",
                                IsLauncher(p) ? "桌面" : p, scope.current_app));
}

// Cancellation is tested first, so a run that is both cancelled and out of time is reported as
// cancelled.
base::Status Interpreter::Alive(const base::ContextPtr& ctx) {
  if (ctx->Done()) return RunStop(kError, "已取消");
  if (Now(ctx) >= deadline_) return RunStop(kTimeout, "Flow 超过 600 秒");
  return base::Ok();
}

// Best effort, with no error returned: a failed screenshot leaves FinalShot as it was, and a
// failed tree read leaves ScreenText empty.
void Interpreter::Look(const base::ContextPtr& ctx, RunResult& result) {
  if (auto shot = phone_.Screenshot(ctx)) result.FinalShot = std::move(shot->Png);
  auto tree = phone_.Hierarchy(ctx);
  result.ScreenText = tree ? Texts(*tree, kLookTexts, true) : std::vector<std::string>{};
}

}  // namespace tarvio::flows
