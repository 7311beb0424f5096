// fake-app: stands in for the installed desktop program.
// Every start appends one JSON line {"argv", "cwd", "pid"} to the file named
// by FAKE_APP_RECORD beside the program (the file "fake-app-record" in the
// program's own folder), so copies in an installation folder record where
// they ran from. With a file "fake-app-hang" beside the program, or
// FAKE_APP_HANG set, it then sleeps until killed; else it exits 0.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path folder = self.parent_path();
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  nlohmann::json record = {{"argv", args}, {"cwd", fs::current_path(ec).string()}, {"pid", getpid()}};
  const char* env_record = std::getenv("FAKE_APP_RECORD");
  fs::path record_path = env_record ? fs::path(env_record) : folder / "fake-app-record";
  {
    std::ofstream out(record_path, std::ios::app);
    out << record.dump() << "\n";
  }
  if (std::getenv("FAKE_APP_HANG") || fs::exists(folder / "fake-app-hang")) {
    while (true) pause();
  }
  return 0;
}
