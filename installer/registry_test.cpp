/*
 * Checks Registry against a real file hive at the path userHivePath gives for the process
 * environment. The tests write through one spelling of a name and read through another, look at
 * the raw bytes as well as the decoded text, and cover the cases where missing things count as
 * success. The last test runs updatePath on the same storage to see which value types and contents
 * it keeps, changes or refuses.
 */
#include "installer/registry.h"

#include <gtest/gtest.h>

#include "testing/homefixture/test_home.h"
#include "installer/user_path.h"
#include "installer/wide.h"

namespace tarvio::installer {
namespace {
using homefixture::TestHome;

class RegistryTest : public TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    auto path = userHivePath(base::ProcessEnv());
    ASSERT_TRUE(path);
    // Opening only stores the path; the file is first read or written by an operation.
    hive_ = openFileHive(*path);
  }
  std::unique_ptr<Hive> hive_;
};

TEST_F(RegistryTest, NamesMatchInAnyCaseAndKeepTheirOwn) {
  Registry reg(*hive_);
  ASSERT_TRUE(reg.writeText("Software\\Tarvio\\Sub", "DisplayName", "Tarvio 中文"));
  // The parent already exists as "Software\Tarvio", so this must land in it and not create a
  // second key.
  ASSERT_TRUE(reg.writeDword("SOFTWARE\\tarvio", "NoModify", 1));
  EXPECT_EQ(reg.readString("software\\TARVIO\\sub", "displayname"), "Tarvio 中文");
  auto dword = reg.readValue("Software\\Tarvio", "NOMODIFY");
  ASSERT_TRUE(dword);
  EXPECT_EQ(dword->type, kRegDword);
  // The length is given because the literal holds NULs, which would otherwise end the string after
  // its first byte.
  EXPECT_EQ(dword->data, std::string("\x01\0\0\0", 4));
  auto raw = reg.readValue("Software\\Tarvio\\Sub", "DisplayName");
  EXPECT_EQ(raw->data, utf16Bytes("Tarvio 中文"));
  EXPECT_EQ(raw->data.substr(raw->data.size() - 2), std::string(2, '\0'));
  // Overwriting in another case keeps the first spelling and its place.
  ASSERT_TRUE(reg.writeText("software\\tarvio", "Second", "2"));
  // The type changes from number to text here, yet the listing below must still show "NoModify"
  // first.
  ASSERT_TRUE(reg.writeText("software\\tarvio", "NOMODIFY", "x"));
  EXPECT_EQ(*reg.keyNames("Software", false), std::vector<std::string>{"Tarvio"});
  EXPECT_EQ(*reg.keyNames("Software\\Tarvio", true), (std::vector<std::string>{"NoModify", "Second"}));
  EXPECT_EQ(*reg.keyNames("Software\\Tarvio", false), std::vector<std::string>{"Sub"});
}

TEST_F(RegistryTest, MissingKeysAndValues) {
  Registry reg(*hive_);
  auto missing = reg.readValue("Nowhere", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "The system cannot find the file specified.");
  EXPECT_EQ(reg.readString("Nowhere", "x"), "");
  EXPECT_TRUE(reg.deleteValue("Nowhere", "x"));
  EXPECT_TRUE(reg.deleteTree("Nowhere"));
  EXPECT_TRUE(reg.keyNames("Nowhere", true)->empty());
  // The dereference matters: an absent key is a successful result holding false, not an error.
  EXPECT_FALSE(*reg.keyExists("Nowhere"));
  // A text value of odd length or another type reads as no text.
  ASSERT_TRUE(reg.writeValue("K", "odd", kRegSz, std::string("a\0b", 3)));
  // Four bytes is an even length, so only the type can make this one read as "". The value "odd"
  // has the right type and fails on its 3 bytes alone.
  ASSERT_TRUE(reg.writeValue("K", "num", kRegDword, std::string("a\0\0\0", 4)));
  EXPECT_EQ(reg.readString("K", "odd"), "");
  EXPECT_EQ(reg.readString("K", "num"), "");
}

TEST_F(RegistryTest, DeleteTreeAndEmptyKeys) {
  Registry reg(*hive_);
  ASSERT_TRUE(reg.writeText("A\\B\\C", "v", "1"));
  ASSERT_TRUE(reg.writeText("A\\D", "v", "1"));
  reg.deleteEmptyKey("A\\D");  // holds a value
  EXPECT_TRUE(*reg.keyExists("a\\d"));
  ASSERT_TRUE(reg.deleteValue("A\\D", "V"));
  reg.deleteEmptyKey("A\\D");
  EXPECT_FALSE(*reg.keyExists("A\\D"));
  // C goes with its parent B. A is left with neither subkeys nor values by now and must still
  // exist, since deleting a key does not tidy up its parents.
  ASSERT_TRUE(reg.deleteTree("a\\b"));
  EXPECT_FALSE(*reg.keyExists("A\\B\\C"));
  EXPECT_TRUE(*reg.keyExists("A"));
}

TEST_F(RegistryTest, AnotherHiveOnTheSameFileSeesTheWrites) {
  Registry reg(*hive_);
  ASSERT_TRUE(reg.writeText("Environment", "Path", "/a"));
  // A second hive object shares nothing with the first but the file, so reading "/a" shows that
  // the write reached it.
  auto other = openFileHive(*userHivePath(base::ProcessEnv()));
  EXPECT_EQ(Registry(*other).readString("environment", "path"), "/a");
}

TEST_F(RegistryTest, UpdatePathKeepsTypeAndReadsOddBytes) {
  Registry reg(*hive_);
  auto env = base::MapEnv({});
  // A new Path is REG_EXPAND_SZ with the folder alone.
  ASSERT_TRUE(*updatePath(reg, "/opt/tarvio", false, PathStyle::kPosix, env));
  auto value = reg.readValue("Environment", "Path");
  EXPECT_EQ(value->type, kRegExpandSz);
  EXPECT_EQ(textOfUtf16Bytes(value->data), "/opt/tarvio");
  // False means nothing was changed: the trailing "/" does not make it a different folder.
  EXPECT_FALSE(*updatePath(reg, "/opt/tarvio/", false, PathStyle::kPosix, env));

  // A REG_SZ Path with a stray odd byte keeps its elements and its type.
  ASSERT_TRUE(reg.writeValue("Environment", "Path", kRegSz, utf16Bytes("/usr/bin;/bin") + "x"));
  // The stray "x" follows the closing NUL, so it makes the length odd. readString would give ""
  // for such data, and an update built on that would lose the two existing folders.
  ASSERT_TRUE(*updatePath(reg, "/opt/tarvio", false, PathStyle::kPosix, env));
  value = reg.readValue("Environment", "Path");
  EXPECT_EQ(value->type, kRegSz);
  EXPECT_EQ(textOfUtf16Bytes(value->data), "/usr/bin;/bin;/opt/tarvio");

  // Removing the last element leaves an empty Path in place.
  ASSERT_TRUE(reg.writeText("Environment", "Path", "/opt/tarvio", kRegExpandSz));
  ASSERT_TRUE(*updatePath(reg, "/opt/tarvio", true, PathStyle::kPosix, env));
  // Two zero bytes are the closing NUL alone: the value is still there, with empty text.
  EXPECT_EQ(reg.readValue("Environment", "Path")->data, std::string(2, '\0'));
  // An existing empty Path becomes the folder alone.
  ASSERT_TRUE(*updatePath(reg, "/opt/tarvio", false, PathStyle::kPosix, env));
  EXPECT_EQ(reg.readString("Environment", "Path"), "/opt/tarvio");

  // A number cannot be extended as a list of folders, so the update must fail with a message and
  // not replace it.
  ASSERT_TRUE(reg.writeDword("Environment", "Path", 7));
  auto refused = updatePath(reg, "/opt/tarvio", false, PathStyle::kPosix, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the user Path is not a string registry value");
}

}  // namespace
}  // namespace tarvio::installer
