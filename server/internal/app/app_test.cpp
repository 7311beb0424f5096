#include "server/internal/app/app.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"

namespace tarvio::app {
namespace {

namespace fs = std::filesystem;

paths::Environment NoEnv() {
  return paths::Environment{.env = base::MapEnv({}), .current_dir = [] { return base::Result<std::string>("/"); }};
}

TEST(AppTest, StateFolderThatCannotBeMadeEndsTheStart) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  for (fs::path state : {dir / "file", dir / "file" / "below"}) {
    auto st = run({"--root-dir=" + dir.string(), "--state-dir=" + state.string()}, NoEnv());
    ASSERT_FALSE(st) << state;
    EXPECT_TRUE(st.error().message().starts_with("创建数据目录失败：mkdir ")) << st.error().message();

    testing::internal::CaptureStderr();
    EXPECT_EQ(Main({"--root-dir=" + dir.string(), "--state-dir=" + state.string()}, NoEnv()), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("后端启动或运行失败：创建数据目录失败："), std::string::npos) << log;
  }
  fs::remove_all(dir);
}

TEST(AppTest, ServerLogsReadyAndReturnsOnStop) {
  auto cfg = config::Parse({}, base::MapEnv({}));
  ASSERT_TRUE(cfg);
  auto resolved = paths::Resolve("/r", "", "", NoEnv());
  ASSERT_TRUE(resolved);
  auto stop = base::Context::WithCancel(base::Context::Background());
  stop->Cancel();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Server(*cfg, *resolved).Run(stop));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("后端已就绪 mode=server state=/r/state"), std::string::npos) << log;
}

TEST(AppTest, ClosersRunInReverseOnce) {
  std::vector<int> order;
  {
    Closers closers;
    for (int i = 1; i <= 3; ++i) closers.Add([&order, i] { order.push_back(i); });
    closers.Close();
    closers.Close();
    closers.Add([&order] { order.push_back(4); });
  }  // the scope's end runs what was added since
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4}));
}

}  // namespace
}  // namespace tarvio::app
