/*
 * Keeps a registry-like tree of keys and typed values in one JSON file and puts forgiving helper
 * routines on top of it. Each FileHive operation loads the file into a fresh Node tree and walks
 * it by path. The changing ones pass through edit, which writes the whole tree back only if the
 * change succeeded. Registry reaches that storage through the Hive interface alone: it creates a
 * key before writing a value, and in its delete and listing routines turns the not-found error
 * into success or an empty list. That error kind therefore has to stay distinct from other
 * failures.
 */
#include "installer/registry.h"

#include <filesystem>

#include "installer/pathnames.h"
#include "installer/wide.h"
#include "server/internal/base/files.h"
#include "server/internal/base/json.h"
#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

// Names are matched as the registry does: letter case ignored.
bool sameName(std::string_view a, std::string_view b) { return sameText(a, b, PathStyle::kWindows); }

// Empty elements are dropped, so "\A\\B\" gives A and B, and "" gives no elements, which the
// callers take as the root. The loop runs while i <= size; a path ending in "\" gets one last pass
// that adds nothing, then i becomes size + 1 and ends it.
std::vector<std::string> splitKeyPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('\\', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) out.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Vectors rather than maps keep the order of insertion, which is the order enumerate reports and
// the file stores. Names stay unique among siblings because createKey and setValue look for a
// match, letter case ignored, before they add.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, RegValue>> values;
  std::vector<Node> keys;

  // The pointer leads into keys, so it holds only until that vector grows or loses an element. The
  // same goes for value() and values.
  Node* child(std::string_view key) {
    for (auto& k : keys) {
      if (sameName(k.name, key)) return &k;
    }
    return nullptr;
  }
  std::pair<std::string, RegValue>* value(std::string_view value_name) {
    for (auto& v : values) {
      if (sameName(v.first, value_name)) return &v;
    }
    return nullptr;
  }
};

// Data is stored as hex because it is raw bytes, such as UTF-16 with NULs, that a JSON string
// could not hold as they are. The 4 bytes of the number 1 become "01000000".
base::Json toJson(const Node& node) {
  base::Json values = base::Json::array(), keys = base::Json::array();
  for (const auto& [name, value] : node.values) {
    values.push_back({{"name", name}, {"type", value.type}, {"data", base::HexEncode(value.data)}});
  }
  for (const auto& key : node.keys) keys.push_back(toJson(key));
  return {{"name", node.name}, {"values", values}, {"keys", keys}};
}

// The reverse of the hex written by toJson, taking digits in either case. An odd length or a
// foreign character fails the whole load instead of giving shortened data.
base::Result<std::string> hexDecode(const std::string& hex) {
  if (hex.size() % 2 != 0) return base::Fail(base::ErrorKind::kOther, "bad hex data");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::ErrorKind::kOther, "bad hex data");
    // "41" has hi 4 and lo 1, giving 4 * 16 + 1 = 65, the byte for "A".
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

// A missing member or one of the wrong JSON type throws from at() or get(), and the catch turns
// that into an ordinary error. One bad key anywhere below fails the whole tree, so a later edit
// cannot write back a tree with parts left out.
base::Result<Node> fromJson(const base::Json& json) {
  Node node;
  try {
    node.name = json.at("name").get<std::string>();
    for (const auto& v : json.at("values")) {
      auto data = hexDecode(v.at("data").get<std::string>());
      if (!data) return base::Fail(data.error());
      node.values.push_back({v.at("name").get<std::string>(), RegValue{v.at("type").get<uint32_t>(), *data}});
    }
    for (const auto& k : json.at("keys")) {
      auto key = fromJson(k);
      if (!key) return key;
      node.keys.push_back(std::move(*key));
    }
  } catch (const base::Json::exception& e) {
    return base::Fail(base::ErrorKind::kOther, e.what());
  }
  return node;
}

class FileHive : public Hive {
 public:
  explicit FileHive(std::string path) : path_(std::move(path)) {}

  // Creates the missing parents too. Elements that exist are reused with the spelling they have,
  // so creating "SOFTWARE\x" beside "Software" adds only x.
  base::Status createKey(std::string_view path) override {
    return edit([&](Node& root) -> base::Status {
      Node* node = &root;
      for (const auto& element : splitKeyPath(path)) {
        Node* next = node->child(element);
        if (!next) {
          node->keys.push_back(Node{element, {}, {}});
          // Taken after the push_back, which may move the siblings to new memory. node itself
          // stays valid, as it lives in its parent's vector, which is not touched here.
          next = &node->keys.back();
        }
        node = next;
      }
      return base::Ok();
    });
  }

  base::Status openKey(std::string_view path) override {
    auto root = load();
    if (!root) return base::Fail(root.error());
    if (!find(*root, path)) return base::Fail(notFoundError());
    return base::Ok();
  }

  // A missing key and a missing value give the same error, so a caller that must tell them apart
  // has to ask openKey as well.
  base::Result<RegValue> queryValue(std::string_view path, std::string_view name) override {
    auto root = load();
    if (!root) return base::Fail(root.error());
    Node* node = find(*root, path);
    auto* value = node ? node->value(name) : nullptr;
    if (!value) return base::Fail(notFoundError());
    return value->second;
  }

  base::Status setValue(std::string_view path, std::string_view name, const RegValue& value) override {
    return edit([&](Node& root) -> base::Status {
      Node* node = find(root, path);
      if (!node) return base::Fail(notFoundError());
      if (auto* existing = node->value(name)) {
        // Only type and data are replaced. The stored name keeps its first spelling and its place
        // in the order.
        existing->second = value;
      } else {
        node->values.push_back({std::string(name), value});
      }
      return base::Ok();
    });
  }

  base::Status deleteValue(std::string_view path, std::string_view name) override {
    return edit([&](Node& root) -> base::Status {
      Node* node = find(root, path);
      // Checked first because erase_if would quietly remove nothing. Failing here also makes edit
      // return without writing the file.
      if (!node || !node->value(name)) return base::Fail(notFoundError());
      std::erase_if(node->values, [&](const auto& v) { return sameName(v.first, name); });
      return base::Ok();
    });
  }

  base::Status deleteTree(std::string_view path) override { return removeKey(path, true); }
  base::Status deleteKey(std::string_view path) override { return removeKey(path, false); }

  base::Result<std::vector<std::string>> enumerate(std::string_view path, bool values) override {
    auto root = load();
    if (!root) return base::Fail(root.error());
    Node* node = find(*root, path);
    if (!node) return base::Fail(notFoundError());
    std::vector<std::string> names;
    if (values) {
      for (const auto& v : node->values) names.push_back(v.first);
    } else {
      for (const auto& k : node->keys) names.push_back(k.name);
    }
    return names;
  }

 private:
  // An empty path gives the root itself. The result points into the caller's tree and must not
  // outlive it.
  static Node* find(Node& root, std::string_view path) {
    Node* node = &root;
    for (const auto& element : splitKeyPath(path)) {
      node = node->child(element);
      if (!node) return nullptr;
    }
    return node;
  }

  base::Status removeKey(std::string_view path, bool tree) {
    auto elements = splitKeyPath(path);
    // The root has no parent to be erased from, and elements.back() below needs at least one
    // element.
    if (elements.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "the hive's root cannot be deleted");
    return edit([&](Node& root) -> base::Status {
      Node* parent = &root;
      // Stops one short of the end to reach the parent: for "A\B\C" it steps through A and B, and
      // C is then looked up in B.
      for (size_t i = 0; i + 1 < elements.size(); ++i) {
        parent = parent->child(elements[i]);
        if (!parent) return base::Fail(notFoundError());
      }
      Node* node = parent->child(elements.back());
      if (!node) return base::Fail(notFoundError());
      // Only subkeys block a plain delete. Values do not, and they go with the key, which is why
      // deleteEmptyKey looks at the values itself.
      if (!tree && !node->keys.empty()) return base::Fail(base::ErrorKind::kOther, "Access is denied.");
      std::erase_if(parent->keys, [&](const Node& k) { return sameName(k.name, elements.back()); });
      return base::Ok();
    });
  }

  base::Result<Node> load() {
    std::error_code ec;
    // An absent file counts as an empty hive, so lookups before the first write give the not-found
    // error and not a read failure.
    if (!std::filesystem::exists(path_, ec)) return Node{};
    auto text = base::ReadFile(path_);
    if (!text) return base::Fail(text.error());
    auto json = base::ParseJson(*text);
    if (!json) return base::FailWrap(json.error(), "the registry file " + path_ + ": " + json.error().message());
    auto root = fromJson(*json);
    if (!root) return base::FailWrap(root.error(), "the registry file " + path_ + ": " + root.error().message());
    return root;
  }

  template <class F>
  base::Status edit(F change) {
    auto root = load();
    if (!root) return base::Fail(root.error());
    // A change that fails returns before the write, so the file keeps its old content even if the
    // tree in memory was already altered.
    if (auto changed = change(*root); !changed) return changed;
    return base::WriteFileAtomic(path_, base::DumpJson(toJson(*root)));
  }

  std::string path_;
};

}  // namespace

base::Error notFoundError() {
  return base::Error(base::ErrorKind::kNotFound, "The system cannot find the file specified.");
}
// Judges by the kind alone, so the message may differ.
bool isNotFound(const base::Error& error) { return error.Is(base::ErrorKind::kNotFound); }

std::unique_ptr<Hive> openFileHive(std::string path) { return std::make_unique<FileHive>(std::move(path)); }

// A relative folder counts as unset, since it would make the hive depend on the working directory.
// With XDG_CONFIG_HOME unset and HOME=/home/u the result is
// /home/u/.config/tarvio-installer/registry.json. Only the path is built here; nothing is created.
base::Result<std::string> userHivePath(const base::EnvLookup& env) {
  std::filesystem::path config = base::EnvValue(env, "XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) {
    std::filesystem::path home = base::EnvValue(env, "HOME");
    if (home.empty() || !home.is_absolute()) {
      return base::Fail(base::ErrorKind::kOther, "no per-user settings folder: neither XDG_CONFIG_HOME nor HOME is set");
    }
    config = home / ".config";
  }
  return (config / "tarvio-installer" / "registry.json").string();
}

base::Result<RegValue> Registry::readValue(std::string_view path, std::string_view name) {
  return hive_.queryValue(path, name);
}

// Read failures also end as "", so the result cannot tell a missing value from an empty one. Use
// readValue where that matters.
std::string Registry::readString(std::string_view path, std::string_view name) {
  auto value = readValue(path, name);
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz) || value->data.size() % 2 != 0) return "";
  return textOfUtf16Bytes(value->data);
}

base::Status Registry::writeValue(std::string_view path, std::string_view name, uint32_t type,
                                  std::string_view data) {
  // setValue needs an existing key. The two calls are separate operations on the hive, so if the
  // second fails the new key remains.
  if (auto created = hive_.createKey(path); !created) return created;
  return hive_.setValue(path, name, RegValue{type, std::string(data)});
}

base::Status Registry::writeText(std::string_view path, std::string_view name, std::string_view text,
                                 uint32_t type) {
  return writeValue(path, name, type, utf16Bytes(text));
}

base::Status Registry::writeDword(std::string_view path, std::string_view name, uint32_t value) {
  std::string data;
  // Lowest byte first, whatever the machine's own byte order: 258 (0x0102) gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) data.push_back(char((value >> (8 * i)) & 0xFF));
  return writeValue(path, name, kRegDword, data);
}

base::Status Registry::deleteValue(std::string_view path, std::string_view name) {
  auto deleted = hive_.deleteValue(path, name);
  // Makes removal repeatable: a second run finds nothing and still succeeds. Other errors, such as
  // an unreadable file, are passed on.
  if (!deleted && isNotFound(deleted.error())) return base::Ok();
  return deleted;
}

base::Status Registry::deleteTree(std::string_view path) {
  auto deleted = hive_.deleteTree(path);
  if (!deleted && isNotFound(deleted.error())) return base::Ok();
  return deleted;
}

base::Result<std::vector<std::string>> Registry::keyNames(std::string_view path, bool values) {
  auto names = hive_.enumerate(path, values);
  if (!names && isNotFound(names.error())) return std::vector<std::string>{};
  return names;
}

void Registry::deleteEmptyKey(std::string_view path) {
  auto keys = hive_.enumerate(path, false);
  auto values = hive_.enumerate(path, true);
  // If either listing failed, the key is left alone. The outcome of the delete is dropped, so a
  // caller that needs to know must ask keyExists.
  if (keys && values && keys->empty() && values->empty()) (void)hive_.deleteKey(path);
}

// Three outcomes: present, absent, or an error when the hive could not be read, which must not be
// taken for absent.
base::Result<bool> Registry::keyExists(std::string_view path) {
  auto opened = hive_.openKey(path);
  if (opened) return true;
  if (isNotFound(opened.error())) return false;
  return base::Fail(opened.error());
}

}  // namespace tarvio::installer
