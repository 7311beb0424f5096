#pragma once
// The pure pieces of flow runs started from the interface: the parameters a
// run gets, the app policy its launches answer to and its final screenshot.

#include <map>
#include <optional>
#include <string>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/flows/phone.h"

namespace tarvio::conversations {

inline constexpr int kFlowShotSide = 512;
inline constexpr int kFlowShotQuality = 80;

// The flow's header defaults with the request's values over them; fails
// with "这些参数需要填写后才能运行：%s" naming the empty ones in order.
base::Result<std::map<std::string, std::string>> MergeFlowParams(const std::map<std::string, std::string>& defaults,
                                                                  const std::map<std::string, std::string>& given);

// A serial as a flow run accepts it: "需要选择设备" when blank, else
// "设备序列号不合法" unless it matches ^[-A-Za-z0-9._:]{1,64}$ as received.
base::Status CheckFlowSerial(const std::string& serial);

// The default policy's app lists as they were when the run started. A flow
// never asks for approval and never checks the Android user.
class FlowPolicyGuard : public flows::Guard {
 public:
  explicit FlowPolicyGuard(base::Json policy) : policy_(std::move(policy)) {}
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package) override;
  base::Status Step(const base::ContextPtr&, const std::string&) override { return base::Ok(); }

 private:
  const base::Json policy_;
};

// The final screen as stored: at most 512 px on its longer side (nearest
// neighbour), transparent parts white, JPEG quality 80. Nothing for no
// image or one that does not decode.
std::optional<std::string> JpegFlowShot(const std::string& image);

}  // namespace tarvio::conversations
