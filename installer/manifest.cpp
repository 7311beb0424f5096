/*
 * Converts the installer manifest between JSON and its struct, and checks its contents. Decoding
 * maps each object's keys to typed setters, which pick a Decode overload by the field's type and
 * recurse through lists and nested objects; the first error stops it. Decoding checks types only:
 * names, paths and duplicates are left to Validate, which the caller has to run separately.
 */
#include "installer/manifest.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "server/internal/base/text.h"

namespace tarvio::installer {
namespace {

using Json = nlohmann::ordered_json;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Non-empty, and free of the characters that would leave a registry key.
bool SafeName(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end after the slash.
  return !s.empty() && s.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

base::Error DecodeError(std::string_view field, std::string_view want) {
  return base::Error(base::ErrorKind::kInvalidInput,
                     "decode installer manifest: " + std::string(field) + ": want " + std::string(want));
}

// Decoders for each field type; null leaves the value as it is.
base::Status Decode(const Json& v, std::string_view field, std::string& out) {
  // An explicit null counts as an absent key, so the field keeps its default.
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(DecodeError(field, "a string"));
  out = v.get<std::string>();
  return base::Ok();
}

base::Status Decode(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_boolean()) return base::Fail(DecodeError(field, "a boolean"));
  out = v.get<bool>();
  return base::Ok();
}

base::Status Decode(const Json& v, std::string_view field, uint16_t& out) {
  if (v.is_null()) return base::Ok();
  // Accepts whole numbers held as signed or unsigned. 65535 passes; 65536, -1 and 1.0 are refused,
  // and the sign is checked before the unsigned read, so a negative value cannot wrap.
  bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  if (!whole || v.get<uint64_t>() > 0xFFFF) return base::Fail(DecodeError(field, "a number from 0 to 65535"));
  out = static_cast<uint16_t>(v.get<uint64_t>());
  return base::Ok();
}

// Declared ahead of the list template so that its call for each item finds them; the FileType
// overload in turn uses that template for its extensions.
base::Status Decode(const Json& v, std::string_view field, FileType& out);
base::Status Decode(const Json& v, std::string_view field, Name& out);

template <class T>
base::Status Decode(const Json& v, std::string_view field, std::vector<T>& out) {
  // Unlike the scalar decoders, this one empties the field even for null. A null item still
  // becomes a default value: ["a", null] gives "a" and "", and Validate later refuses the empty
  // path.
  out.clear();
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return base::Fail(DecodeError(field, "a list"));
  for (const auto& item : v) {
    T value{};
    if (auto st = Decode(item, field, value); !st) return st;
    out.push_back(std::move(value));
  }
  return base::Ok();
}

// Matches an object's keys to fields without regard to case.
using FieldSetter = std::function<base::Status(const Json&)>;
// Unknown keys are skipped, so a manifest may carry fields this build does not know. If two keys
// differ only in case, such as "exe" and "Exe", both are applied in document order and the later
// non-null string stays.
base::Status DecodeObject(const Json& v, std::string_view what,
                          const std::vector<std::pair<std::string_view, FieldSetter>>& fields) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(DecodeError(what, "an object"));
  for (const auto& [key, value] : v.items()) {
    std::string lower = Lower(key);
    for (const auto& [name, set] : fields) {
      if (Lower(name) != lower) continue;
      if (auto st = set(value); !st) return st;
      break;
    }
  }
  return base::Ok();
}

template <class T>
std::pair<std::string_view, FieldSetter> Field(std::string_view name, T& target) {
  // The setter holds a reference to the target and a view of the name, so both must outlive it;
  // here the setters live only for one DecodeObject call.
  return {name, [name, &target](const Json& v) { return Decode(v, name, target); }};
}

base::Status Decode(const Json& v, std::string_view field, FileType& out) {
  return DecodeObject(v, field,
                      {Field("ProgID", out.ProgID), Field("Name", out.Name), Field("Extensions", out.Extensions)});
}

base::Status Decode(const Json& v, std::string_view field, Name& out) {
  return DecodeObject(v, field, {Field("Language", out.Language), Field("Text", out.Text)});
}

base::Error Invalid(std::string message) { return base::Error(base::ErrorKind::kInvalidInput, std::move(message)); }

}  // namespace

// Accepts relative paths with forward slashes only. "lib/a.so" passes; "/a", "a/" and "a//b" each
// produce an empty element and fail, as does "lib/../x" at its second element. Refusing the colon
// and the backslash also keeps out Windows drive prefixes and separators.
bool ValidPath(std::string_view path) {
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Returns the first problem found. The executable must be a plain file name, without a folder.
base::Status Manifest::Validate() const {
  if (!SafeName(ID) || Name.empty() || Name.find('\0') != std::string::npos || !ValidPath(Exe) ||
      Exe.find('/') != std::string::npos) {
    return base::Fail(Invalid("invalid installer identity or executable"));
  }
  std::unordered_set<std::string> seen;
  seen.reserve(Files.size());
  for (const auto& file : Files) {
    // Names are compared in lower case, so "App" and "app" count as duplicates: on a file system
    // that ignores case, one would overwrite the other.
    std::string lower = Lower(file);
    // The uninstaller's name is reserved in the top folder, in whatever case; the same name inside
    // a subfolder is a different path and passes.
    if (!ValidPath(file) || lower == Lower(kUninstallerName) || !seen.insert(lower).second) {
      return base::Fail(Invalid("invalid or duplicate installer file " + base::Quote(file)));
    }
  }
  // Needs the complete set from the loop above. The match ignores case, like the duplicate check.
  if (!seen.contains(Lower(Exe))) return base::Fail(Invalid("installer payload has no application executable"));
  for (const auto& dir : Dirs) {
    if (!ValidPath(dir)) return base::Fail(Invalid("invalid installer directory " + base::Quote(dir)));
  }
  for (const auto& type : FileTypes) {
    if (!SafeName(type.ProgID)) return base::Fail(Invalid("invalid installer ProgID"));
    for (const auto& ext : type.Extensions) {
      // Extensions are kept without their dot: "txt" passes, ".txt" does not.
      if (!SafeName(ext) || ext.starts_with('.')) return base::Fail(Invalid("invalid installer extension"));
    }
  }
  for (const auto& scheme : URLSchemes) {
    if (!SafeName(scheme)) return base::Fail(Invalid("invalid installer URL scheme"));
  }
  return base::Ok();
}

// The ID becomes the last part of the key. Validate refuses separators in it, so a checked
// manifest cannot address a key elsewhere.
std::string Manifest::UninstallKey() const { return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + ID; }

base::Result<Manifest> DecodeManifest(std::string_view json) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an error result.
  auto value = Json::parse(json, nullptr, false);
  if (value.is_discarded()) return base::Fail(Invalid("decode installer manifest: not JSON"));
  if (!value.is_object()) return base::Fail(DecodeError("manifest", "an object"));
  Manifest m;
  auto st = DecodeObject(value, "manifest",
                         {Field("ID", m.ID), Field("Name", m.Name), Field("Version", m.Version), Field("Exe", m.Exe),
                          Field("Publisher", m.Publisher), Field("ARM64", m.ARM64), Field("Command", m.Command),
                          Field("Uninstall", m.Uninstall), Field("Files", m.Files), Field("Dirs", m.Dirs),
                          Field("FileTypes", m.FileTypes), Field("URLSchemes", m.URLSchemes),
                          Field("Names", m.Names)});
  if (!st) return base::Fail(st.error());
  return m;
}

std::string EncodeManifest(const Manifest& m) {
  // Empty lists are written as null, which the list decoder reads back as empty, so encoding and
  // decoding agree.
  auto list = [](const std::vector<std::string>& items) { return items.empty() ? Json(nullptr) : Json(items); };
  // Starts as null and becomes an array at the first push_back, so having no types gives null here
  // too.
  Json types = nullptr;
  for (const auto& t : m.FileTypes) {
    types.push_back(Json{{"ProgID", t.ProgID}, {"Name", t.Name}, {"Extensions", list(t.Extensions)}});
  }
  Json names = nullptr;
  for (const auto& n : m.Names) names.push_back(Json{{"Language", n.Language}, {"Text", n.Text}});
  Json out = {{"ID", m.ID},         {"Name", m.Name},         {"Version", m.Version},
              {"Exe", m.Exe},       {"Publisher", m.Publisher}, {"ARM64", m.ARM64},
              {"Command", m.Command}, {"Uninstall", m.Uninstall}, {"Files", list(m.Files)},
              {"Dirs", list(m.Dirs)}, {"FileTypes", types},      {"URLSchemes", list(m.URLSchemes)},
              {"Names", names}};
  // dump() throws if a string is not valid UTF-8, so this function can fail by exception although
  // it returns no error result.
  return out.dump();
}

}  // namespace tarvio::installer
