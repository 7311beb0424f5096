// The phone's plain file commands over the scripted file system.

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "testing/fake-adb/fake.h"

namespace tarvio::fakeadb {
namespace {

namespace fs = std::filesystem;

// Splits "-p -f x y" into flag letters and operands.
std::pair<std::string, std::vector<std::string>> FlagsAndOperands(const std::vector<std::string>& words) {
  std::string flags;
  std::vector<std::string> operands;
  for (size_t i = 1; i < words.size(); ++i) {
    // Flags count only before the first operand, and a lone "-" is an operand: `ls -la /sdcard -a`
    // gives flags "la" and operands "/sdcard" and "-a".
    if (words[i].size() > 1 && words[i][0] == '-' && operands.empty()) {
      flags += words[i].substr(1);
    } else {
      operands.push_back(words[i]);
    }
  }
  return {flags, operands};
}

// A directory prints its entries without a heading, even when several operands are given. A file
// prints the path as it was asked for, so the local path behind it does not show up in the output.
void Ls(Call& call) {
  auto [flags, operands] = FlagsAndOperands(call.words);
  if (operands.empty()) operands.push_back("/");
  bool all = flags.find('a') != std::string::npos;
  for (const auto& p : operands) {
    fs::path local = call.Path(p);
    std::error_code ec;
    if (fs::is_directory(local, ec)) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(local, ec)) {
        std::string name = e.path().filename().string();
        if (all || !name.starts_with(".")) names.push_back(name);
      }
      // directory_iterator promises no order, so sorting is what keeps the listing the same from
      // run to run.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) call.out += n + "\n";
    } else if (fs::exists(local, ec)) {
      call.out += p + "\n";
    } else {
      call.Fail(1, fmt::format("ls: {}: No such file or directory", p));
    }
  }
}

// Exit codes carry the answer: 0 for true, 1 for false, 2 for a call the fake does not understand.
// Only the last also sets `unexpected`, since a false test is a normal result.
void Test(Call& call) {
  if (call.words.size() != 3) {
    call.Fail(2, "test: unexpected arguments");
    call.unexpected = true;
    return;
  }
  const std::string& op = call.words[1];
  fs::path local = call.Path(call.words[2]);
  std::error_code ec;
  bool yes = false;
  if (op == "-e") {
    yes = fs::exists(local, ec);
  } else if (op == "-f") {
    yes = fs::is_regular_file(local, ec);
  } else if (op == "-d") {
    yes = fs::is_directory(local, ec);
  } else {
    call.Fail(2, "test: unknown operator " + op);
    call.unexpected = true;
    return;
  }
  call.exit = yes ? 0 : 1;
}

void Mkdir(Call& call) {
  auto [flags, operands] = FlagsAndOperands(call.words);
  bool parents = flags.find('p') != std::string::npos;
  for (const auto& p : operands) {
    fs::path local = call.Path(p);
    std::error_code ec;
    if (fs::exists(local, ec)) {
      // With -p an existing directory counts as success, but a plain file of that name still
      // fails.
      if (!parents || !fs::is_directory(local, ec)) call.Fail(1, fmt::format("mkdir: '{}': File exists", p));
      continue;
    }
    if (parents) {
      fs::create_directories(local, ec);
    } else if (!fs::is_directory(local.parent_path(), ec)) {
      call.Fail(1, fmt::format("mkdir: '{}': No such file or directory", p));
    } else {
      fs::create_directory(local, ec);
    }
  }
}

void Touch(Call& call) {
  auto [flags, operands] = FlagsAndOperands(call.words);
  for (const auto& p : operands) {
    fs::path local = call.Path(p);
    std::error_code ec;
    // A path refused here skips the end of the loop as well, so it does not appear in "touched".
    if (!fs::is_directory(local.parent_path(), ec)) {
      call.Fail(1, fmt::format("touch: '{}': No such file or directory", p));
      continue;
    }
    // Only a missing file is opened, which creates it empty. Opening an existing one this way
    // would truncate it, so that case just gets a new write time.
    if (!fs::exists(local, ec)) {
      std::ofstream create(local, std::ios::binary);
    } else {
      fs::last_write_time(local, fs::file_time_type::clock::now(), ec);
    }
    (*call.phone)["touched"].push_back(p);
  }
}

void Rm(Call& call) {
  auto [flags, operands] = FlagsAndOperands(call.words);
  bool force = flags.find('f') != std::string::npos;
  bool recursive = flags.find('r') != std::string::npos || flags.find('R') != std::string::npos;
  for (const auto& p : operands) {
    fs::path local = call.Path(p);
    std::error_code ec;
    if (!fs::exists(local, ec)) {
      // -f silences a missing path and nothing else: a directory without -r or -R still fails
      // below, even with -f.
      if (!force) call.Fail(1, fmt::format("rm: {}: No such file or directory", p));
      continue;
    }
    if (fs::is_directory(local, ec) && !recursive) {
      call.Fail(1, fmt::format("rm: {}: is a directory", p));
      continue;
    }
    fs::remove_all(local, ec);
  }
}

// Takes no flags; each word after the command is a path. A directory gets the same message as a
// missing file, and a failed path does not stop the later ones from being printed.
void Cat(Call& call) {
  for (size_t i = 1; i < call.words.size(); ++i) {
    fs::path local = call.Path(call.words[i]);
    if (!fs::is_regular_file(local)) {
      call.Fail(1, fmt::format("cat: {}: No such file or directory", call.words[i]));
      continue;
    }
    call.out += ReadWholeFile(local);
  }
}

void Echo(Call& call) {
  // Joins the words with single spaces, so `echo a b` gives "a b". There are no options: a "-n" is
  // printed like any other word.
  for (size_t i = 1; i < call.words.size(); ++i) call.out += (i > 1 ? " " : "") + call.words[i];
  call.out += "\n";
}

FAKE_ADB_SHELL_HANDLER("echo", Echo);
FAKE_ADB_SHELL_HANDLER("ls", Ls);
FAKE_ADB_SHELL_HANDLER("test", Test);
FAKE_ADB_SHELL_HANDLER("mkdir", Mkdir);
FAKE_ADB_SHELL_HANDLER("touch", Touch);
FAKE_ADB_SHELL_HANDLER("rm", Rm);
FAKE_ADB_SHELL_HANDLER("cat", Cat);

}  // namespace
}  // namespace tarvio::fakeadb
