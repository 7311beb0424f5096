#pragma once
// The app policy file: read once at start-up, replaced by "PUT /api/policy".

#include <functional>
#include <mutex>
#include <string>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/conversations/policy.h"

namespace tarvio::app {

// The start-up policy: the built-in default unless the file says otherwise.
// A missing file is no error; nothing is written back.
base::Result<conversations::AppPolicy> LoadStartupPolicy(const std::string& path);

// Replaces the policy file and then the manager's policy. Both happen under
// one lock, so concurrent writers cannot leave the file and the manager with
// different policies.
class PolicyWriter {
 public:
  using Install = std::function<base::Result<conversations::AppPolicy>(const conversations::AppPolicy&)>;

  PolicyWriter(std::string path, Install install) : path_(std::move(path)), install_(std::move(install)) {}

  // Normalises `policy` (a JSON object, or null for the default) with every
  // list sorted, writes it and installs it; returns what was installed.
  // Nothing changes when normalising or writing fails.
  base::Result<conversations::AppPolicy> Replace(const base::Json& policy);

 private:
  std::string path_;
  Install install_;
  std::mutex mu_;
};

}  // namespace tarvio::app
