/*
 * Builds a Value tree straight from yaml-cpp's parser events. Read hands the events to a Builder,
 * which keeps a stack of the lists and mappings still open: a scalar or alias goes into the
 * innermost one, and a container that closes is added to its parent in the same way. Untagged
 * plain scalars get their kind from ResolvePlain, which tries the typed forms in a fixed order and
 * falls back to text. Errors found while building are thrown as parser exceptions, so Read reports
 * them in the same form as yaml-cpp's own.
 */
#include "server/internal/yamlvalue/read.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace tarvio::yamlvalue {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Aliases copy their anchor's value; this bounds what a small text can
// expand into.
constexpr size_t kMaxExpandedNodes = 1'000'000;

// Any base other than 8 or 10 is checked as hexadecimal. An empty text and a sign both fail, so
// callers strip the sign or prefix first, and a bare "0x" is not a number.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// The magnitude is read unsigned because the lowest int64, -9223372036854775808, has a magnitude
// one above the int64 maximum. Nothing is returned when the value does not fit.
std::optional<int64_t> ParseInt(std::string_view digits, int base, bool negative) {
  uint64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, which is well defined; negating the magnitude
    // as an int64_t would overflow for the lowest value.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsCoreFloat(std::string_view s) {
  // One index moves over the text once, and the text matches only if it ends up at the end. "5.",
  // ".5" and "1e3" match; ".", "+" and "1e" do not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The copy supplies the terminating zero that strtod needs and a string_view does not promise.
double ParseReal(std::string_view s) {
  std::string text(s);
  // strtod reads every core-schema float, including out-of-range ones (to
  // ±HUGE_VAL or 0); the C locale's decimal point is the only one used here.
  return std::strtod(text.c_str(), nullptr);
}

// An empty result means the text is not an integer, and ResolvePlain goes on to the next form.
std::optional<Value> ResolveInt(std::string_view s) {
  if (s.starts_with("0o") && IsDigits(s.substr(2), 8)) {
    if (auto v = ParseInt(s.substr(2), 8, false)) return Value::Int(*v);
    // A prefixed number too large for int64 does not become a real as a decimal one does. It
    // matches no float form either, so 0xFFFFFFFFFFFFFFFF ends up as text.
    return std::nullopt;
  }
  if (s.starts_with("0x") && IsDigits(s.substr(2), 16)) {
    if (auto v = ParseInt(s.substr(2), 16, false)) return Value::Int(*v);
    return std::nullopt;
  }
  // Only the decimal form may carry a sign: "-0x1F" fails the digit check and stays text. A
  // leading zero does not mean octal, so "010" is 10.
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!IsDigits(digits, 10)) return std::nullopt;
  if (auto v = ParseInt(digits, 10, negative)) return Value::Int(*v);
  // Too large for 64 bits: still a number, kept as a real.
  return Value::Real(ParseReal(s));
}

std::optional<Value> ResolveSpecialReal(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value::Real(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return Value::Real(-std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value::Real(std::numeric_limits<double>::quiet_NaN());
  }
  return std::nullopt;
}

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The result has three states, so callers must test for presence before the value: a found "false"
// is not the same as no boolean word.
std::optional<bool> BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Counts the value itself and everything nested in it, keys included: {a: [1, 2]} weighs 5, for
// the mapping, the key, the list and its two items.
size_t Weight(const Value& v) {
  size_t n = 1;
  if (v.is_list()) {
    for (const auto& item : v.list()) n += Weight(item);
  } else if (v.is_map()) {
    for (const auto& [k, item] : v.map()) n += Weight(k) + Weight(item);
  }
  return n;
}

[[noreturn]] void Throw(const YAML::Mark& mark, const std::string& msg) {
  throw YAML::ParserException(mark, msg);
}

// Builds Values from the parser's events.
class Builder : public YAML::EventHandler {
 public:
  // Set once the outermost value is complete; a scalar sets it at once, a container when it
  // closes.
  std::optional<Value> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(Value(), anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor on a list or mapping is remembered only when that container closes, so an alias
    // inside its own anchor lands here and cannot build an endless value.
    if (it == anchors_.end()) Throw(mark, "unknown anchor");
    // The charge is made before the copy and adds up over the whole document. Weights include
    // earlier copies: a list of ten scalars weighs 11, ten aliases to it cost 110, and the list
    // holding them weighs 111 for the next level.
    expanded_ += it->second.second;
    if (expanded_ > kMaxExpandedNodes) Throw(mark, "aliases expand to too many values");
    Add(it->second.first, 0, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Add(Resolve(mark, tag, value), anchor, mark);
  }

  // The tag of a list or mapping is ignored. Its anchor and position wait in the frame until the
  // container closes.
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    stack_.push_back(Frame{Value(List{}), anchor, mark, std::nullopt, {}, {}});
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    stack_.push_back(Frame{Value(Map{}), anchor, mark, std::nullopt, {}, {}});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    // The mapping key still waiting for its value; while it is empty, the next value added to the
    // mapping is taken as a key.
    std::optional<Value> key;
    YAML::Mark key_mark;
    std::unordered_set<std::string> scalar_keys;  // kind and text form, for duplicate checks
  };

  // yaml-cpp reports an untagged plain scalar with the tag "?" and a quoted one with "!", so only
  // the first is typed by its text.
  static Value Resolve(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
    if (tag == "?") return ResolvePlain(text);
    std::string_view core;
    if (tag.starts_with(kCoreTagPrefix)) core = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (tag.starts_with("!!")) core = std::string_view(tag).substr(2);
    if (core == "int" || core == "float" || core == "bool" || core == "null") {
      Value v = ResolvePlain(text);
      // A core tag does not convert freely; the text must already read as that kind. "!!int 3.5"
      // is an error, while "!!float 3" is accepted and turned into a real below. The text is typed
      // again even if it was quoted.
      bool fits = (core == "int" && v.is_int()) || (core == "float" && v.is_number()) ||
                  (core == "bool" && v.is_bool()) || (core == "null" && v.is_null());
      if (!fits) Throw(mark, fmt::format("cannot read \"{}\" as !!{}", text, core));
      if (core == "float" && v.is_int()) return Value::Real(static_cast<double>(v.int_value()));
      return v;
    }
    // Quoted scalars, !!str and tags of our own: the text as written.
    return Value(text);
  }

  void Add(Value v, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // The anchor's copy must be taken first, since v is moved away below.
    if (anchor != 0) Remember(anchor, v);
    if (stack_.empty()) {
      root = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_list()) {
      top.value.list().push_back(std::move(v));
      return;
    }
    if (!top.key) {
      bool duplicate = false;
      // Collection keys are compared with every earlier key. Scalar keys use the set, which keeps
      // large mappings from taking quadratic time.
      if (v.is_list() || v.is_map()) {
        for (const auto& [k, existing] : top.value.map()) duplicate = duplicate || k == v;
      } else {
        // The kind in front keeps the integer 1 ("2:1") apart from the text "1" ("1:1"). Different
        // spellings of one value still collide: 0o17 and 15 both give "2:15".
        duplicate = !top.scalar_keys.insert(std::to_string(static_cast<int>(v.kind())) + ":" + v.TextForm()).second;
      }
      if (duplicate) Throw(mark, fmt::format("mapping key \"{}\" already defined", v.TextForm()));
      top.key = std::move(v);
      top.key_mark = mark;
      return;
    }
    top.value.map().emplace_back(std::move(*top.key), std::move(v));
    // A moved-from optional still counts as filled; without the reset the next key would be taken
    // for a value.
    top.key.reset();
  }

  // The frame must leave the stack before Add runs, because Add puts the value into whatever is on
  // top, which has to be the parent.
  void Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Add(std::move(frame.value), frame.anchor, frame.mark);
  }

  void Remember(YAML::anchor_t anchor, const Value& v) { anchors_[anchor] = {v, Weight(v)}; }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<Value, size_t>> anchors_;
  size_t expanded_ = 0;
};

// yaml-cpp counts lines and columns from 0, so both are raised by one for the reader.
std::string Describe(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

}  // namespace

// Integers must be tried before floats, because "12" also matches the float pattern and would come
// back as a real.
Value ResolvePlain(std::string_view s) {
  if (IsNullWord(s)) return Value();
  if (auto b = BoolWord(s)) return Value::Bool(*b);
  if (auto i = ResolveInt(s)) return *i;
  if (IsCoreFloat(s)) return Value::Real(ParseReal(s));
  if (auto r = ResolveSpecialReal(s)) return *r;
  return Value(s);
}

base::Result<Value> Read(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder;
    // No document at all, as with an empty text, reads as null.
    if (!parser.HandleNextDocument(builder)) return Value();
    // The second document gets its own builder so that it cannot overwrite the first one's root. A
    // syntax error in it is thrown and reported as well.
    Builder second;
    if (parser.HandleNextDocument(second)) {
      return base::Fail(base::ErrorKind::kInvalidInput, "yaml: the text holds more than one document");
    }
    return builder.root.value_or(Value());
  } catch (const YAML::Exception& e) {
    // This handler has to come before the general one: yaml-cpp's exceptions derive from
    // std::exception, and the position would be lost there.
    return base::Fail(base::ErrorKind::kInvalidInput, Describe(e));
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::kInvalidInput, std::string("yaml: ") + e.what());
  }
}

}  // namespace tarvio::yamlvalue
