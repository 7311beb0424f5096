#pragma once
// The current user's registry: a hive of keys and typed values, and the
// small routines every registry step uses. Key and value names keep their
// case and are matched without it; values are raw bytes with a type, text in
// UTF-16 with its NUL, numbers as 4 little-endian bytes. A missing key or
// value is the not-found error (system error 2).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegDword = 4;

struct RegValue {
  uint32_t type = 0;
  std::string data;
};

// "The system cannot find the file specified." with kind kNotFound.
base::Error notFoundError();
bool isNotFound(const base::Error& error);

// The hive's primitive operations; paths are "\"-separated below the root.
class Hive {
 public:
  virtual ~Hive() = default;
  virtual base::Status createKey(std::string_view path) = 0;
  virtual base::Status openKey(std::string_view path) = 0;
  virtual base::Result<RegValue> queryValue(std::string_view path, std::string_view name) = 0;
  // The key must exist.
  virtual base::Status setValue(std::string_view path, std::string_view name, const RegValue& value) = 0;
  virtual base::Status deleteValue(std::string_view path, std::string_view name) = 0;
  // The key with all it holds.
  virtual base::Status deleteTree(std::string_view path) = 0;
  // Subkey names (values false) or value names, in index order.
  virtual base::Result<std::vector<std::string>> enumerate(std::string_view path, bool values) = 0;
  // The key only; fails when it has subkeys.
  virtual base::Status deleteKey(std::string_view path) = 0;
};

// A hive kept in one file, read for every operation and written whole, so
// each call sees what the last one left.
std::unique_ptr<Hive> openFileHive(std::string path);
// The current user's hive file: $XDG_CONFIG_HOME (else ~/.config) /
// "tarvio-installer" / "registry.json".
base::Result<std::string> userHivePath(const base::EnvLookup& env);

// The routines the registry steps are written in.
class Registry {
 public:
  explicit Registry(Hive& hive) : hive_(hive) {}

  base::Result<RegValue> readValue(std::string_view path, std::string_view name);
  // REG_SZ or REG_EXPAND_SZ data of even length, up to its first NUL;
  // anything else gives "".
  std::string readString(std::string_view path, std::string_view name);
  base::Status writeValue(std::string_view path, std::string_view name, uint32_t type, std::string_view data);
  base::Status writeText(std::string_view path, std::string_view name, std::string_view text,
                         uint32_t type = kRegSz);
  base::Status writeDword(std::string_view path, std::string_view name, uint32_t value);
  // Missing key or value is no error.
  base::Status deleteValue(std::string_view path, std::string_view name);
  // Missing key is no error.
  base::Status deleteTree(std::string_view path);
  // A missing key gives no names.
  base::Result<std::vector<std::string>> keyNames(std::string_view path, bool values);
  // Deletes the key only when it holds neither subkeys nor values.
  void deleteEmptyKey(std::string_view path);
  base::Result<bool> keyExists(std::string_view path);

 private:
  Hive& hive_;
};

}  // namespace tarvio::installer
