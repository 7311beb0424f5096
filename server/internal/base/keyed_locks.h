#pragma once
// A table of locks, one per key (a phone's serial, say), each made on first
// use and kept as long as the table lives.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvio::base {

class KeyedLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace tarvio::base
