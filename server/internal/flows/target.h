#pragma once
// Targets (how a step names an element), points (screen positions) and the
// requires/ensures conditions of a flow.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/internal/base/error.h"
#include "server/internal/yamlvalue/value.h"

namespace tarvio::flows {

using yamlvalue::Value;

struct Target {
  std::string text = {};  // pattern for the visible text (or content description)
  std::string id = {};    // pattern for the resource id
  std::string point = {};  // a fixed position, as written
  int64_t index = 0;
  bool optional = false;
};

// A text is a text pattern; a mapping may give text, id, point, index and
// optional. Exactly one of text, id and point must be given.
base::Result<Target> ParseTarget(const Value& value);

// The form a text or id pattern is searched with: whole text, any case, dot
// matching newlines.
std::string WholeMatchPattern(std::string_view pattern);

struct Point {
  double X = 0;
  double Y = 0;
  bool XPercent = false;
  bool YPercent = false;

  struct Pixels {
    int x = 0;
    int y = 0;
  };
  // Device pixels on a screen of width by height, rounded half away from
  // zero and saturated to the int range.
  Pixels Resolve(int width, int height) const;
};

// "62%,90%", "540,1200" or mixed forms.
base::Result<Point> ParsePoint(std::string_view text);

// The Chinese sentence of a requires/ensures condition.
base::Result<std::string> ConditionText(const Value& value);

}  // namespace tarvio::flows
