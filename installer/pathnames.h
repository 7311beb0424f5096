#pragma once
// Lexical path work in either platform's style, so that the Windows rules
// (either separator, drive and UNC roots, no case) are tested here too while
// the program uses its own platform's.

#include <optional>
#include <string>
#include <string_view>

#include "server/internal/base/env.h"

namespace tarvio::installer {

enum class PathStyle {
  kWindows,  // "\" or "/", "C:" and "\\server\share" roots, letter case ignored
  kPosix,    // "/" only, exact
};

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::kPosix;
#endif

// Separators normalised, "." and ".." resolved, no trailing separator
// (except at a root); "" stays "".
std::string cleanPath(std::string_view path, PathStyle style = kNativeStyle);

// Two texts equal under the style's case rule.
bool sameText(std::string_view a, std::string_view b, PathStyle style = kNativeStyle);

// False when either is empty; else the cleaned paths compared under the
// style's case rule. No expansion, no link resolution.
bool sameDirectory(std::string_view a, std::string_view b, PathStyle style = kNativeStyle);

// The path of `path` below `dir`, "/"-separated, compared element by element;
// nothing when it is not inside (leaves the folder, another root, or the
// folder itself).
std::optional<std::string> relativeInside(std::string_view dir, std::string_view path,
                                          PathStyle style = kNativeStyle);

// Every %NAME% that the environment knows replaced by its value; unknown
// names stay as written.
std::string expandEnvironment(std::string_view text, const base::EnvLookup& env);

// The folder holding `path` ("" when it has none), in the style's form.
std::string parentPath(std::string_view path, PathStyle style = kNativeStyle);

}  // namespace tarvio::installer

namespace tarvio::installer {

// dir joined with a "/"-separated relative path, in the style's separators.
std::string joinPath(std::string_view dir, std::string_view rel, PathStyle style = kNativeStyle);

}  // namespace tarvio::installer
