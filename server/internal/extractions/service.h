#pragma once
// The flow extraction service: a background job per agent run asks a model
// which stretches of the run's numbered steps are worth keeping, drafts each
// from the recorded phone events and saves the clean ones as draft flows.
//
// Ownership: every job holds the service (shared), so a job still running
// when Shutdown's limit passed never touches a freed service.
// Locks: mu_ (job tables) before a progress log's own lock; keep_mu_
// serialises every save of a candidate, from the choice of its free name
// to its state, and KeepSkipped's read-modify-write of a result.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/pi/runtime.h"
#include "server/internal/persistence/store.h"

namespace tarvio::flows {
class Repository;
class Settings;
}  // namespace tarvio::flows

namespace tarvio::extractions {

inline constexpr int kMaxSuggestions = 6;
inline constexpr size_t kMaxLogLines = 400;
inline constexpr base::Duration kAskLimit = std::chrono::seconds(150);

// A failure with its own HTTP answer.
struct Error {
  int status = 500;
  std::string message;
};
// The extraction Error carried inside a base::Error (also when wrapped).
base::Error MakeError(int status, std::string message);
std::optional<Error> AsError(const base::Error& error);

class ProgressLog {
 public:
  ProgressLog();
  void Stage(const std::string& text, const std::string& kind = "stage");
  base::Json View(int64_t since) const;
  base::Json Latest() const;
  base::Json Done() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point started_;
  std::vector<base::Json> lines_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> NewService(std::shared_ptr<persistence::Store> store,
                                             std::shared_ptr<flows::Repository> repo,
                                             std::shared_ptr<flows::Settings> settings, pi::Runtime runtime);

  base::Result<base::Json> Start(const std::string& run_id);
  base::Result<base::Json> Suggest(const base::ContextPtr& ctx, const std::string& run_id);
  base::Result<base::Json> List(int64_t limit);
  base::Result<base::Json> Get(const std::string& id, int64_t since);
  base::Result<base::Json> KeepSkipped(const std::string& id, int64_t index);
  base::Result<base::Json> Dismiss(const std::string& id);
  base::Status Shutdown(const base::ContextPtr& ctx);

 private:
  Service() = default;
  struct Choice {
    std::string provider, model, thinking;
  };
  struct Pass;
  Choice ModelChoice(const persistence::Conversation& conversation) const;
  void Extract(const base::ContextPtr& ctx, const std::string& id, const std::string& run_id,
               const std::shared_ptr<ProgressLog>& log, const persistence::Conversation& conversation);
  void Fail(const std::string& id, ProgressLog& log, const std::string& status, const std::string& message);
  Pass Suggestions(const base::Json& answer, bool numbered, const std::string& run_id, ProgressLog* log);
  void LeaveJob(const std::string& id);

  std::shared_ptr<persistence::Store> store_;
  std::shared_ptr<flows::Repository> repo_;
  std::shared_ptr<flows::Settings> settings_;
  pi::Runtime runtime_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ProgressLog>> progress_;
  std::map<std::string, std::shared_ptr<base::Context>> cancels_;
  int running_ = 0;
  std::condition_variable idle_;

  std::mutex keep_mu_;
};

// The prompts, exactly as the model sees them.
std::string ExtractionPrompt(const std::string& title, const base::Json& steps, const base::Json& catalog,
                             bool numbered);
std::string PreviewPrompt(const std::string& title, const base::Json& steps, bool numbered);

}  // namespace tarvio::extractions
