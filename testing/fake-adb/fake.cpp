/*
 * Keeps the fake's state as JSON files in one folder and hands it to callers as live objects. A
 * Home takes the file lock when it is built, loads a phone, the server state or the responses on
 * first request, and returns pointers or references into its caches for callers to change in
 * place. Commit writes the caches back and drops the lock, so state has to be changed before it
 * runs. The shell handler table, the Call error helpers and a small PNG encoder complete the base
 * that handlers build on.
 */
#include "testing/fake-adb/fake.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <png.h>

namespace tarvio::fakeadb {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string; no error is raised.
std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes beside the target and renames over it, so a reader finds the old or the new content,
// never a part. The pid keeps two processes off the same temporary file.
void WriteWholeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  fs::rename(tmp, path);
}

namespace {

Json ReadJson(const fs::path& path, Json fallback) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return fallback;
  try {
    return Json::parse(ReadWholeFile(path));
  } catch (const std::exception&) {
    return fallback;
  }
}

// An entry without "serial" fits any phone. With "prefix", {"shell","am"} matches
// {"shell","am","start"}; without it the lengths must be equal.
bool Matches(const Json& entry, const std::string& serial, const std::vector<std::string>& cmd) {
  if (entry.contains("serial") && entry["serial"].get<std::string>() != serial) return false;
  std::vector<std::string> want = entry.value("cmd", std::vector<std::string>{});
  bool prefix = entry.value("prefix", false);
  // Must precede std::equal, which reads as many words from cmd as want holds.
  if (prefix ? want.size() > cmd.size() : want.size() != cmd.size()) return false;
  return std::equal(want.begin(), want.end(), cmd.begin());
}

}  // namespace

Home::Home(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  lock_fd_ = ::open((dir_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
}

Home::~Home() { Commit(); }

void Home::Commit() {
  // A descriptor of -1 marks the work as done, so the destructor does nothing after an explicit
  // Commit.
  if (lock_fd_ < 0) return;
  for (auto& [serial, json] : phones_) {
    // Null entries are remembered misses; writing them would create phones nobody scripted. The
    // replace handler swaps invalid UTF-8 for a substitute where dump would otherwise throw.
    if (!json.is_null()) WriteWholeFile(dir_ / "phones" / (serial + ".json"), json.dump(2, ' ', false, Json::error_handler_t::replace));
  }
  if (server_) WriteWholeFile(dir_ / "server.json", server_->dump(2, ' ', false, Json::error_handler_t::replace));
  if (responses_ && responses_dirty_) WriteWholeFile(dir_ / "responses.json", responses_->dump(2, ' ', false, Json::error_handler_t::replace));
  ::flock(lock_fd_, LOCK_UN);
  ::close(lock_fd_);
  lock_fd_ = -1;
}

std::vector<std::string> Home::Serials() {
  std::vector<std::pair<int64_t, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "phones", ec)) {
    if (entry.path().extension() != ".json") continue;
    std::string serial = entry.path().stem().string();
    Json* phone = Phone(serial);
    if (phone) found.emplace_back(phone->value("order", int64_t{0}), serial);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [order, serial] : found) out.push_back(serial);
  return out;
}

Json* Home::Phone(const std::string& serial) {
  // The serial becomes a file name, so a slash could point outside "phones".
  if (serial.empty() || serial.find('/') != std::string::npos) return nullptr;
  auto it = phones_.find(serial);
  if (it == phones_.end()) {
    // A missing phone is cached as null. Map nodes stay put, so pointers returned earlier survive
    // later loads.
    it = phones_.emplace(serial, ReadJson(dir_ / "phones" / (serial + ".json"), nullptr)).first;
  }
  return it->second.is_null() ? nullptr : &it->second;
}

Json& Home::Server() {
  if (!server_) server_ = ReadJson(dir_ / "server.json", Json{{"running", false}, {"forwards", Json::array()}});
  return *server_;
}

fs::path Home::PhonePath(const std::string& serial, const std::string& phone_path) const {
  // The leading slash makes ".." stop at the root: "sdcard/../../x" becomes "/x".
  fs::path clean = fs::path("/" + phone_path).lexically_normal();
  fs::path root = dir_ / "fs" / serial;
  std::string rel = clean.string();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel.empty() ? root : root / rel;
}

std::optional<Json> Home::TakeResponse(const std::string& serial, const std::vector<std::string>& cmd) {
  if (!responses_) responses_ = ReadJson(dir_ / "responses.json", Json::array());
  for (auto it = responses_->begin(); it != responses_->end(); ++it) {
    if (!Matches(*it, serial, cmd)) continue;
    // Copied first because erase invalidates the iterator. With times 2, the first call leaves 1
    // and the second removes the entry; 0 or no "times" never runs out.
    Json found = *it;
    int64_t times = it->value("times", int64_t{0});
    if (times == 1) {
      responses_->erase(it);
      responses_dirty_ = true;
    } else if (times > 1) {
      (*it)["times"] = times - 1;
      responses_dirty_ = true;
    }
    return found;
  }
  return std::nullopt;
}

void Home::Log(const Json& line) {
  std::ofstream out(dir_ / "log.jsonl", std::ios::app);
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

void Call::NotFound(const std::string& program) {
  err += "/system/bin/sh: " + program + ": not found\n";
  exit = 127;
  unexpected = true;
}

void Call::Fail(int code, const std::string& message) {
  err += message;
  if (!message.empty() && message.back() != '\n') err += "\n";
  exit = code;
}

std::map<std::string, ShellHandler>& ShellHandlers() {
  // Built on first use, so registrars in other source files can run in whatever order static
  // initialisation takes.
  static std::map<std::string, ShellHandler> handlers;
  return handlers;
}

std::pair<int, int> ScreenSize(const Json& phone) {
  if (phone.contains("size") && phone["size"].is_array() && phone["size"].size() == 2) {
    return {phone["size"][0].get<int>(), phone["size"][1].get<int>()};
  }
  return {1080, 2400};
}

std::string SolidPng(int width, int height, uint32_t rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = (rgb >> 16) & 0xff;
    pixels[i + 1] = (rgb >> 8) & 0xff;
    pixels[i + 2] = rgb & 0xff;
  }
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call encodes.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace tarvio::fakeadb
