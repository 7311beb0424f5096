#include "server/internal/yamlvalue/emit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "server/internal/yamlvalue/read.h"

namespace tarvio::yamlvalue {

namespace {

// yaml-cpp refuses an implicit key longer than this, in bytes as written;
// a longer one takes the explicit "? " form.
constexpr size_t kMaxImplicitKeyBytes = 1024;

bool PlainSafeByte(unsigned char c) {
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  switch (c) {
    case '_': case '-': case '.': case '/': case '+': case '(': case ')': case '@':
    case '$': case '=': case '^': case '~': case ';': case ' ':
      return true;
    default:
      return false;
  }
}

// Unicode characters that YAML readers may take as line breaks or marks.
bool HasSpecialUnicode(std::string_view s) {
  return s.find("\xC2\x85") != std::string_view::npos ||      // NEL
         s.find("\xE2\x80\xA8") != std::string_view::npos ||  // line separator
         s.find("\xE2\x80\xA9") != std::string_view::npos ||  // paragraph separator
         s.find("\xEF\xBB\xBF") != std::string_view::npos;    // byte-order mark
}

bool CanBePlain(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  // At a line's start it ends the document ("---" starts with a dash, which
  // is never plain).
  if (s.starts_with("...")) return false;
  unsigned char first = static_cast<unsigned char>(s.front());
  // Never in UTF-8; at the start of a document they read as a UTF-16 mark.
  if (first == 0xFE || first == 0xFF) return false;
  if (!(std::isalnum(first) || first >= 0x80 || first == '_' || first == '/' || first == '.' ||
        first == '(' || first == '$')) {
    return false;
  }
  for (unsigned char c : s) {
    if (!PlainSafeByte(c)) return false;
  }
  if (HasSpecialUnicode(s)) return false;
  // YAML 1.1 readers take these as booleans; quoting keeps them texts there too.
  static const char* const kOldBooleans[] = {"y", "yes", "n", "no", "on", "off"};
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : kOldBooleans) {
    if (lower == word) return false;
  }
  return ResolvePlain(s).is_text();
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (s.substr(i).starts_with("\xC2\x85")) {
      // Not "\N": yaml-cpp reads that as the single byte 0x85.
      out += "\\u0085", ++i;
    } else if (s.substr(i).starts_with("\xE2\x80\xA8")) {
      out += "\\L", i += 2;
    } else if (s.substr(i).starts_with("\xE2\x80\xA9")) {
      out += "\\P", i += 2;
    } else if (s.substr(i).starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF", i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string RealScalar(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s = FormatReal(v);
  // "3" would read back as an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool IsBlock(const Value& v) {
  return (v.is_list() && !v.list().empty()) || (v.is_map() && !v.map().empty());
}

std::string Flow(const Value& v, const EmitOptions& options);

std::string Inline(const Value& v, const EmitOptions& options) {
  if (v.is_list() || v.is_map()) return Flow(v, options);
  return EmitScalar(v);
}

std::vector<const Entry*> Entries(const Map& map, const EmitOptions& options) {
  std::vector<const Entry*> out;
  for (const auto& e : map) out.push_back(&e);
  if (options.sort_keys) {
    std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
      return a->first.TextForm() < b->first.TextForm();
    });
  }
  return out;
}

std::string Flow(const Value& v, const EmitOptions& options) {
  std::string out;
  if (v.is_list()) {
    out += '[';
    for (size_t i = 0; i < v.list().size(); ++i) {
      if (i) out += ", ";
      out += Inline(v.list()[i], options);
    }
    return out + ']';
  }
  out += '{';
  bool first = true;
  for (const Entry* e : Entries(v.map(), options)) {
    if (!first) out += ", ";
    first = false;
    std::string key = Inline(e->first, options);
    if (key.size() > kMaxImplicitKeyBytes) out += "? ";
    out += key + ": " + Inline(e->second, options);
  }
  return out + '}';
}

void Block(const Value& v, int indent, const EmitOptions& options, std::string& out);

int Step(const EmitOptions& options) { return std::max(options.indent, 2); }

// "key:" or "- " lead-ins followed by the value, inline or as a nested block.
void Nested(const Value& v, int indent, const EmitOptions& options, std::string& out) {
  if (IsBlock(v)) {
    out += '\n';
    Block(v, indent, options, out);
  } else {
    out += ' ' + Inline(v, options) + '\n';
  }
}

void Block(const Value& v, int indent, const EmitOptions& options, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (v.is_list()) {
    for (const auto& item : v.list()) {
      if (IsBlock(item)) {
        // The item's first line goes on the dash's line, padded to the
        // item's indentation so that its keys line up.
        std::string inner;
        Block(item, indent + Step(options), options, inner);
        out += pad + "-" + std::string(static_cast<size_t>(Step(options)) - 1, ' ') +
               inner.substr(static_cast<size_t>(indent + Step(options)));
      } else {
        out += pad + "- " + Inline(item, options) + '\n';
      }
    }
    return;
  }
  for (const Entry* e : Entries(v.map(), options)) {
    std::string key = Inline(e->first, options);
    if (e->first.is_list() || e->first.is_map() || key.size() > kMaxImplicitKeyBytes) {
      out += pad + "? " + key + '\n' + pad + ':';
    } else {
      out += pad + key + ':';
    }
    // Lists under a key are indented too, which every reader accepts.
    Nested(e->second, indent + Step(options), options, out);
  }
}

}  // namespace

std::string EmitScalar(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kText: return CanBePlain(v.text()) ? v.text() : DoubleQuoted(v.text());
    case Kind::kInt: return std::to_string(v.int_value());
    case Kind::kReal: return RealScalar(v.real());
    case Kind::kBool: return v.boolean() ? "true" : "false";
    case Kind::kList:
    case Kind::kMap: return Flow(v, {});
  }
  return "null";
}

std::string Emit(const Value& value, const EmitOptions& options) {
  if (!IsBlock(value)) return Inline(value, options) + '\n';
  std::string out;
  Block(value, 0, options, out);
  return out;
}

}  // namespace tarvio::yamlvalue
