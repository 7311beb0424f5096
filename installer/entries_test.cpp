/*
 * Checks the registry entries against a real file hive below a test home: what registering writes,
 * what removal takes away, and what stays because another program owns it. Each test works through
 * a Registry on the fixture's hive and reads the keys back by their full names, so a changed key
 * layout shows up here. The expected paths use forward slashes and the native path style.
 */
#include "installer/entries.h"

#include <gtest/gtest.h>

#include "testing/homefixture/test_home.h"

namespace tarvio::installer {
namespace {
using homefixture::TestHome;

// Opens a hive and fills a manifest for each test. TestHome::SetUp has to run first, because the
// hive's path is looked up from the process environment right after it. The manifest has no
// Publisher, which the uninstall entry test relies on, and one type with two extensions.
class EntriesTest : public TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    hive_ = openFileHive(*userHivePath(base::ProcessEnv()));
    manifest_.ID = "com.tarvio.desktop";
    manifest_.Name = "Tarvio";
    manifest_.Version = "0.1.5";
    manifest_.Exe = "bin/Tarvio";
    manifest_.FileTypes = {{"Tarvio.Flow", "Tarvio flow", {"tflow", "tflx"}}};
    manifest_.URLSchemes = {"tarvio"};
  }
  std::string Class(const std::string& key) { return reg().readString("Software\\Classes\\" + key, ""); }
  // Each call makes a new Registry over the same hive, so Class sees what a test wrote through its
  // own r.
  Registry reg() { return Registry(*hive_); }
  std::unique_ptr<Hive> hive_;
  Manifest manifest_;
};

// The old Publisher and Path folder are planted first to show the two rules for empty input: an
// empty path_dir deletes its value, an empty publisher leaves it.
TEST_F(EntriesTest, TheUninstallEntryHoldsItsValues) {
  auto r = reg();
  ASSERT_TRUE(r.writeText(manifest_.UninstallKey(), "Publisher", "Old"));
  ASSERT_TRUE(r.writeText(manifest_.UninstallKey(), kPathAddedDir, "/old"));
  ASSERT_TRUE(registerUninstall(r, "/opt/tarvio", "", manifest_));
  auto key = manifest_.UninstallKey();
  EXPECT_EQ(key, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tarvio.desktop");
  EXPECT_EQ(r.readString(key, "DisplayName"), "Tarvio");
  EXPECT_EQ(r.readString(key, "DisplayVersion"), "0.1.5");
  EXPECT_EQ(r.readString(key, "DisplayIcon"), "/opt/tarvio/bin/Tarvio");
  EXPECT_EQ(r.readString(key, "InstallLocation"), "/opt/tarvio");
  EXPECT_EQ(r.readString(key, "UninstallString"), "\"/opt/tarvio/" + kUninstallerName + "\"");
  EXPECT_EQ(r.readString(key, "QuietUninstallString"), "\"/opt/tarvio/" + kUninstallerName + "\" /S");
  EXPECT_EQ(r.readString(key, "Publisher"), "Old");  // no publisher in the manifest: left alone
  EXPECT_FALSE(r.readValue(key, kPathAddedDir));
  // A DWORD of 1 is stored as four bytes, lowest first. The length is given because the text would
  // otherwise end at the first zero byte.
  EXPECT_EQ(r.readValue(key, "NoRepair")->data, std::string("\x01\0\0\0", 4));
  ASSERT_TRUE(registerUninstall(r, "/opt/tarvio", "/opt/tarvio", manifest_));
  EXPECT_EQ(r.readString(key, kPathAddedDir), "/opt/tarvio");
}

// Follows one file type and one scheme through their whole life, class keys and records alike.
TEST_F(EntriesTest, DeclarationsAreWrittenAndRemoved) {
  auto r = reg();
  ASSERT_TRUE(registerDeclarations(r, "/opt/tarvio", manifest_));
  EXPECT_EQ(Class("Tarvio.Flow"), "Tarvio flow");
  EXPECT_EQ(Class("Tarvio.Flow\\DefaultIcon"), "\"/opt/tarvio/bin/Tarvio\",0");
  EXPECT_EQ(Class("Tarvio.Flow\\shell\\open\\command"), "\"/opt/tarvio/bin/Tarvio\" \"%1\"");
  // The extension just lists the ProgID as a value name; the next check shows that its default
  // value was not set.
  EXPECT_TRUE(r.readValue("Software\\Classes\\.tflow\\OpenWithProgids", "Tarvio.Flow"));
  EXPECT_FALSE(r.readValue("Software\\Classes\\.tflow", ""));  // no default class taken
  EXPECT_EQ(Class("tarvio"), "URL:Tarvio");
  EXPECT_TRUE(r.readValue("Software\\Classes\\tarvio", "URL Protocol"));
  EXPECT_EQ(Class("tarvio\\shell\\open\\command"), "\"/opt/tarvio/bin/Tarvio\" -- \"%1\"");
  EXPECT_EQ(r.readString(manifest_.UninstallKey() + "\\URLSchemes", "tarvio"),
            "\"/opt/tarvio/bin/Tarvio\" -- \"%1\"");

  ASSERT_TRUE(removeDeclarations(r, manifest_));
  EXPECT_FALSE(*r.keyExists("Software\\Classes\\Tarvio.Flow"));
  // Nothing else was under .tflow, so the extension's own key goes along with the ProgID entry.
  EXPECT_FALSE(*r.keyExists("Software\\Classes\\.tflow"));
  EXPECT_FALSE(*r.keyExists("Software\\Classes\\tarvio"));
  EXPECT_FALSE(*r.keyExists(manifest_.UninstallKey() + "\\FileTypes"));
  EXPECT_FALSE(*r.keyExists(manifest_.UninstallKey() + "\\URLSchemes"));
}

// Covers both ways a class can belong to someone else: the file type is taken before registering
// and is skipped, while the scheme is declared by us and then rewritten, so the recorded command
// no longer matches.
TEST_F(EntriesTest, ForeignAndTakenOverDeclarationsStay) {
  auto r = reg();
  // Another program's class exists before the install.
  ASSERT_TRUE(r.writeText("Software\\Classes\\Tarvio.Flow\\shell\\open\\command", "", "\"/other\" \"%1\""));
  ASSERT_TRUE(registerDeclarations(r, "/opt/tarvio", manifest_));
  // The planted key has an open command but no name, so empty text here proves that declaring
  // wrote nothing into it.
  EXPECT_EQ(Class("Tarvio.Flow"), "");
  EXPECT_FALSE(*r.keyExists(manifest_.UninstallKey() + "\\FileTypes"));
  EXPECT_FALSE(r.readValue("Software\\Classes\\.tflow\\OpenWithProgids", "Tarvio.Flow"));
  // Another program rewrites the scheme after the install.
  ASSERT_TRUE(r.writeText("Software\\Classes\\tarvio\\shell\\open\\command", "", "\"/other\" \"%1\""));
  ASSERT_TRUE(removeDeclarations(r, manifest_));
  EXPECT_EQ(Class("tarvio\\shell\\open\\command"), "\"/other\" \"%1\"");
  EXPECT_EQ(Class("Tarvio.Flow\\shell\\open\\command"), "\"/other\" \"%1\"");
  // The scheme's record is gone although its class stayed: removal drops records without regard to
  // ownership.
  EXPECT_FALSE(*r.keyExists(manifest_.UninstallKey() + "\\URLSchemes"));
}

// The second registration finds commands for /opt/tarvio and must replace them instead of taking
// them for foreign. That works because the first registration's records are used to remove its
// classes before the new commands are compared.
TEST_F(EntriesTest, AReinstallElsewhereMovesTheDeclarations) {
  auto r = reg();
  ASSERT_TRUE(registerDeclarations(r, "/opt/tarvio", manifest_));
  ASSERT_TRUE(registerDeclarations(r, "/home/u/Tarvio", manifest_));
  EXPECT_EQ(Class("Tarvio.Flow\\shell\\open\\command"), "\"/home/u/Tarvio/bin/Tarvio\" \"%1\"");
  EXPECT_EQ(Class("tarvio\\shell\\open\\command"), "\"/home/u/Tarvio/bin/Tarvio\" -- \"%1\"");
  EXPECT_EQ(r.readString(manifest_.UninstallKey() + "\\FileTypes\\Tarvio.Flow", ""),
            "\"/home/u/Tarvio/bin/Tarvio\" \"%1\"");
  // The same folder in other letter case is another installation here.
  ASSERT_TRUE(r.writeText("Software\\Classes\\Tarvio.Flow\\shell\\open\\command", "", "\"/HOME/u/Tarvio/bin/Tarvio\" \"%1\""));
  // The class now says /HOME and the record /home. The native style expected here compares letter
  // case, so the two differ and the class is kept.
  ASSERT_TRUE(removeDeclarations(r, manifest_));
  EXPECT_TRUE(*r.keyExists("Software\\Classes\\Tarvio.Flow"));
}

// Walks the sources from weakest to strongest: the default, then the registered folder, then the
// one given.
TEST_F(EntriesTest, InstallationDirectoryChoices) {
  auto r = reg();
  auto env = base::ProcessEnv();
  EXPECT_EQ(*installationDirectory(r, "", manifest_, env), (data() / "Programs" / "Tarvio").string());
  // The trailing slash is there to show that a registered folder is cleaned as well.
  ASSERT_TRUE(r.writeText(manifest_.UninstallKey(), kInstallLocation, "/srv/tarvio/"));
  EXPECT_EQ(*installationDirectory(r, "", manifest_, env), "/srv/tarvio");
  // The given folder wins over the registered /srv/tarvio, and x/.. cancels out to leave /opt/t.
  EXPECT_EQ(*installationDirectory(r, "/opt/x/../t", manifest_, env), "/opt/t");
  auto cwd = std::filesystem::current_path();
  EXPECT_EQ(*installationDirectory(r, "rel/dir", manifest_, env), (cwd / "rel" / "dir").string());
  // Three spellings of the root; the last two are refused only because the path is cleaned before
  // it is compared with its parent.
  for (const auto* root : {"/", "//", "/.."}) {
    auto refused = installationDirectory(r, root, manifest_, env);
    ASSERT_FALSE(refused) << root;
    EXPECT_EQ(refused.error().message(), "cannot install into a volume root");
  }
}

}  // namespace
}  // namespace tarvio::installer
