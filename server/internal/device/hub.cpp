/*
 * Joins, starts and stops the scrcpy sessions that viewers and controllers share. acquire finds a
 * live session under the display's key or starts one, and the subscription or lease built on it
 * stands for one count in refs_. Closing that object leads through release to dropHold, which at
 * zero moves the session from sessions_ to stopping_ and stops it with no lock held. Close empties
 * the tables first, then stops all it found there.
 */
#include "server/internal/device/hub.h"

#include <thread>

#include <fmt/format.h>

#include "server/internal/base/log.h"
#include "server/internal/base/utf8.h"

namespace tarvio::device {

using base::ContextPtr;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// One limit for all phones together: Close makes a single context before its loop over the
// serials.
constexpr auto kRestoreLimit = std::chrono::seconds(10);

bool KeyboardSDK(int sdk) { return sdk == 29 || sdk == 30; }

}  // namespace

// An empty name means the main display: serial "A1" gives "A1", and with the name "work" it gives
// "A1#work".
std::string screenSessionKey(const std::string& serial, const std::string& name) {
  return name.empty() ? serial : serial + "#" + name;
}

// The hub must be owned by a shared_ptr, because subscriptions and leases are made with
// shared_from_this.
std::shared_ptr<ScrcpyHub> NewScrcpyHub(std::string adb_path, std::string server_path) {
  return std::make_shared<ScrcpyHub>(std::move(adb_path), std::move(server_path));
}

void ScrcpyHub::SetSilentKeyboards(std::shared_ptr<SilentKeyboards> keyboards) {
  std::lock_guard lock(virtualMu_);
  keyboards_ = std::move(keyboards);
}

// On success the caller owns one hold and must release it; on failure it owns none. The spec and
// policy count only when this call starts the session, as a joiner gets the display the way it was
// first asked for.
Result<std::shared_ptr<scrcpySession>> ScrcpyHub::acquire(const ContextPtr& ctx, const std::string& serial,
                                                          const std::string& name, const std::string& spec,
                                                          const std::string& policy) {
  if (base::TrimSpace(serial).empty()) return Fail(ErrorKind::kInvalidInput, "设备序列号不能为空");
  std::string key = screenSessionKey(serial, name);
  std::shared_ptr<scrcpySession> session;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(key);
    // An ended session is not joined: its subscribers would never see an end
    // marker and its leases would report the end at once. A fresh one
    // replaces it under the key; its holders keep the old one until they let go.
    if (it != sessions_.end() && !it->second->done().Raised()) {
      session = it->second;
      // Counted before the lock is let go, so that another holder's release cannot stop the
      // session while this caller waits for the start.
      ++session->refs_;
      lock.unlock();
      if (auto outcome = session->ready_.Wait(*ctx); !outcome) {
        release(session);
        return Fail(ctx->Err().value_or(base::CancelledError()));
      }
      std::optional<base::Error> failed;
      {
        std::lock_guard again(mu_);
        failed = session->startErr_;
      }
      if (failed) {
        // The caller whose start failed never takes its own count back, so these releases do not
        // reach zero and the stop is left to that caller.
        release(session);
        return Fail(*failed);
      }
      return session;
    }
    session = std::make_shared<scrcpySession>(SessionSpec{.key = key,
                                                          .serial = serial,
                                                          .screenName = name,
                                                          .displaySpec = spec,
                                                          .displayIMEPolicy = policy,
                                                          .adbPath = ADBPath,
                                                          .serverPath = ServerPath});
    session->refs_ = 1;
    // Listed before it is started, so that a second caller for the same display finds it and waits
    // instead of starting another server.
    sessions_[key] = session;
  }
  Status started = session->start(ctx);
  {
    std::lock_guard lock(mu_);
    if (!started) {
      session->startErr_ = started.error();
      auto it = sessions_.find(key);
      // Close may have emptied the table during the start and another caller may have put a new
      // session under the key, so only this very session is erased.
      if (it != sessions_.end() && it->second == session) sessions_.erase(it);
      stopping_.insert(session);
    }
    // Raised after startErr_ is set, and on failure too; otherwise waiters would miss the error or
    // wait until their own context ended.
    session->ready_.Raise();
  }
  if (!started) {
    (void)stopOutside(session);
    return Fail(started.error());
  }
  return session;
}

Status ScrcpyHub::stopOutside(const std::shared_ptr<scrcpySession>& session) {
  Status stopped = session->stop();
  std::lock_guard lock(mu_);
  stopping_.erase(session);
  return stopped;
}

Status ScrcpyHub::dropHold(const std::shared_ptr<scrcpySession>& session) {
  {
    std::lock_guard lock(mu_);
    if (session->refs_ > 0) --session->refs_;
    if (session->refs_ > 0) return base::Ok();
  }
  // The last hold is gone. Written bytes are only in adb's hands: a server
  // stopped at once loses the last message (a finger lift, the screen coming
  // back on). The session stays in the table meanwhile, so a holder that
  // joins keeps it, and a message it writes restarts the grace.
  while (true) {
    // Each round looks again at both the holds and the last write, as either can change during the
    // sleep. With a message at 0 ms and the release at 50, it sleeps until 200; if a joiner wrote
    // at 120 and left, it goes on until 320. With no write time there is no grace.
    std::unique_lock lock(mu_);
    if (session->refs_ > 0) return base::Ok();
    auto written = session->lastControlWritten();
    if (written && std::chrono::steady_clock::now() < *written + kLastControlGrace) {
      lock.unlock();
      std::this_thread::sleep_until(*written + kLastControlGrace);
      continue;
    }
    auto it = sessions_.find(session->spec().key);
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
    // Entered under the same lock that took it out of the table, so Close finds the session in one
    // place or the other.
    stopping_.insert(session);
    break;
  }
  return stopOutside(session);
}

void ScrcpyHub::release(const std::shared_ptr<scrcpySession>& session) { (void)dropHold(session); }

Result<std::unique_ptr<VideoSubscription>> ScrcpyHub::subscribe(const std::shared_ptr<scrcpySession>& session,
                                                                 size_t buffer) {
  // A request for 0 or 1 becomes 2, which is room for the configuration packet and key frame that
  // a late subscriber gets first.
  auto sub = session->addSubscriber(std::max<size_t>(2, buffer));
  return std::unique_ptr<VideoSubscription>(
      new VideoSubscription(shared_from_this(), session, std::move(sub), session->videoMetadata()));
}

Result<std::unique_ptr<VideoSubscription>> ScrcpyHub::SubscribeVideoBuffer(const ContextPtr& ctx,
                                                                           const std::string& serial, size_t buffer) {
  auto session = acquire(ctx, serial, "", "", "");
  if (!session) return Fail(session.error());
  return subscribe(*session, buffer);
}

Result<std::unique_ptr<VideoSubscription>> ScrcpyHub::SubscribeVideo(const ContextPtr& ctx,
                                                                     const std::string& serial) {
  return SubscribeVideoBuffer(ctx, serial, kVideoSocketBuffer);
}

Result<std::unique_ptr<ControlLease>> ScrcpyHub::AttachControl(const ContextPtr& ctx, const std::string& serial) {
  auto session = acquire(ctx, serial, "", "", "");
  if (!session) return Fail(session.error());
  return std::unique_ptr<ControlLease>(new ControlLease(shared_from_this(), *session));
}

Result<std::unique_ptr<ControlLease>> ScrcpyHub::acquireLease(const ContextPtr& ctx, const VirtualScreen& screen) {
  // If the screen's session has ended meanwhile, acquire starts a new one, and these values give
  // it the same display size and keyboard policy.
  const SessionSpec& spec = screen.session->spec();
  auto session = acquire(ctx, screen.Serial, screen.Name, spec.displaySpec, spec.displayIMEPolicy);
  if (!session) return Fail(session.error());
  return std::unique_ptr<ControlLease>(new ControlLease(shared_from_this(), *session));
}

Status ScrcpyHub::Close() {
  std::vector<std::shared_ptr<scrcpySession>> taken;
  std::vector<std::string> restore;
  std::shared_ptr<SilentKeyboards> keyboards;
  {
    // A background screen being created holds this lock, so Close waits for it and then finds it
    // in the table.
    std::lock_guard vlock(virtualMu_);
    std::lock_guard lock(mu_);
    for (const auto& [key, screen] : virtual_) {
      // A phone with several background screens is listed once, so its keyboard is restored once.
      if (KeyboardSDK(screen.SDK) && std::find(restore.begin(), restore.end(), screen.Serial) == restore.end()) {
        restore.push_back(screen.Serial);
      }
    }
    for (auto& [key, session] : sessions_) taken.push_back(session);
    // A second stop waits for the one under way.
    taken.insert(taken.end(), stopping_.begin(), stopping_.end());
    // Screens whose sessions ended by themselves are not in the session table.
    for (auto& [key, screen] : virtual_) {
      if (std::find(taken.begin(), taken.end(), screen.session) == taken.end()) taken.push_back(screen.session);
    }
    sessions_.clear();
    virtual_.clear();
    keyboards = keyboards_;
  }
  Status first = base::Ok();
  for (const auto& session : taken) {
    // A failure does not end the loop: the remaining sessions are still stopped, and the first
    // error is the one returned.
    if (auto stopped = session->stop(); !stopped && first) first = stopped;
  }
  if (keyboards) {
    auto limit = base::Context::WithTimeout(base::Context::Background(), kRestoreLimit);
    for (const auto& serial : restore) {
      if (auto restored = keyboards->Restore(limit, serial); !restored && first) first = restored;
    }
  }
  return first;
}

// The session is copied under the lock and used outside it, so a slow write does not hold up
// Close, and the copy keeps the session alive if Close comes in between.
Status VideoSubscription::RequestKeyframe(const ContextPtr& ctx) {
  std::shared_ptr<scrcpySession> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (!session) return Fail(ErrorKind::kUnavailable, "scrcpy video subscription is closed");
  return session->sendControl(ctx, base::Json{{"type", "reset_video"}});
}

std::optional<PacketPtr> VideoSubscription::Next(const base::Context& ctx, bool* replayed) {
  bool restarted = false;
  auto packet = sub_->Receive(ctx, replayed, &restarted);
  // The packet is already in hand and is returned whatever the request gives, though a slow
  // request can delay it by up to kKeyframeRequestLimit.
  if (restarted) AskForKeyframe();
  return packet;
}

void VideoSubscription::AskForKeyframe() {
  (void)RequestKeyframe(base::Context::WithTimeout(base::Context::Background(), kKeyframeRequestLimit));
}

void VideoSubscription::Close() {
  std::shared_ptr<scrcpySession> session;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out leaves session_ null, so the destructor after an explicit Close, or a
    // second thread, finds nothing and the hold is given back once.
    session = std::move(session_);
  }
  if (!session) return;
  session->removeSubscriber(sub_);
  hub_->release(session);
}

Status ControlLease::Send(const ContextPtr& ctx, const base::Json& event) {
  std::shared_ptr<scrcpySession> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (!session) return Fail(ErrorKind::kUnavailable, "scrcpy control lease is closed");
  return session->sendControl(ctx, event);
}

base::Signal ControlLease::Done() {
  std::lock_guard lock(mu_);
  if (session_) return session_->done();
  base::Signal ended;
  ended.Raise();
  return ended;
}

void ControlLease::Close() {
  std::shared_ptr<scrcpySession> session;
  {
    std::lock_guard lock(mu_);
    session = std::move(session_);
  }
  // Called after the lock is gone, because the last release sleeps out the grace and stops the
  // server, and Send or Done on another thread would wait all that time.
  if (session) hub_->release(session);
}

}  // namespace tarvio::device
