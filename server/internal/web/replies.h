#pragma once
// JSON replies, and the error body with the statuses errors map to.

#include <string_view>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/httpserver/http.h"

namespace tarvio::web {

using httpserver::Response;

// Sentinel codes WriteError and WriteFlowError recognise; the packages that
// own these errors give them these codes.
inline constexpr std::string_view kCodeConversationNotFound = "conversation_not_found";
inline constexpr std::string_view kCodeModelNotInAgent = "model_not_in_agent";
inline constexpr std::string_view kCodeModelCheckUnavailable = "model_check_unavailable";
inline constexpr std::string_view kCodeFlowNotFound = "flow_not_found";
// State conflicts are recognised by their kind, base::ErrorKind::kConflict.

// "application/json", the status, the value and a newline. Keys of Json
// objects come out sorted; OrderedJson keeps its members' order (records).
// Invalid UTF-8 is replaced, never fatal; a failed write is ignored.
void WriteJSON(Response& response, int status, const base::Json& value);
void WriteJSON(Response& response, int status, const base::OrderedJson& value);

// The error body {"detail": message} with the given status.
void WriteDetail(Response& response, int status, std::string_view detail);

int ErrorStatus(const base::Error& error);
int FlowErrorStatus(const base::Error& error);
// The error body with the general status table / the flow routes' table.
void WriteError(Response& response, const base::Error& error);
void WriteFlowError(Response& response, const base::Error& error);

}  // namespace tarvio::web
