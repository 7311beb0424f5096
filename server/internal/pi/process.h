#pragma once
// One running agent process and its JSON-lines protocol: commands with ids
// "r1", "r2", ... on its standard input, answers and events on its output.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/pi/launch.h"

namespace tarvio::pi {

// A decoded record of the agent: a JSON object.
using Record = base::Json;

// Both run on the process's output reader thread, in the order of the
// agent's lines. They must not call Stop on their own process: Stop waits
// for that thread. A fault thrown by a handler is logged, never fatal.
using EventHandler = std::function<void(const Record&)>;
using ExitHandler = std::function<void(int exit_code)>;

class Process {
 public:
  // Starts the agent of `launch`. Either handler may be empty.
  static base::Result<std::shared_ptr<Process>> Start(const Launch& launch, EventHandler on_event = {},
                                                      ExitHandler on_exit = {});

  // Stops the agent at once when its owner did not.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends the command (its "id" set to the next "r%d") and waits for the
  // "response" record with that id, or for ctx to end (a null ctx never
  // ends), or for the agent to exit.
  base::Result<Record> Request(const base::ContextPtr& ctx, const base::Json& command);

  // Request whose answer must succeed; gives its "data" object ({} when it
  // has none).
  base::Result<base::Json> Call(const base::ContextPtr& ctx, const base::Json& command);

  // Closes the agent's input, gives it `grace` to end, then kills its whole
  // process group. Returns once the exit has been recorded and no handler
  // runs any more; the exit handler is not called. Later calls return at
  // once; a concurrent call waits for the first.
  void Stop(base::Duration grace);

  bool Alive() const;
  // The recorded exit code and wait failure; meaningful once not Alive.
  std::pair<int, std::optional<base::Error>> ExitCode() const;
  // The retained tail of the agent's standard error, as valid UTF-8.
  std::string StderrTail() const;
  const pi::Launch& launch() const;

 private:
  struct Core;
  explicit Process(std::shared_ptr<Core> core);

  // The reader thread holds the core too, so a handler that drops the last
  // handle never destroys what its own thread still uses.
  std::shared_ptr<Core> core_;
  std::thread reader_;
};

}  // namespace tarvio::pi
