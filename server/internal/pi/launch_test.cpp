/*
 * Pins down the exact command line and environment that a Launch produces. Each test starts from
 * the same minimal settings, changes a few fields and compares the complete result, so an extra,
 * missing or misplaced entry fails. The proxy step is replaced by a lambda, which keeps the
 * machine's own environment and proxy settings out of the outcome.
 */
#include "server/internal/pi/launch.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvio::pi {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The extension path names a file that is not expected to exist, so the base command line has no
// --extension. Thinking, system prompt, skills and token stay empty.
Launch MinimalLaunch(const fs::path& dir) {
  Launch l;
  l.Runtime.Node = "/rt/node";
  l.Runtime.CLI = "/rt/cli.js";
  l.Runtime.AgentDir = "/state/pi-agent";
  l.Runtime.SessionsDir = "/state/pi-sessions";
  l.Runtime.WorkDir = "/state/pi-work";
  l.Runtime.ScreenshotExtension = (dir / "missing.mjs").string();
  l.SessionID = "conv-0123456789ab";
  l.Provider = "openai";
  l.Model = "gpt-x";
  return l;
}

TEST(ArgvTest, MinimalCommandLine) {
  Launch l = MinimalLaunch(fs::temp_directory_path());
  const std::vector<std::string> minimal = {
      "/rt/node", "/rt/cli.js", "--mode", "rpc", "--provider", "openai", "--model", "gpt-x", "--exclude-tools",
      "list_mcp_resources,list_mcp_resource_templates,read_mcp_resource", "--no-context-files", "--no-skills",
      "--no-prompt-templates", "--no-themes", "--session-dir", "/state/pi-sessions", "--session-id",
      "conv-0123456789ab"};
  EXPECT_THAT(l.Argv(), ElementsAreArray(minimal));

  // A folder in the extension's place adds nothing.
  l.Runtime.ScreenshotExtension = fs::temp_directory_path().string();
  // The path exists this time, so it is the folder check and not the missing file that keeps the
  // option out.
  EXPECT_THAT(l.Argv(), ElementsAreArray(minimal));

  l.Runtime.Offline = true;
  auto offline = minimal;
  offline.push_back("--offline");
  EXPECT_THAT(l.Argv(), ElementsAreArray(offline));

  // Empty provider and model are passed as they are.
  Launch empty = MinimalLaunch(fs::temp_directory_path());
  empty.Provider.clear();
  empty.Model.clear();
  // Elements 0 to 3 are the program, the script, --mode and rpc, so the provider and model pairs
  // are elements 4 to 7.
  auto argv = empty.Argv();
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 4, argv.begin() + 8), ElementsAre("--provider", "", "--model", ""));
}

TEST(ArgvTest, EveryOptionInItsPlace) {
  fs::path ext = fs::temp_directory_path() / "pi-launch-test-screenshot-window.mjs";
  // The file must really exist, as Argv looks at the disk before it adds --extension.
  std::ofstream(ext) << "export default {}\n";
  Launch l = MinimalLaunch(fs::temp_directory_path());
  l.Runtime.ScreenshotExtension = ext.string();
  l.Runtime.Offline = true;
  l.Thinking = "high";
  l.SystemPrompt = "line one\nline two";
  // Deliberately not in alphabetical order: the skills must come out as listed, not sorted.
  l.Skills = {"/skills/b", "/skills/a"};
  EXPECT_THAT(l.Argv(),
              ElementsAre("/rt/node", "/rt/cli.js", "--mode", "rpc", "--provider", "openai", "--model", "gpt-x",
                          "--thinking", "high", "--extension", ext.string(), "--exclude-tools",
                          "list_mcp_resources,list_mcp_resource_templates,read_mcp_resource", "--system-prompt",
                          "line one\nline two", "--skill", "/skills/b", "--skill", "/skills/a", "--no-context-files",
                          "--no-skills", "--no-prompt-templates", "--no-themes", "--session-dir", "/state/pi-sessions",
                          "--session-id", "conv-0123456789ab", "--offline"));
  fs::remove(ext);

  // The fields set above are still in place, yet none of them shows up: the override is not merged
  // with them.
  l.ArgvOverride = std::vector<std::string>{"/rt/node", "/rt/cli.js", "--mode", "rpc", "--no-session"};
  EXPECT_THAT(l.Argv(), ElementsAre("/rt/node", "/rt/cli.js", "--mode", "rpc", "--no-session"));
  l.ArgvOverride = std::vector<std::string>{};
  EXPECT_TRUE(l.Argv().empty());
}

TEST(EnvironmentTest, OnlyTheListedVariablesThenProxyAgentAndToken) {
  Launch l = MinimalLaunch(fs::temp_directory_path());
  l.Token = "tok-1";
  // Mixes names that pass in other letter cases (Path, lc_all), names that must not pass, an entry
  // without "=" and HOME twice.
  const std::vector<std::string> server = {
      "SECRET_KEY=hunter2",     "Path=/usr/bin:/bin",       "HOME=/home/u",
      "LANG=zh_CN.UTF-8",       "lc_all=C",                 "TMPDIR=/tmp/x",
      "SSL_CERT_FILE=/c.pem",   "SSL_CERT_DIR=/certs",      "NODE_EXTRA_CA_CERTS=/ca.pem",
      "HTTP_PROXY=http://old",  "NODE_OPTIONS=--inspect",   "PHONE_TOKEN=from-server",
      "PI_CODING_AGENT_DIR=/x", "NOEQUALS",                 "HOME=/home/later",
  };
  std::vector<std::string> seen_by_resolver;
  // Records its input before adding to it, so the filter's output can be checked apart from the
  // final table.
  ProxyEnvApplier resolver = [&](std::vector<std::string> entries) {
    seen_by_resolver = entries;
    entries.push_back("HTTPS_PROXY=http://127.0.0.1:3128");
    entries.push_back("NO_PROXY=127.0.0.1,localhost,::1");
    return entries;
  };
  // The later HOME wins. The old HTTP_PROXY is gone because the filter drops it before the
  // resolver runs, and the server's PHONE_TOKEN gives way to the Launch's own. Sorting goes by
  // byte value, so capitals come before small letters: "PI_" precedes "Path", and lc_all is last.
  EXPECT_THAT(l.Environment(server, resolver),
              ElementsAre("HOME=/home/later", "HTTPS_PROXY=http://127.0.0.1:3128", "LANG=zh_CN.UTF-8",
                          "NODE_EXTRA_CA_CERTS=/ca.pem", "NO_PROXY=127.0.0.1,localhost,::1", "PHONE_TOKEN=tok-1",
                          "PI_CODING_AGENT_DIR=/state/pi-agent", "Path=/usr/bin:/bin", "SSL_CERT_DIR=/certs",
                          "SSL_CERT_FILE=/c.pem", "TMPDIR=/tmp/x", "lc_all=C"));
  // The resolver sees the kept entries in their order, names as written.
  EXPECT_THAT(seen_by_resolver,
              ElementsAre("Path=/usr/bin:/bin", "HOME=/home/u", "LANG=zh_CN.UTF-8", "lc_all=C", "TMPDIR=/tmp/x",
                          "SSL_CERT_FILE=/c.pem", "SSL_CERT_DIR=/certs", "NODE_EXTRA_CA_CERTS=/ca.pem",
                          "HOME=/home/later"));

  // An empty token is still set; ExtraEnv comes last and may replace it.
  l.Token.clear();
  EXPECT_THAT(l.Environment({"PATH=/bin"}, resolver),
              ElementsAre("HTTPS_PROXY=http://127.0.0.1:3128", "NO_PROXY=127.0.0.1,localhost,::1", "PATH=/bin",
                          "PHONE_TOKEN=", "PI_CODING_AGENT_DIR=/state/pi-agent"));
  // PHONE_TOKEN and PATH are already set by earlier steps, so they show that ExtraEnv replaces;
  // ADB and PHONE_SERIAL show that it adds.
  l.ExtraEnv = {{"PHONE_TOKEN", "extra"}, {"ADB", "/rt/adb"}, {"PHONE_SERIAL", "emulator-5554"}, {"PATH", "/extra"}};
  EXPECT_THAT(l.Environment({"PATH=/bin"}, resolver),
              ElementsAre("ADB=/rt/adb", "HTTPS_PROXY=http://127.0.0.1:3128", "NO_PROXY=127.0.0.1,localhost,::1",
                          "PATH=/extra", "PHONE_SERIAL=emulator-5554", "PHONE_TOKEN=extra",
                          "PI_CODING_AGENT_DIR=/state/pi-agent"));
}

}  // namespace
}  // namespace tarvio::pi
