/*
 * Adds a folder to a semicolon-separated Path text or takes it out, and stores the result in the
 * registry. updatePath reads the value, lets editPath work on its text and writes only if that
 * reports a change. editPath works on text alone and needs no registry.
 */
#include "installer/user_path.h"

#include <vector>

#include "installer/wide.h"
#include "server/internal/base/utf8.h"

namespace tarvio::installer {
namespace {

constexpr std::string_view kEnvironmentKey = "Environment";
constexpr std::string_view kPathValue = "Path";

// Empty elements are kept, so joining the parts with semicolons gives the text back: a;;b yields
// a, an empty element and b, and empty text yields one empty element. The views point into text
// and must not outlive it.
std::vector<std::string_view> splitElements(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
}

bool namesFolder(std::string_view element, std::string_view clean_folder, PathStyle style,
                 const base::EnvLookup& env) {
  std::string_view trimmed = base::TrimSpace(element);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  std::string cleaned = cleanPath(expandEnvironment(trimmed, env), style);
  return !cleaned.empty() && sameText(cleaned, clean_folder, style);
}

}  // namespace

PathEdit editPath(std::string_view path_text, std::string_view folder, bool remove, PathStyle style,
                  const base::EnvLookup& env) {
  std::string clean_folder = cleanPath(folder, style);
  std::string kept;
  bool first = true, matched = false;
  for (auto element : splitElements(path_text)) {
    if (namesFolder(element, clean_folder, style, env)) {
      matched = true;
      continue;
    }
    // first cannot be replaced by a test for an empty kept: after an empty first element the
    // semicolon is still due, as in ;C:\bin.
    if (!first) kept += ';';
    kept += element;
    first = false;
  }
  if (remove) return matched ? PathEdit{kept, true} : PathEdit{std::string(path_text), false};
  // kept lacks the folder at this point, so the original text is returned.
  if (matched) return PathEdit{std::string(path_text), false};
  if (path_text.empty()) return PathEdit{std::string(folder), true};
  return PathEdit{std::string(path_text) + ";" + std::string(folder), true};
}

base::Result<bool> updatePath(Registry& registry, std::string_view folder, bool remove, PathStyle style,
                              const base::EnvLookup& env) {
  std::string text;
  uint32_t type = kRegExpandSz;
  auto raw = registry.readValue(kEnvironmentKey, kPathValue);
  if (raw) {
    if (raw->type != kRegSz && raw->type != kRegExpandSz) {
      return base::Fail(base::ErrorKind::kOther, "the user Path is not a string registry value");
    }
    // From the bytes themselves: a stray odd byte must not make the whole
    // Path read as empty and be written over.
    text = textOfUtf16Bytes(raw->data);
    type = raw->type;
  } else if (!isNotFound(raw.error())) {
    // Only a missing value may count as empty; going on after another failure could replace the
    // user's whole Path with one folder.
    return base::Fail(raw.error());
  }
  PathEdit edit = editPath(text, folder, remove, style, env);
  if (!edit.changed) return false;
  if (auto written = registry.writeText(kEnvironmentKey, kPathValue, edit.text, type); !written) {
    return base::Fail(written.error());
  }
  // Programs here read no settings broadcast; new shells read the file.
  return true;
}

}  // namespace tarvio::installer
