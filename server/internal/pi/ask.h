#pragma once
// The pieces of the one-shot queries of Runtime (ListModels, CheckModel,
// Ask) that need no agent: their command lines, how agent records become
// model descriptions and check results, and the test picture.

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/pi/runtime.h"

namespace tarvio::pi {

enum class Query { kListModels, kCheckModel, kAsk };

// The whole command line of a throw-away agent: Node, CLI, then the query's
// arguments; "--offline" last when the runtime is offline. Provider and
// model only for a check or a question, "--thinking" only for a question
// with a level.
std::vector<std::string> QueryArgv(const Runtime& runtime, Query query, const std::string& provider = "",
                                   const std::string& model = "", const std::string& thinking = "");

// The thinking levels a model record of the agent offers, in the order
// off, minimal, low, medium, high, xhigh, max.
std::vector<std::string> ThinkingLevels(const base::Json& model);

// One element of ListModels' answer from one model record of the agent.
base::Json DescribeModel(const base::Json& model);

// The text of a message's "content": a text as it is, or the joined "text"
// parts of a list; anything else gives "".
std::string MessageText(const base::Json& content);

// Seconds rounded to one decimal, halves away from zero.
double RoundTenths(double seconds);

// CheckModel's answer from what the collector gathered. `reply` is already
// trimmed; "reply" is cut to 300 characters, "ok" and "sees_images" look at
// all of it.
base::Json CheckResult(std::string_view reply, std::string_view error, bool images, double seconds);

// A 64 by 64 PNG of the opaque colour (220, 30, 30): the picture whose
// colour a model that sees images can name.
base::Result<std::string> RedSquarePNG();

}  // namespace tarvio::pi
