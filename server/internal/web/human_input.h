#pragma once
// What a person's input on the live screen means: the phone-wide events a
// background screen refuses, and the short descriptions of a touch or other
// input that a takeover records into the conversation. Pure functions.

#include <chrono>
#include <optional>
#include <string>

#include "server/internal/base/json.h"

namespace tarvio::web {

// A touch that moves at most this far (in fractions of the screen) is a tap
// or a long press; one held this long is a long press.
inline constexpr double kTapDistance = 0.02;
inline constexpr auto kLongPress = std::chrono::milliseconds(500);

// The refusal for an event that Android would apply to the whole phone
// rather than to a background screen; empty when it may be sent.
std::string phoneWideBackgroundInputReason(const base::Json& event);
// A finished touch from its "down" and "up" events and how long it was held.
base::Json describeHumanTouch(const base::Json& down, const base::Json& up, std::chrono::milliseconds held);
// Any other event's description, or none.
std::optional<base::Json> describeHumanInput(const base::Json& event);

// A value printed as text: a string as it is, a number in its shortest form.
std::string eventText(const base::Json& value);

}  // namespace tarvio::web
