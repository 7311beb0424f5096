/*
 * Builds the table of tools that callers are offered, each with a name, a description and a JSON
 * Schema for its arguments. Every entry goes through Read or Act, which set the same two flags to
 * opposite values, and takes its schema from Schema, which turns a list of Prop rows into JSON.
 * Nothing is stored between calls. Tool names and argument keys are plain strings that the
 * handlers compare and look up, so a rename here must be made there too.
 */
#include "server/internal/gateway/catalogue.h"

#include <initializer_list>
#include <utility>

namespace tarvio::gateway {

using base::Json;

namespace {

// One argument row, alive only while Schema runs. The pointers refer to string literals, and
// Schema copies their text into the JSON.
struct Prop {
  const char* name;
  const char* type;
  const char* description;  // nullptr: none
  // Further schema keywords for this argument. The default lets most rows give just three values;
  // it has to be an object because Schema adds keys to it.
  Json extra = Json::object();
};

// Names in required are not compared with props. A misspelt one would demand an argument that the
// closed schema also forbids, so no call could satisfy it.
Json Schema(std::initializer_list<Prop> props, std::initializer_list<const char*> required = {}) {
  Json properties = Json::object();
  for (const Prop& p : props) {
    // Starts from a copy of the extra keywords, so the row's own type and description win if both
    // set the same key.
    Json entry = p.extra;
    entry["type"] = p.type;
    // The test is needed because a JSON string cannot be built from a null pointer.
    if (p.description != nullptr) entry["description"] = p.description;
    properties[p.name] = std::move(entry);
  }
  // Closes the schema: an argument that is not listed is invalid, and a tool declared with no rows
  // accepts only an empty object.
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // The key is left out when nothing is required, as older JSON Schema drafts do not accept an
  // empty array there.
  if (required.size() > 0) {
    Json list = Json::array();
    for (const char* name : required) list.push_back(name);
    schema["required"] = std::move(list);
  }
  return schema;
}

// Sets both flags to true, by position, so the order must follow ToolSpec. It covers more than
// lookups: phone_screenshot comes through here although it saves a file in the workspace.
ToolSpec Read(const char* name, const char* description, Json schema) {
  return ToolSpec{name, description, true, true, std::move(schema)};
}

// Same positions with both flags false. Using the wrong helper still compiles, so choose it by
// whether the tool acts on the phone, as typing and launching do.
ToolSpec Act(const char* name, const char* description, Json schema) {
  return ToolSpec{name, description, false, false, std::move(schema)};
}

}  // namespace

// Returns a new vector on each call, in the order written. Limits and defaults given in the
// descriptions are only text for the caller: the schema does not enforce them, and the handler
// applies its own. For phone_wait_until the 5000 is set in Visible, so a change there needs a
// change of wording here.
std::vector<ToolSpec> ToolSpecs() {
  // Describes the params of phone_run_flow: any key is allowed but each value must be a string, so
  // {"user": "a"} fits and {"n": 3} does not. It sits inside that one argument and does not loosen
  // the closed outer schema.
  const Json string_items = {{"additionalProperties", {{"type", "string"}}}};
  // For the requires and ensures arrays of phone_save_flow: each element must be an object, with
  // no rule on its contents. Here "requires" is an ordinary argument, not the schema keyword
  // "required".
  const Json object_items = {{"items", {{"type", "object"}}}};
  // A row's position has no effect on whether it is mandatory; only the second list given to
  // Schema decides that. Rules between arguments cannot be expressed by these rows, so
  // phone_screenshot's demand for all crop values or none stands in its description alone, while
  // phone_zoom simply requires all four.
  return {
      Read("phone_get_screen",
           "Take a screenshot of the phone. Coordinates for phone_tap, phone_long_press and phone_swipe are pixels "
           "of this image, origin top-left.",
           Schema({})),
      Read("phone_zoom",
           "Look at a region of the latest phone_get_screen image. x/y/width/height use screenshot pixels; action "
           "coordinates remain based on the full screenshot.",
           Schema({{"x", "number", "Left edge in screenshot pixels"},
                   {"y", "number", "Top edge in screenshot pixels"},
                   {"width", "number", "Crop width in screenshot pixels"},
                   {"height", "number", "Crop height in screenshot pixels"}},
                  {"x", "y", "width", "height"})),
      Read("phone_screenshot",
           "Save a fresh full-resolution PNG in the conversation workspace. Supply all crop coordinates or none. "
           "Returns a small preview.",
           Schema({{"x", "number", "Optional crop left edge"},
                   {"y", "number", "Optional crop top edge"},
                   {"width", "number", "Optional crop width"},
                   {"height", "number", "Optional crop height"},
                   {"filename", "string", "Optional file name; letters, digits, dot, underscore and hyphen"}})),
      Read("phone_view_screenshot", "View an earlier conversation screenshot using its artifact_id.",
           Schema({{"artifact_id", "string", "Screenshot artifact ID"}}, {"artifact_id"})),
      Read("phone_get_ui_hierarchy", "Read visible Android UI nodes (text, description, id, and bounds).", Schema({})),
      Act("phone_tap", "Tap a point in the latest phone_get_screen screenshot.",
          Schema({{"x", "number", "X screenshot coordinate"},
                  {"y", "number", "Y screenshot coordinate"},
                  {"screenshot", "boolean", "Return a settled screenshot after the tap (default true)"}},
                 {"x", "y"})),
      Act("phone_long_press", "Press and hold at a point in the latest screenshot.",
          Schema({{"x", "number", "X screenshot coordinate"},
                  {"y", "number", "Y screenshot coordinate"},
                  {"duration_ms", "integer", "Press duration, default 800"},
                  {"screenshot", "boolean", "Return a settled screenshot after the action"}},
                 {"x", "y"})),
      Act("phone_swipe", "Swipe between two points in the latest screenshot.",
          Schema({{"x1", "number", "Start X screenshot coordinate"},
                  {"y1", "number", "Start Y screenshot coordinate"},
                  {"x2", "number", "End X screenshot coordinate"},
                  {"y2", "number", "End Y screenshot coordinate"},
                  {"duration_ms", "integer", "Swipe duration, default 300"},
                  {"screenshot", "boolean", "Return a settled screenshot after the action"}},
                 {"x1", "y1", "x2", "y2"})),
      Act("phone_type",
          "Type text into the currently focused field. Pass screenshot=false to skip the resulting screenshot.",
          Schema({{"text", "string", "Text to type"},
                  {"screenshot", "boolean", "Return a settled screenshot"},
                  {"submit", "boolean", "Press Enter after typing"}},
                 {"text"})),
      Act("phone_clear_text", "Clear the currently focused text field.", Schema({})),
      Read("phone_get_clipboard", "Read the phone clipboard.", Schema({})),
      Act("phone_push_media", "Copy a local image or video file into the phone album.",
          Schema({{"path", "string", "Local image or video path"},
                  {"folder", "string", "Phone-relative album folder, default DCIM/Camera"}},
                 {"path"})),
      Act("phone_press_key", "Press a supported navigation key: back, home, recents, enter, delete, tab, or search.",
          Schema({{"key", "string", "Supported key name"}, {"screenshot", "boolean", "Return a settled screenshot"}},
                 {"key"})),
      Read("phone_find_app", "Find installed apps by package name or common name.",
           Schema({{"query", "string", "App name or package substring"}}, {"query"})),
      Read("phone_list_apps",
           "List launchable apps. Set include_without_icon=true to include packages without launcher icons.",
           Schema({{"include_without_icon", "boolean", "Include packages without launcher icons"}})),
      Act("phone_launch", "Launch an allowed app by common name or package name.",
          Schema(
              {{"app", "string", "App name or package name"}, {"screenshot", "boolean", "Return a settled screenshot"}},
              {"app"})),
      Read("phone_assert_visible",
           "Check whether a text, content description, or resource id is visible. Returns visible true or false.",
           Schema({{"text", "string", "Exact visible text"},
                   {"desc", "string", "Exact content description"},
                   {"id", "string", "Exact resource id"},
                   {"timeout_ms", "integer", "Maximum wait in milliseconds; default 3000"}})),
      Read("phone_wait_until",
           "Wait for an element to appear, or pause for up to five seconds when no selector is given.",
           Schema({{"text", "string", "Exact visible text"},
                   {"desc", "string", "Exact content description"},
                   {"id", "string", "Exact resource id"},
                   {"timeout_ms", "integer", "Maximum wait in milliseconds; default 5000"}})),
      Read("phone_list_flows", "List saved Flows for an app.",
           Schema({{"app", "string", "App package or common name"}}, {"app"})),
      Act("phone_run_flow", "Run a saved Flow by name with optional string parameters.",
          Schema({{"name", "string", "Flow name"},
                  {"params", "object", nullptr, string_items},
                  {"screenshot", "boolean", "Return a screenshot"},
                  {"page_matches", "boolean", "Confirm the current page matches the Flow requirement"}},
                 {"name"})),
      Act("phone_save_flow", "Save completed action steps as a draft Flow.",
          Schema({{"name", "string", "Flow slug"},
                  {"description", "string", "What the Flow does"},
                  {"from_step", "integer", "First action step"},
                  {"to_step", "integer", "Last action step"},
                  {"reason", "string", "Why these steps are repeatable"},
                  {"requires", "array", nullptr, object_items},
                  {"ensures", "array", nullptr, object_items}},
                 {"name", "description", "from_step", "to_step", "reason"})),
      Act("phone_request_human", "Ask the user to operate the phone and wait until they finish.",
          Schema({{"reason", "string", "What the user should do"}}, {"reason"})),
  };
}

}  // namespace tarvio::gateway
