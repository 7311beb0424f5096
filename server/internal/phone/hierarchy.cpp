/*
 * Turns the XML text of a UI dump into a flat list of nodes and renders one node as JSON.
 * ParseHierarchy loads the text with pugixml and starts Walk on the top-level elements; Walk
 * recurses depth first and hands a Frame down so that children learn their depth and parent.
 * AddNode appends to the one output vector, and a node's Index is its position there, so a parent
 * comes before its children.
 */
#include <pugixml.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/phone/session.h"
#include "server/internal/phone/text_util.h"

namespace tarvio::phone {
namespace {

// Drops a namespace prefix, so "a:node" and "node" compare equal.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string Attr(const pugi::xml_node& element, std::string_view wanted) {
  for (const auto& a : element.attributes()) {
    if (LocalName(a.name()) == wanted) return a.value();
  }
  return {};
}

// What an element passes to its children: its own depth, the index they should record as their
// parent, and whether it is itself a "node" element.
struct Frame {
  int depth = 0;
  std::optional<int> parent;
  bool node = false;
};

// Real dumps nest a few dozen levels; the cap bounds the recursion, so a
// deeper document cannot overflow the stack.
constexpr int kMaxXmlDepth = 10000;

// Kept out of Walk so that each level of the recursion stays small.
[[gnu::noinline]] std::optional<int> AddNode(const pugi::xml_node& element, int depth, std::optional<int> parent,
                                             std::vector<Node>& out) {
  static const RE2 bounds_re(R"(^\[(-?\d+),(-?\d+)\]\[(-?\d+),(-?\d+)\]$)");
  std::string l, t, r, b;
  // An element without well-formed bounds is not listed. Returning its own parent attaches its
  // children to the nearest listed ancestor.
  if (!RE2::FullMatch(Attr(element, "bounds"), bounds_re, &l, &t, &r, &b)) return parent;
  Node n;
  n.Index = static_cast<int>(out.size());
  n.Depth = depth;
  n.Parent = parent;
  n.Class = Attr(element, "class");
  n.Package = Attr(element, "package");
  n.Desc = Attr(element, "content-desc");
  n.ResourceID = Attr(element, "resource-id");
  // The pattern admits any number of digits, so an edge that ParseSmallInt turns down becomes 0
  // and the node is kept.
  n.Bounds = {ParseSmallInt(l).value_or(0), ParseSmallInt(t).value_or(0), ParseSmallInt(r).value_or(0),
              ParseSmallInt(b).value_or(0)};
  n.Password = Attr(element, "password") == "true";
  // The text of a password field is dropped here, before the node can reach the list or its JSON.
  n.Text = n.Password ? "" : Attr(element, "text");
  n.Clickable = Attr(element, "clickable") == "true";
  n.Scrollable = Attr(element, "scrollable") == "true";
  n.Focused = Attr(element, "focused") == "true";
  n.Checked = Attr(element, "checked") == "true";
  // Unlike the other flags, a missing attribute counts as true here.
  n.Enabled = Attr(element, "enabled") != "false";
  out.push_back(std::move(n));
  return out.back().Index;
}

// False when the elements nest deeper than kMaxXmlDepth.
bool Walk(const pugi::xml_node& element, const std::optional<Frame>& top, int level, std::vector<Node>& out) {
  if (level > kMaxXmlDepth) return false;
  bool is_node = LocalName(element.name()) == "node";
  // Only a node directly inside another node goes one deeper. The nodes under a wrapping root
  // element start at 0, and a node skipped by AddNode still counts: below it, a child has depth 2
  // while its parent is the node at depth 0.
  int depth = top ? top->depth + (is_node && top->node ? 1 : 0) : 0;
  std::optional<int> parent = top ? top->parent : std::nullopt;
  Frame frame{depth, is_node ? AddNode(element, depth, parent, out) : parent, is_node};
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_element && !Walk(child, frame, level + 1, out)) return false;
  }
  return true;
}

}  // namespace

base::OrderedJson ToJson(const Node& n) {
  base::OrderedJson j{{"index", n.Index}, {"depth", n.Depth}};
  if (n.Parent) j["parent"] = *n.Parent;
  j["class"] = n.Class;
  j["package"] = n.Package;
  j["text"] = n.Text;
  j["desc"] = n.Desc;
  j["id"] = n.ResourceID;
  j["bounds"] = {n.Bounds.Left, n.Bounds.Top, n.Bounds.Right, n.Bounds.Bottom};
  j["clickable"] = n.Clickable;
  j["enabled"] = n.Enabled;
  j["scrollable"] = n.Scrollable;
  j["focused"] = n.Focused;
  j["checked"] = n.Checked;
  j["password"] = n.Password;
  return j;
}

base::Result<std::vector<Node>> ParseHierarchy(std::string_view xml) {
  std::vector<Node> out;
  // Blank input is an empty screen rather than an error; pugixml would report it as a document
  // without elements.
  if (TrimSpaceCopy(xml).empty()) return out;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return base::Fail(base::ErrorKind::kDeviceFailure,
                      fmt::format("解析 UI 层级：{} at offset {}", parsed.description(), parsed.offset));
  }
  for (const auto& child : doc.children()) {
    if (child.type() == pugi::node_element && !Walk(child, std::nullopt, 1, out)) {
      return base::Fail(base::ErrorKind::kDeviceFailure, "解析 UI 层级：exceeded max depth");
    }
  }
  return out;
}

}  // namespace tarvio::phone
