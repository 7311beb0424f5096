// The installer with the real git and npm: git clones a local bare
// repository through its SSH form and a stand-in ssh, npm packs from a
// registry stand-in on loopback.

#include "server/internal/skills/installer.h"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"
#include "server/internal/skills/checks.h"
#include "testing/fixtures/tarballs.h"
#include "testing/fakehttp/server.h"

namespace tarvio::skills {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Parent folders are made on the way and an existing file is truncated, so a test can rewrite a
// file in place. The unnamed stream closes at the end of its statement, so the text is on disk
// before git, npm or the installer reads it.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An empty name leaves the whole name line out rather than writing a blank one, which sends
// ParseDefinition to its fallback, the folder's own name.
std::string SkillText(const std::string& name, const std::string& description = "does things") {
  return "---\n" + (name.empty() ? "" : "name: " + name + "\n") + "description: " + description + "\n---\nBody\n";
}

// Each test gets its own random folder under the system's temporary one, holding the local skills,
// the installed root, staging, HOME and the npm cache, so TearDown removes everything in one call.
// A test fills a work folder, turns it into a bare repository with Repository, and hands the
// address to the installer.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-inst-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "bin");
    // The loop runs through the arguments and leaves the last one in $last. Git passes the remote
    // command there, so the script runs the upload side on this machine and no SSH connection is
    // made.
    Write(dir_ / "bin" / "ssh", "#!/bin/sh\nfor last; do :; done\nexec sh -c \"$last\"\n");
    fs::permissions(dir_ / "bin" / "ssh", fs::perms::owner_all);
    // The bin folder comes first in PATH so that git finds the script above before a real ssh.
    // HOME points into the test folder to keep the user's own git and npm settings out of the
    // result.
    env_ = {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir_.string(),
            "npm_config_cache=" + (dir_ / "npm-cache").string()};
    store_ = Store::NewStore((dir_ / "skills").string(), (dir_ / "installed").string(), "");
    MakeInstaller();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Called again by tests that changed env_ or planted leftovers in the installed root, since both
  // matter when an installer is made. The clock lambda reads now_ at each call, so adding to now_
  // moves time for an installer that already exists.
  void MakeInstaller() {
    installer_ = Installer::NewInstaller(store_, (dir_ / "staging").string(), "", env_, [this] { return now_.load(); });
  }
  void Git(const std::vector<std::string>& args, const fs::path& in) {
    // The identity goes on the command line because the test HOME has no git configuration, and a
    // commit without a name and address fails.
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = RunCommand(std::chrono::seconds(60), in, env_, argv);
    // A fatal assertion leaves only this helper, not the test that called it; the caller runs on
    // with a failure already recorded.
    ASSERT_TRUE(out.ok) << out.output;
  }
  // A bare repository of the work folder's files; its SSH-form address.
  std::string Repository(const std::string& name) {
    // The caller has to write its files into this folder first; init accepts a folder that already
    // has contents, and add -A then takes them all, links included.
    fs::path work = dir_ / (name + "-work");
    // The branch is named outright because git's default depends on its settings, and a test asks
    // for main by name.
    Git({"init", "--quiet", "-b", "main", work.string()}, dir_);
    Git({"add", "-A"}, work);
    Git({"commit", "--quiet", "-m", "skills"}, work);
    Git({"clone", "--quiet", "--bare", work.string(), (dir_ / (name + ".git")).string()}, dir_);
    return "git@localhost:" + (dir_ / (name + ".git")).string();
  }
  // The pointer reaches into the preview's own vector, so it holds only while that preview is
  // alive and its candidates are unchanged. A path that is not listed gives nullptr.
  static const Candidate* Find(const Preview& p, const std::string& path) {
    for (const auto& c : p.candidates) {
      if (c.path == path) return &c;
    }
    return nullptr;
  }
  static std::vector<std::string> Paths(const Preview& p) {
    std::vector<std::string> out;
    for (const auto& c : p.candidates) out.push_back(c.path);
    return out;
  }

  fs::path dir_;
  std::vector<std::string> env_;
  // Atomic because the installer may read the clock from both threads of the two-install test.
  std::atomic<int64_t> now_{1'700'000'000};
  std::shared_ptr<Store> store_;
  // Declared last and so destroyed first, before now_, which the installer's clock lambda reads
  // through this.
  std::shared_ptr<Installer> installer_;
};

// One skill folder is followed from preview to installed copy and then through an update, among
// folders that must not be offered. The same repository serves both rounds, so the second meets
// the name the first one took.
TEST_F(InstallerTest, PreviewsAndInstallsFromGit) {
  fs::path work = dir_ / "repo-work";
  Write(work / "more" / "c" / "SKILL.md", SkillText("c"));
  Write(work / "more" / "c" / "tool.sh", "echo hi\n");
  // Only a top-level .source.json is the installer's own record, yet a nested one in the source
  // must not be copied either, as checked after the install.
  Write(work / "more" / "c" / "nested" / ".source.json", "{}");
  fs::create_symlink("tool.sh", work / "more" / "c" / "alias.sh");
  // Five folders down, one more than kSearchDepth allows, so the search must end before it.
  Write(work / "a" / "b" / "c" / "d" / "e" / "SKILL.md", SkillText("too-deep"));
  Write(work / "node_modules" / "x" / "SKILL.md", SkillText("x"));
  Write(work / ".hidden" / "y" / "SKILL.md", SkillText("y"));
  // A "skills" folder that git checks out as a link out of the source.
  Write(dir_ / "outside" / "stolen" / "SKILL.md", SkillText("stolen"));
  fs::create_directory_symlink(dir_ / "outside", work / "skills");
  std::string address = Repository("repo");

  // The blanks around the address must be trimmed: the source record is compared with the bare
  // address further down.
  auto preview = installer_->PreviewGit("  " + address + " ", "main", "");
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(Paths(*preview), std::vector<std::string>{"more/c"});
  // Forty characters is the length of a full SHA-1 commit id in hex, so the branch name was
  // resolved to a commit.
  EXPECT_EQ(preview->resolved.size(), 40u);
  EXPECT_EQ(preview->ref, "main");
  EXPECT_EQ(preview->expires_at, now_ + 1800);
  const Candidate& c = preview->candidates[0];
  EXPECT_EQ(c.error, "");
  // tool.sh is written without an executable bit, so it is the .sh ending that makes this true.
  EXPECT_TRUE(c.has_scripts);
  EXPECT_EQ(c.warnings, std::vector<std::string>{"有 1 个符号链接，安装时不会带上"});
  EXPECT_FALSE(fs::exists(fs::path(preview->root) / ".git"));

  auto names = installer_->Install(preview->id, {"more/c"}, false);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"c"});
  fs::path installed = dir_ / "installed" / "c";
  EXPECT_TRUE(fs::exists(installed / "tool.sh"));
  EXPECT_FALSE(fs::exists(installed / "alias.sh"));
  EXPECT_FALSE(fs::exists(installed / "nested" / ".source.json"));
  Json source = Json::parse(*base::ReadFile(installed / ".source.json"));
  EXPECT_EQ(source["type"], "git");
  EXPECT_EQ(source["spec"], address);
  EXPECT_EQ(source["path"], "more/c");
  // The preview was made without a subpath, and the record holds null for that rather than an
  // empty string.
  EXPECT_EQ(source["subpath"], nullptr);
  EXPECT_EQ(source["resolved"], preview->resolved);
  EXPECT_FALSE(fs::exists(dir_ / "staging" / preview->id));
  EXPECT_EQ(store_->Get("c")->source, "git");
  // A fresh install has no switch in the store, so it stays off until SetEnabled is called.
  EXPECT_FALSE(store_->Get("c")->enabled);

  // Again: the name is taken; an update replaces it.
  auto again = installer_->PreviewGit(address, "", "more");
  // With the subpath "more" the candidate is still chosen as "more/c" below: paths are counted
  // from the root of the source, not from the subpath.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->candidates[0].exists, "installed");
  EXPECT_EQ(installer_->Install(again->id, {"more/c"}, false).error().message(),
            "已经装过 c；要用这次的内容覆盖它，请选“更新”");
  // Naming one folder twice is refused as a bad choice. The same preview id then works on the next
  // line, so refused installs do not use a preview up.
  EXPECT_EQ(installer_->Install(again->id, {"more/c", "more/c"}, true).error().message(), "要装哪些，请从预览里勾选");
  ASSERT_TRUE(installer_->Install(again->id, {"more/c"}, true));
  EXPECT_TRUE(fs::exists(installed / "SKILL.md"));
  // Any other name here would be a .new- or .old- work folder that the replace failed to clear.
  for (const auto& e : fs::directory_iterator(dir_ / "installed")) EXPECT_EQ(e.path().filename(), "c");

  EXPECT_EQ(installer_->PreviewGit(address, "", "nope").error().message(), "来源里没有子目录 nope");
  EXPECT_TRUE(installer_->PreviewGit("git@localhost:" + (dir_ / "none.git").string(), "", "")
                  .error()
                  .message()
                  .starts_with("拉取 Git 仓库失败："));
  // Installed previews and failed ones alike must have removed their staging folders by now.
  for (const auto& e : fs::directory_iterator(dir_ / "staging")) ADD_FAILURE() << "left behind: " << e.path();
}

// Each folder brings one reason for refusal, and all of them stay listed with their error instead
// of being dropped from the preview.
TEST_F(InstallerTest, JudgesCandidates) {
  fs::path work = dir_ / "judge-work";
  Write(work / "dup1" / "SKILL.md", SkillText("dup"));
  Write(work / "dup2" / "SKILL.md", SkillText("dup"));
  // The folder is called mine but the skill inside is notes: a clash is judged by the name in
  // SKILL.md, not by the folder.
  Write(work / "mine" / "SKILL.md", SkillText("notes"));
  Write(work / "bad" / "SKILL.md", SkillText("bad", ""));
  // These 500 one-byte files just reach the limit; SKILL.md makes it 501. Together they hold 548
  // bytes, which is why the message below says 0 KB.
  for (int i = 0; i < kMaxCandidateFiles; ++i) Write(work / "big" / ("f" + std::to_string(i)), "x");
  Write(work / "big" / "SKILL.md", SkillText("big"));
  Write(dir_ / "skills" / "notes" / "SKILL.md", SkillText("notes"));
  auto preview = installer_->PreviewGit(Repository("judge"), "", "");
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(Paths(*preview), (std::vector<std::string>{"bad", "big", "dup1", "dup2", "mine"}));
  EXPECT_EQ(Find(*preview, "big")->error, "太大：501 个文件、0 KB（上限 500 个、10 MB）");
  // Candidates come in byte order, so dup1 is judged first and keeps the name while dup2 carries
  // the error.
  EXPECT_EQ(Find(*preview, "dup1")->error, "");
  EXPECT_EQ(Find(*preview, "dup2")->error, "和这个来源里另一个 Skill 重名：dup");
  EXPECT_EQ(Find(*preview, "mine")->exists, "local");
  EXPECT_EQ(Find(*preview, "mine")->error, "仓库里已经有自己写的 notes，同名的装不了");
  EXPECT_EQ(Find(*preview, "bad")->name, std::nullopt);
  // Asking for an update changes nothing here: it may replace an installed skill, not one from the
  // local folder.
  EXPECT_EQ(installer_->Install(preview->id, {"mine"}, true).error().message(),
            "mine 装不了：仓库里已经有自己写的 notes，同名的装不了");
  EXPECT_EQ(installer_->Install(preview->id, {}, true).error().message(), "要装哪些，请从预览里勾选");

  // A candidate that no longer reads as a skill when copied fails, and its
  // work folder goes with it.
  Write(fs::path(Find(*preview, "dup1")->directory) / "SKILL.md", SkillText("dup", ""));
  EXPECT_FALSE(installer_->Install(preview->id, {"dup1"}, false));
  EXPECT_FALSE(fs::exists(dir_ / "installed" / "dup"));
  for (const auto& e : fs::directory_iterator(dir_ / "installed")) ADD_FAILURE() << "left behind: " << e.path();

  // A lapsed preview is gone, folder and all.
  now_ += 1801;
  EXPECT_EQ(installer_->Install(preview->id, {"dup1"}, false).error().message(), "这次预览已经过期了，请重新预览");
  EXPECT_FALSE(fs::exists(dir_ / "staging" / preview->id));
  // Taken as a path below staging this id would climb out of the test folder; it was never handed
  // out, so Cancel returns false and the folder must still stand.
  EXPECT_FALSE(installer_->Cancel("../../x"));
  EXPECT_TRUE(fs::exists(dir_));
}

// Two previews of one repository have their own staging folders but the same target name, so both
// threads want to replace the same installed folder.
TEST_F(InstallerTest, TwoInstallsOfOneNameKeepOneWholeSkill) {
  fs::path work = dir_ / "twin-work";
  for (int i = 0; i < 50; ++i) Write(work / "s" / ("f" + std::to_string(i)), std::string(1000, 'a'));
  Write(work / "s" / "SKILL.md", SkillText("twin"));
  std::string address = Repository("twin");
  auto a = installer_->PreviewGit(address, "", ""), b = installer_->PreviewGit(address, "", "");
  ASSERT_TRUE(a && b);
  std::atomic<int> ok{0};
  // Both ask for an update, so whichever comes second replaces the first copy instead of being
  // told that the name is taken.
  std::thread t1([&] { ok += installer_->Install(a->id, {"s"}, true).has_value(); });
  std::thread t2([&] { ok += installer_->Install(b->id, {"s"}, true).has_value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(ok, 2);
  // Fifty files and SKILL.md make 51; .source.json is not counted. A mix of two half-finished
  // copies could show another number.
  EXPECT_EQ(store_->Get("twin")->file_count, 51);
  for (const auto& e : fs::directory_iterator(dir_ / "installed")) EXPECT_EQ(e.path().filename(), "twin");
}

// Work folders are planted as an interrupted replace would leave them. An old copy goes back only
// where the real folder is missing; with the real folder present it is dropped, and half-made new
// copies are always dropped here.
TEST_F(InstallerTest, StartPutsBackAnOldCopyAKilledReplaceLeft) {
  fs::path root = dir_ / "installed";
  Write(root / ".old-gone-0123456789ab" / "SKILL.md", SkillText("gone"));
  Write(root / ".new-gone" / "SKILL.md", SkillText("gone", "half copied"));
  Write(root / "kept" / "SKILL.md", SkillText("kept", "new"));
  Write(root / ".old-kept-ba9876543210" / "SKILL.md", SkillText("kept", "old"));
  Write(root / ".new-other" / "x", "");
  // SetUp already made an installer over an empty root; the recovery is done when one is created,
  // so a second is needed after planting.
  MakeInstaller();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"gone", "kept"}));
  // The descriptions tell the copies apart: this one comes from the .old- folder, where the .new-
  // folder would have given "half copied".
  EXPECT_EQ(store_->Get("gone")->description, "does things");
  EXPECT_EQ(store_->Get("kept")->description, "new");
}

TEST(DiscoverTest, PackageSkillsStayInsideTheSource) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-disc-" + base::HexEncode(*base::RandomBytes(6)));
  Write(dir / "src" / "package.json", R"({"pi": {"skills": ["../beside", 3]}})");
  // The folder outside really exists and holds a skill, so the refusal comes from where the entry
  // points and not from a missing target.
  Write(dir / "beside" / "x" / "SKILL.md", SkillText("x"));
  EXPECT_EQ(Discover((dir / "src").string(), "").error().message(), "package.json 的 pi.skills 不能指向来源目录以外");
  Write(dir / "src" / "package.json", R"({"pi": {"skills": ["/abs"]}})");
  EXPECT_EQ(Discover((dir / "src").string(), "").error().message(), "package.json 的 pi.skills 必须是来源内的相对路径");
  // The entry "missing" names no folder and is passed over without an error, while the search goes
  // on with the rest.
  Write(dir / "src" / "package.json", R"({"pi": {"skills": ["missing", "lib"]}})");
  Write(dir / "src" / "lib" / "one" / "SKILL.md", SkillText("one"));
  Write(dir / "src" / "skills" / "two" / "SKILL.md", SkillText("two"));
  auto found = Discover((dir / "src").string(), "");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::string>{(dir / "src" / "lib" / "one").string(),
                                              (dir / "src" / "skills" / "two").string()}));
  // A SKILL.md at the root makes the whole source one skill, and the two folders below are no
  // longer listed by themselves.
  Write(dir / "src" / "SKILL.md", SkillText(""));
  EXPECT_EQ(*Discover((dir / "src").string(), ""), std::vector<std::string>{(dir / "src").string()});
  EXPECT_EQ(ParseDefinition((dir / "src").string(), false)->name, "src");
  EXPECT_EQ(Discover((dir / "gone").string(), "").error().message(), "来源目录不存在");
  fs::remove_all(dir);
}

// In each round package.json is odd, unusable or a link, and the plain search must still give the
// same two folders, each once.
TEST(DiscoverTest, HostilePackageFilesAreIgnored) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-disc-" + base::HexEncode(*base::RandomBytes(6)));
  fs::path src = dir / "src";
  Write(src / "lib" / "one" / "SKILL.md", SkillText("one"));
  Write(src / "skills" / "two" / "SKILL.md", SkillText("two"));
  std::vector<std::string> both = {(src / "lib" / "one").string(), (src / "skills" / "two").string()};
  // An entry with a final slash names the folder the search finds as well.
  Write(src / "package.json", R"({"pi": {"skills": ["lib/one/", "lib/./one//"]}})");
  // An error turns into an empty list here, so the comparison fails readably instead of value()
  // throwing.
  EXPECT_EQ(Discover(src.string(), "").value_or(std::vector<std::string>{}), both);

  // Nesting this deep can exhaust the stack of a recursive JSON reader; the test expects the file
  // to be ignored and the search to go on.
  const int depth = 300'000;
  Write(src / "package.json", R"({"pi": {"skills": )" + std::string(depth, '[') + std::string(depth, ']') + "}}");
  EXPECT_EQ(Discover(src.string(), "").value_or(std::vector<std::string>{}), both);

  // A linked package.json is not read, wherever it points.
  Write(dir / "elsewhere.json", R"({"pi": {"skills": ["../beside"]}})");
  Write(dir / "beside" / "x" / "SKILL.md", SkillText("x"));
  fs::remove(src / "package.json");
  fs::create_symlink(dir / "elsewhere.json", src / "package.json");
  EXPECT_EQ(Discover(src.string(), "").value_or(std::vector<std::string>{}), both);
  fs::remove_all(dir);
}

// ---- npm ----

std::string Integrity(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha512(), nullptr);
  // A SHA-512 digest has 64 bytes, so the size is 4 * 22 = 88 characters and one more for the NUL
  // that EVP_EncodeBlock adds; the resize then cuts that NUL off.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return "sha512-" + b64;
}

TEST_F(InstallerTest, PreviewsAnNpmPackage) {
  // npm tarballs keep their files below package/, and the candidate path "." further down shows
  // that this folder becomes the source root.
  fixtures::WriteTarball(dir_ / "pkg.tgz", {{"package/package.json", R"({"name":"demo-skill","version":"1.0.0"})"},
                                          {"package/SKILL.md", SkillText("demo-skill")}});
  std::string tarball = *base::ReadFile(dir_ / "pkg.tgz");
  fakehttp::Server registry([&](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
    // Tested first, because a tarball address also differs from "/demo-skill" and would get the
    // 404 below.
    if (req.target.ends_with(".tgz")) return w.Reply(200, tarball, {{"Content-Type", "application/octet-stream"}});
    if (req.target != "/demo-skill") return w.Reply(404, R"({"error":"not found"})");
    // npm picks the version from this document and then checks the tarball against its integrity
    // value, so the hash has to come from the very bytes served.
    Json doc = {{"name", "demo-skill"},
                {"dist-tags", {{"latest", "1.0.0"}}},
                {"versions",
                 {{"1.0.0",
                   {{"name", "demo-skill"},
                    {"version", "1.0.0"},
                    {"dist",
                     {{"tarball", registry.URL() + "/demo-skill/-/demo-skill-1.0.0.tgz"},
                      {"integrity", Integrity(tarball)}}}}}}}};
    w.Reply(200, doc.dump(), {{"Content-Type", "application/json"}});
  });
  env_.push_back("npm_config_registry=" + registry.URL() + "/");
  // The first installer got its own copy of env_ in SetUp and would not see the registry address
  // added here.
  MakeInstaller();
  EXPECT_EQ(installer_->PreviewNPM("file:../x").error().message(),
            "npm 只收注册表上的包名，可以带版本或 tag（不收 git+、file:、http: 和路径）");
  auto preview = installer_->PreviewNPM("demo-skill@>=1.0.0 <2");
  EXPECT_FALSE(preview);  // the space is no spec
  preview = installer_->PreviewNPM("demo-skill@>=1.0.0");
  ASSERT_TRUE(preview) << preview.error().message();
  // The range was resolved to the one version the registry offers, and that exact version is what
  // the preview keeps.
  EXPECT_EQ(preview->resolved, "demo-skill@1.0.0");
  EXPECT_EQ(Paths(*preview), std::vector<std::string>{"."});
  EXPECT_EQ(preview->candidates[0].name, "demo-skill");
  EXPECT_EQ(preview->ToJson()["ref"], nullptr);
  EXPECT_TRUE(installer_->PreviewNPM("missing-skill").error().message().starts_with("下载 npm 包失败："));
  // Only the good preview may have a folder; the refused specs and the failed download must leave
  // none.
  for (const auto& e : fs::directory_iterator(dir_ / "staging")) EXPECT_EQ(e.path().filename(), preview->id);
}

}  // namespace
}  // namespace tarvio::skills
