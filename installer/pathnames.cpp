/*
 * Works on paths purely as text, without touching the disk. A path is split into volume, root flag
 * and resolved elements, and cleaning, comparing, containment and parent lookup are done on those
 * parts before they are joined again in the style's separators. Joining a folder with a relative
 * path and expanding environment names work directly on the characters instead.
 */
#include "installer/pathnames.h"

#include <vector>

namespace tarvio::installer {
namespace {

bool isSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::kWindows && c == '\\'); }
char separator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }
// Folds ASCII letters alone, so names that differ in the case of other letters count as different
// even in Windows style.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The length of a Windows volume name: "C:" or "\\server\share".
size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) return 2;
  // The shortest UNC volume, "\\a\b", has five characters. A third separator in a row means the
  // server name is empty, so it isn't a volume.
  if (path.size() < 5 || !isSeparator(path[0], style) || !isSeparator(path[1], style) ||
      isSeparator(path[2], style)) {
    return 0;
  }
  size_t server_end = 2;
  while (server_end < path.size() && !isSeparator(path[server_end], style)) ++server_end;
  if (server_end + 1 >= path.size() || isSeparator(path[server_end + 1], style)) return 0;
  size_t share_end = server_end + 1;
  while (share_end < path.size() && !isSeparator(path[share_end], style)) ++share_end;
  // In "//server/share/dir" the server ends at 8 and the share at 14, so the volume is the first
  // 14 characters.
  return share_end;
}

// The volume and the root flag are separate because "C:x" has a drive but no root, unlike "C:\x".
struct Parts {
  std::string volume;
  bool rooted = false;
  std::vector<std::string> elements;
};

Parts split(std::string_view path, PathStyle style) {
  Parts parts;
  size_t vol = volumeLength(path, style);
  parts.volume = std::string(path.substr(0, vol));
  // Makes "//server/share" and "\\server\share" the same volume text, as sameText doesn't equate
  // separators.
  for (char& c : parts.volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol);
  parts.rooted = !rest.empty() && isSeparator(rest[0], style);
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end], style)) ++end;
    std::string_view element = rest.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // For "a\..\..\b" the first ".." removes "a", the second has nothing to remove and is kept,
      // giving "..\b". Under a root it is dropped, so "/.." becomes "/". Any ".." that remains is
      // therefore at the front.
      if (!parts.elements.empty() && parts.elements.back() != "..") {
        parts.elements.pop_back();
      } else if (!parts.rooted && parts.volume.empty()) {
        parts.elements.emplace_back("..");
      }
      continue;
    }
    parts.elements.emplace_back(element);
  }
  // A UNC volume is rooted by itself.
  if (parts.volume.size() > 2) parts.rooted = true;
  return parts;
}

std::string join(const Parts& parts, PathStyle style) {
  std::string out = parts.volume;
  if (parts.rooted) out += separator(style);
  for (size_t i = 0; i < parts.elements.size(); ++i) {
    if (i > 0) out += separator(style);
    out += parts.elements[i];
  }
  // An empty result would no longer name the current folder, so "a/.." becomes ".", and a bare
  // "C:" becomes "C:.".
  if (out.empty() || (out == parts.volume && !parts.volume.empty() && !parts.rooted)) out += '.';
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  if (path.empty()) return "";
  return join(split(path, style), style);
}

bool sameText(std::string_view a, std::string_view b, PathStyle style) {
  if (style == PathStyle::kPosix) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool sameDirectory(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty() || b.empty()) return false;
  return sameText(cleanPath(a, style), cleanPath(b, style), style);
}

// Both paths are split first, so "/opt/t/../u/app" is judged as "/opt/u/app". Matching whole
// elements keeps "/opt/t1" from counting as inside "/opt/t".
std::optional<std::string> relativeInside(std::string_view dir, std::string_view path, PathStyle style) {
  if (dir.empty() || path.empty()) return std::nullopt;
  Parts base = split(dir, style), target = split(path, style);
  if (!sameText(base.volume, target.volume, style) || base.rooted != target.rooted) return std::nullopt;
  // A base that starts with ".." lies somewhere the text alone can't tell, so nothing is reported
  // as inside it.
  if (!base.elements.empty() && base.elements.front() == "..") return std::nullopt;
  if (target.elements.size() <= base.elements.size()) return std::nullopt;
  for (size_t i = 0; i < base.elements.size(); ++i) {
    if (!sameText(base.elements[i], target.elements[i], style)) return std::nullopt;
  }
  std::string rel;
  for (size_t i = base.elements.size(); i < target.elements.size(); ++i) {
    // Happens with a base such as ".", which has no elements: "../x" would otherwise pass as being
    // inside.
    if (target.elements[i] == "..") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += target.elements[i];
  }
  return rel;
}

std::string expandEnvironment(std::string_view text, const base::EnvLookup& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    std::string_view name = text.substr(open + 1, close - open - 1);
    // An empty name, from "%%", isn't looked up and stays as written. A value that is found is
    // copied without being scanned again, so a "%" within it isn't expanded.
    auto value = name.empty() ? std::nullopt : env(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // The closing "%" may open the next reference.
      out += text.substr(open, close - open);
      // "%NOPE%HOME%" first emits "%NOPE", then resumes at the second "%" and expands "%HOME%".
      i = close;
    }
  }
  return out;
}

std::string parentPath(std::string_view path, PathStyle style) {
  Parts parts = split(path, style);
  // A root is its own parent, so a caller that climbs upward must stop when the path no longer
  // changes.
  if (parts.elements.empty()) return join(parts, style);
  parts.elements.pop_back();
  if (parts.elements.empty() && !parts.rooted && parts.volume.empty()) return ".";
  return join(parts, style);
}

}  // namespace tarvio::installer

namespace tarvio::installer {

// Doesn't clean its input: ".." in rel is kept. An empty dir adds no separator, which would turn a
// relative path into a rooted one.
std::string joinPath(std::string_view dir, std::string_view rel, PathStyle style) {
  std::string out(dir);
  char sep = separator(style);
  if (!out.empty() && !isSeparator(out.back(), style)) out += sep;
  for (char c : rel) out += c == '/' ? sep : c;
  return out;
}

}  // namespace tarvio::installer
