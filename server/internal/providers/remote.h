#pragma once
// What a gateway's endpoint offers, before the user saves it: the models
// that GET "<base>/models" lists, with guesses of their capabilities, and a
// probe of one model by a few short chat completions (does it answer, call
// tools, read images, reason, need the basic request form).
//
// Every request goes through the package's one HTTP client, whose proxy is
// chosen per request, with its own time limit under the caller's context.
// A probe's three checks run at once on threads that ProbeModel joins
// before it returns.

#include <string>
#include <string_view>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::providers {

// The endpoint's models, sorted by id: {"id", "name", "images",
// "reasoning", "context_window"}, null where the reply does not tell.
base::Result<base::Json> RemoteModels(const base::ContextPtr& ctx, std::string_view base_url,
                                      const std::string& api_key);

// {"ok", "error", "checks", "suggest", "seconds"}; every failure is
// reported inside.
base::Json ProbeModel(const base::ContextPtr& ctx, std::string_view base_url, const std::string& api_key,
                      const std::string& model);

// One listed model entry of the endpoint as a listing object.
base::Json DescribeRemote(const base::Json& entry);

// What one probe request brought back.
struct ChatReply {
  int status = 0;     // 0 when no answer came
  std::string err;    // empty on success
  std::string text;
  std::string reasoning;
  std::string tools;  // the called functions' names, joined

  // Adds one streamed chunk (or a whole answer's choice) to the reply.
  void AppendChunk(const base::Json& chunk);
};

// "data:image/png;base64,..." of the red test square.
std::string RedSquareDataURL();

// Seconds since `start` to one decimal, halves upward.
double Elapsed(std::chrono::steady_clock::time_point start);

}  // namespace tarvio::providers
