/*
 * Checks Parse through its public interface, with MapEnv standing in for the process environment
 * so that no test depends on the machine's own variables. The tests go from bare defaults through
 * a typical desktop start and the precedence of flags over environment to a table of failures and
 * the help request. Error texts are compared in full, so rewording a message in Parse or in the
 * flag parser means changing the expectations here.
 */
#include "server/internal/config/config.h"

#include <gtest/gtest.h>

#include "server/internal/base/flags.h"

namespace tarvio::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

TEST(ConfigTest, DefaultsWithoutArgumentsOrEnvironment) {
  auto cfg = Parse({}, base::MapEnv({}));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Mode, Mode::kServer);
  EXPECT_EQ(cfg->Host, "127.0.0.1");
  EXPECT_EQ(cfg->Port, 8091);
  EXPECT_EQ(cfg->ListenerFD, -1);
  EXPECT_EQ(cfg->LockFD, -1);
  EXPECT_EQ(cfg->ParentPID, 0);
  EXPECT_EQ(cfg->RootDir, "");
  EXPECT_EQ(cfg->StateDir, "");
  EXPECT_EQ(cfg->StaticDir, "");
  EXPECT_EQ(cfg->ShutdownTimeout, 5s);
  EXPECT_EQ(cfg->AgentIdleLimit, 30min);
}

TEST(ConfigTest, DesktopCommandLine) {
  // SELVANE_MODE is present but empty, which must count as unset. Port and parent process come
  // from the environment alone, as no flag names them.
  Env env{{"SELVANE_WEB_PORT", "52111"}, {"TARVIO_PARENT_PID", "4242"}, {"SELVANE_MODE", ""}};
  auto cfg = Parse({"--mode=embedded", "--root-dir=/opt/tarvio/runtime", "--state-dir=/home/u/.tarvio",
                    "--listener-fd=-1", "--lock-fd=-1"},
                   base::MapEnv(env));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Mode, Mode::kEmbedded);
  EXPECT_EQ(cfg->Port, 52111);
  EXPECT_EQ(cfg->RootDir, "/opt/tarvio/runtime");
  EXPECT_EQ(cfg->StateDir, "/home/u/.tarvio");
  // The explicit -1 must survive as a value: the text after "=" is not taken for another flag.
  EXPECT_EQ(cfg->ListenerFD, -1);
  EXPECT_EQ(cfg->LockFD, -1);
  EXPECT_EQ(cfg->ParentPID, 4242);
}

TEST(ConfigTest, EnvironmentDefaultsAndFlagOverrides) {
  Env env{{"SELVANE_MODE", "embedded"}, {"SELVANE_WEB_HOST", "::1"}, {"SELVANE_ROOT", "/r"},
          {"SELVANE_STATE_DIR", "/s"}, {"TARVIO_WEB_STATIC_DIR", "/w"}, {"TARVIO_LOCK_FD", "7"},
          {"TARVIO_LISTENER_FD", "3"}};
  // With no arguments at all, each value checked below can only have come from the environment.
  auto cfg = Parse({}, base::MapEnv(env));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Mode, Mode::kEmbedded);
  EXPECT_EQ(cfg->Host, "::1");
  EXPECT_EQ(cfg->LockFD, 7);
  EXPECT_EQ(cfg->ListenerFD, 3);
  EXPECT_EQ(cfg->RootDir, "/r");
  EXPECT_EQ(cfg->StateDir, "/s");
  EXPECT_EQ(cfg->StaticDir, "/w");

  // The same environment again, now overridden. The arguments mix "-name value" with
  // "-name=value", and the embedded mode from the environment must lose to the flag.
  cfg = Parse({"-mode", "server", "-port=0", "-shutdown-timeout=1m30s", "-root-dir="}, base::MapEnv(env));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Mode, Mode::kServer);
  // Zero is kept as given, not replaced by the default 8091.
  EXPECT_EQ(cfg->Port, 0);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(cfg->ShutdownTimeout, 90s);
  EXPECT_EQ(cfg->RootDir, "");  // an empty flag value still overrides
}

// Rows with two problems pin the order of the checks: "--mode=bad extra" must report the extra
// argument, because leftovers are checked before the mode. Boundary rows come in pairs, such as
// 65535 accepted and 65536 refused.
TEST(ConfigTest, FirstProblemIsTheError) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::string want;  // empty: accepted
  } cases[] = {
      {{{"SELVANE_WEB_PORT", "abc"}}, {"--port=8080"}, "环境变量 SELVANE_WEB_PORT 不是整数：\"abc\""},
      {{{"SELVANE_WEB_PORT", " 80"}}, {}, "环境变量 SELVANE_WEB_PORT 不是整数：\" 80\""},
      {{{"TARVIO_PARENT_PID", "1.5"}, {"TARVIO_LOCK_FD", "x"}}, {}, "环境变量 TARVIO_PARENT_PID 不是整数：\"1.5\""},
      {{{"TARVIO_LOCK_FD", "x"}, {"TARVIO_LISTENER_FD", "y"}}, {}, "环境变量 TARVIO_LOCK_FD 不是整数：\"x\""},
      {{{"TARVIO_LISTENER_FD", "0x3"}}, {}, "环境变量 TARVIO_LISTENER_FD 不是整数：\"0x3\""},
      // The environment is read before the flags, so it wins over a bad flag.
      {{{"SELVANE_WEB_PORT", "abc"}}, {"--nope"}, "环境变量 SELVANE_WEB_PORT 不是整数：\"abc\""},
      {{}, {"--nope"}, "flag provided but not defined: -nope"},
      {{}, {"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{}, {"--port"}, "flag needs an argument: -port"},
      {{}, {"extra"}, "不支持的位置参数：[extra]"},
      {{}, {"--port=80", "a", "--b"}, "不支持的位置参数：[a --b]"},
      {{}, {"--", "x"}, "不支持的位置参数：[x]"},
      {{}, {"--mode=Server"}, "未知运行模式 \"Server\"；可选 server 或 embedded"},
      {{{"SELVANE_MODE", "desktop"}}, {}, "未知运行模式 \"desktop\"；可选 server 或 embedded"},
      {{}, {"--mode=bad", "extra"}, "不支持的位置参数：[extra]"},
      {{}, {"--port=0"}, ""},
      {{}, {"--port=65535"}, ""},
      {{}, {"--port=65536"}, "监听端口超出范围：65536"},
      {{}, {"--port=-1"}, "监听端口超出范围：-1"},
      {{{"SELVANE_WEB_PORT", "70000"}}, {}, "监听端口超出范围：70000"},
      {{}, {"--port=65536", "--shutdown-timeout=0s"}, "监听端口超出范围：65536"},
      {{}, {"--shutdown-timeout=0s"}, "shutdown-timeout 必须大于零"},
      {{}, {"--shutdown-timeout=-1s"}, "shutdown-timeout 必须大于零"},
      {{}, {"--agent-idle-limit=0s"}, "agent-idle-limit 必须大于零"},
      {{}, {"--agent-idle-limit=8760h"}, ""},
      {{}, {"--agent-idle-limit=8761h"}, "agent-idle-limit 不能超过 8760h"},
      {{}, {"--agent-idle-limit=2100000h"}, "agent-idle-limit 不能超过 8760h"},
      {{}, {"--shutdown-timeout=5"}, "invalid value \"5\" for flag -shutdown-timeout: parse error"},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.args, base::MapEnv(c.env));
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      // Fatal, unlike the other checks in the loop, because the next line reads error(), which
      // needs a failed result. A wrongly accepted row therefore ends the whole table.
      ASSERT_FALSE(cfg) << c.want;
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

TEST(ConfigTest, HelpIsTheFlagParsersError) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto cfg = Parse({arg}, base::MapEnv({}));
    // Both captures end before ASSERT_FALSE, which may leave the test early and would otherwise
    // leave the streams redirected. Empty output shows that parsing prints no usage text itself.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(cfg);
    // Checked by identity as well as by text, so a caller can tell a help request from a bad
    // command line.
    EXPECT_TRUE(cfg.error().Is(base::kErrHelp)) << arg;
    EXPECT_EQ(cfg.error().message(), "flag: help requested");
  }
}

}  // namespace
}  // namespace tarvio::config
