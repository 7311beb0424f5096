#include "server/internal/app/policy.h"

#include <filesystem>

#include "server/internal/base/files.h"

namespace tarvio::app {

namespace fs = std::filesystem;

base::Result<conversations::AppPolicy> LoadStartupPolicy(const std::string& path) {
  auto fail = [](const base::Error& cause) { return base::FailWrap(cause, "读取应用策略：" + cause.message()); };
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return conversations::DefaultPolicy();
    return fail(text.error());
  }
  auto decoded = base::ParseJson(*text);
  if (!decoded) return fail(decoded.error());
  if (!decoded->is_object() && !decoded->is_null()) {
    return fail(base::Error(base::ErrorKind::kInvalidInput,
                            std::string("policy file must hold a JSON object, not ") + decoded->type_name()));
  }
  return conversations::NormalizePolicy(*decoded);
}

base::Result<conversations::AppPolicy> PolicyWriter::Replace(const base::Json& policy) {
  auto normalized = conversations::NormalizePolicy(policy);
  if (!normalized) return normalized;
  // Lists taken from the built-in default come out unsorted; a second pass
  // sorts them as the manager's own normalisation will, so the file, the
  // answer and the installed policy are the same.
  normalized = conversations::NormalizePolicy(*normalized);
  if (!normalized) return normalized;
  std::string text = base::DumpJsonIndented(*normalized) + "\n";
  std::lock_guard lock(mu_);
  fs::path target(path_);
  if (auto st = base::MakeDirs(target.parent_path(), 0700); !st) return base::Fail(st.error());
  if (auto st = base::WriteFileAtomic(target, text, {.temp_pattern = ".tarvio-write-*", .mode = 0600}); !st) {
    return base::Fail(st.error());
  }
  if (auto installed = install_(*normalized); !installed) return installed;
  return normalized;
}

}  // namespace tarvio::app
