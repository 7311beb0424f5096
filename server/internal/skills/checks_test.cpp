// Source checks, the command runner and hostile tarballs.

#include "server/internal/skills/checks.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"
#include "testing/fixtures/tarballs.h"

namespace tarvio::skills {
namespace {

namespace fs = std::filesystem;
using fixtures::TarEntry;
using fixtures::WriteTarball;

TEST(GitURLTest, AcceptsTheSafeFormsOnly) {
  struct Case {
    std::string source, want, error;
  } cases[] = {
      {"owner/repo", "https://github.com/owner/repo", ""},
      {"git@example.com:team/skills.git", "git@example.com:team/skills.git", ""},
      {"ssh://git@example.com/team/skills.git", "ssh://git@example.com/team/skills.git", ""},
      {"https://example.com/team/skills.git", "https://example.com/team/skills.git", ""},
      {"http://example.com/x.git", "", "Git 地址只收 https://…、ssh://…、git@主机:路径，或 GitHub 的 owner/repo"},
      {"git://example.com/x.git", "", "Git 地址只收 https://…、ssh://…、git@主机:路径，或 GitHub 的 owner/repo"},
      {"/srv/repo", "", "Git 地址只收 https://…、ssh://…、git@主机:路径，或 GitHub 的 owner/repo"},
      {"https://user:token@example.com/x.git", "", "HTTPS Git 地址不能内嵌用户名或访问令牌"},
      {"https://example.com", "", "Git 地址格式无效"},
      {"-uhttps://x/y", "", "Git 地址不能为空、不能以 - 开头、不能含空白"},
      {"owner/repo x", "", "Git 地址不能为空、不能以 - 开头、不能含空白"},
      {"", "", "Git 地址不能为空、不能以 - 开头、不能含空白"},
      // ssh would read these hosts and users as options.
      {"git@-oProxyCommand:x", "", "Git 地址格式无效"},
      {"ssh://-oProxyCommand@example.com/x", "", "Git 地址格式无效"},
      {"ssh://git@-oProxyCommand/x", "", "Git 地址格式无效"},
  };
  for (const Case& c : cases) {
    auto got = GitURL(c.source);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.source << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.source;
      EXPECT_EQ(got.error().message(), c.error) << c.source;
    }
  }
}

TEST(CleanTest, RefsAndSubpaths) {
  for (const char* ok : {"main", "release-1.2", "feature/x"}) EXPECT_EQ(*CleanRef(ok), ok);
  EXPECT_EQ(*CleanRef("   "), "");
  for (const char* bad : {"-x", ".hidden", "a..b"}) {
    EXPECT_EQ(CleanRef(bad).error().message(), "分支或标签名里有不允许的字符") << bad;
  }
  EXPECT_EQ(*CleanSubpath("."), "");
  EXPECT_EQ(*CleanSubpath("./"), "");
  EXPECT_EQ(*CleanSubpath("skills/a/"), "skills/a");
  for (const char* bad : {"/etc", "~/x", "a\\b", "a/../../b", ".."}) {
    EXPECT_EQ(CleanSubpath(bad).error().message(), "子目录要是仓库里的相对路径，不能含 ..") << bad;
  }
  EXPECT_TRUE(RE2::FullMatch("@scope/pkg@^1.2.0 || >=2", NpmSpecPattern()) == false);
  EXPECT_TRUE(RE2::FullMatch("@scope/pkg@>=1.2.0<2", NpmSpecPattern()));
  for (const char* bad : {"git+https://x/y", "file:../x", "http://x", "./pkg", "a/b"}) {
    EXPECT_FALSE(RE2::FullMatch(bad, NpmSpecPattern())) << bad;
  }
  EXPECT_TRUE(Within("/a/b", "/a/b"));
  EXPECT_TRUE(Within("/a/b", "/a/b/c"));
  EXPECT_FALSE(Within("/a/b", "/a/bc"));
  EXPECT_FALSE(Within("/a/b", "/a/b/../c"));
}

TEST(CommandTest, OutputIsBoundedAndErrorsShort) {
  auto big = RunCommand(std::chrono::seconds(60), "/", {"PATH=/usr/bin:/bin"},
                        {"sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' x; head -c 3145728 /dev/zero >&2; exit 3"});
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.output.size(), 2u << 20);  // 1 MiB of each stream
  auto ok = RunCommand(std::chrono::seconds(60), "/", {"PATH=/usr/bin:/bin"}, {"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.output, "out\n");
  // The shell gets a "<" as one argument: no shell is involved.
  auto literal = RunCommand(std::chrono::seconds(60), "/", {"PATH=/usr/bin:/bin"}, {"echo", "a<b", "|", "^c"});
  EXPECT_EQ(literal.output, "a<b | ^c\n");

  std::string words;
  for (int i = 1; i <= 100; ++i) words += "w" + std::to_string(i) + (i % 7 ? " " : "\n\t");
  std::string want;
  for (int i = 61; i <= 100; ++i) want += (i > 61 ? " w" : "w") + std::to_string(i);
  EXPECT_EQ(SafeCommandError(words), want);
  EXPECT_EQ(SafeCommandError("  \n "), "外部命令未成功");
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "错";  // 600 bytes in one word
  std::string cut = SafeCommandError(chinese);
  EXPECT_EQ(cut.size(), 399u);  // cut before the character that would split
}

// One ustar member written byte by byte, for headers libarchive's writer
// would not make: a hard link (type '1') that carries data.
std::string UstarMember(const std::string& name, char type, const std::string& link, const std::string& data) {
  std::string header(512, '\0');
  auto put = [&](size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", data.size()));
  put(136, "00000000000");
  header[156] = type;
  put(157, link);
  put(257, "ustar");
  put(263, "00");
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  put(148, fmt::format("{:06o}", sum));
  header[154] = '\0';
  return header + data + std::string((512 - data.size() % 512) % 512, '\0');
}

class TarballTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-tar-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  base::Status Extract(const std::vector<TarEntry>& entries) {
    fs::remove_all(dir_ / "out");
    WriteTarball(dir_ / "p.tgz", entries);
    return ExtractTarball(dir_ / "p.tgz", dir_ / "out");
  }
  fs::path dir_;
};

TEST_F(TarballTest, ExtractsRegularFilesOneLevelUp) {
  ASSERT_TRUE(Extract({{"package/", "", AE_IFDIR, 0755},
                       {"package/SKILL.md", "abc"},
                       {"package/bin/run.sh", "echo", AE_IFREG, 0755},
                       {"package\\win.txt", "w"}}));
  EXPECT_EQ(*base::ReadFile(dir_ / "out" / "SKILL.md"), "abc");
  EXPECT_TRUE(fs::exists(dir_ / "out" / "win.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out" / "bin" / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "out" / "SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TarballTest, RefusesHostileArchives) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {{{"package/link", "", AE_IFLNK, 0777, "/etc/passwd"}}, "包里有符号链接或特殊文件，不收：package/link"},
      {{{"package/a", "x"}, {"package/b", "", AE_IFREG, 0644, "package/a"}}, "包里有符号链接或特殊文件，不收：package/b"},
      {{{"package/../x", "x"}}, "包里有不安全的路径，不收：package/../x"},
      {{{"package/./x", "x"}}, "包里有不安全的路径，不收：package/./x"},
      {{{"/etc/x", "x"}}, "包里有不安全的路径，不收：/etc/x"},
      {{{"a//b", "x"}}, "包里有不安全的路径，不收：a//b"},
  };
  for (const Case& c : cases) {
    auto st = Extract(c.entries);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  // A hard link with data of its own reads as a regular file of that size.
  std::ofstream(dir_ / "raw.tar", std::ios::binary)
      << UstarMember("package/a", '0', "", "x") + UstarMember("package/b", '1', "package/a", "abc") +
             std::string(1024, '\0');
  auto linked = ExtractTarball(dir_ / "raw.tar", dir_ / "raw");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "包里有符号链接或特殊文件，不收：package/b");
  EXPECT_FALSE(fs::exists(dir_ / "raw" / "b"));
}

TEST_F(TarballTest, CountsHeadersAndDeclaredBytes) {
  std::vector<TarEntry> many;
  for (int i = 0; i < kMaxTarHeaders; ++i) many.push_back({"package/f" + std::to_string(i)});
  EXPECT_TRUE(Extract(many));
  many.push_back({"package/last"});
  EXPECT_EQ(Extract(many).error().message(), "包里的文件太多（超过 20000 个）");

  std::string half(kMaxUnpackedBytes / 2, 'x');
  EXPECT_TRUE(Extract({{"a", half}, {"b", half}}));
  EXPECT_EQ(Extract({{"a", half}, {"b", half + "y"}}).error().message(), "包解开后超过 50 MB");
}

}  // namespace
}  // namespace tarvio::skills
