#pragma once
// The flows folder together with the flow states kept in the store.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/flows/entry.h"

namespace tarvio::persistence {
class Store;
}

namespace tarvio::flows {

// "Flow 不存在": a flow name without a file. Test with err.Is(ErrFlowNotFound).
extern const base::Error ErrFlowNotFound;

// 1 to 64 lower-case letters, digits, "-" and "_", starting with a letter or
// a digit; so never a path.
bool ValidFlowName(std::string_view name);

// "同名的 Flow 已经存在": a save whose name had to be free was taken.
// Test with err.Is(ErrFlowExists).
extern const base::Error ErrFlowExists;

struct SaveRequest {
  std::string source_run_id = {};
  std::vector<int64_t> source_steps = {};
  std::map<std::string, std::string> params = {};
  std::optional<std::string> description = {};
  std::optional<bool> side_effects = {};
  // The name must still be free: a flow found there fails with ErrFlowExists.
  bool new_only = false;
};

struct DescribeRequest {
  std::optional<std::string> description = {};
  std::optional<bool> side_effects = {};
  std::optional<bool> enabled = {};
  std::optional<bool> verified = {};
};

class Repository : public FlowLookup {
 public:
  Repository(std::filesystem::path dir, std::shared_ptr<persistence::Store> store);

  // Every valid flow of the folder's top level, in file-name order; a flow
  // that cannot be loaded is left out.
  base::Result<std::vector<Entry>> List() const;
  // One entry per flow file anywhere below the folder, sorted by path.
  base::Result<std::vector<base::OrderedJson>> Catalog() const;
  // Tolerates a text that does not parse (empty Definition).
  base::Result<Entry> Read(std::string_view name) const;
  // A text that does not parse is an error.
  base::Result<Entry> Get(std::string_view name) const override;
  base::Result<base::OrderedJson> Details(std::string_view name) const;
  // Rewrites the header, writes the file when it changed and updates the
  // state; the details answer gains "overwritten". A new flow's file is
  // created exclusively: a name taken meanwhile fails with ErrFlowExists.
  base::Result<base::OrderedJson> Save(std::string_view name, std::string_view text, const SaveRequest& request);
  base::Result<base::OrderedJson> Describe(std::string_view name, const DescribeRequest& request);
  base::Result<base::OrderedJson> Delete(std::string_view name);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Located {
    std::filesystem::path path;
    std::string text;
  };
  // name.yaml, else name.yml; ErrFlowNotFound when neither exists.
  base::Result<Located> Locate(std::string_view name) const;
  base::Result<Entry> Load(std::string_view name) const;

  std::filesystem::path dir_;
  std::shared_ptr<persistence::Store> store_;
};

// The header rewrite of Save and Describe: parameters set in env, the
// description and side effects as given, keys sorted, the steps below the
// separator kept byte for byte.
base::Result<std::string> UpdateHeader(std::string_view text, const std::map<std::string, std::string>& params,
                                       const std::optional<std::string>& description,
                                       const std::optional<bool>& side_effects);

}  // namespace tarvio::flows
