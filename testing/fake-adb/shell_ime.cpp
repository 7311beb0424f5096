// The phone's input methods: `settings get secure default_input_method` and
// `ime list|enable|set|disable`. The phone's "input_method" is the current
// one (default: the stock keyboard; "null" as Android says when none is
// set), "input_methods" the installed ones; an installed package
// "dev.selvane.ime" adds the silent one.

#include <algorithm>

#include <fmt/format.h>

#include "testing/fake-adb/fake.h"

namespace tarvio::fakeadb {
namespace {

constexpr const char* kStockIME = "com.google.android.inputmethod.latin/com.android.inputmethod.latin.LatinIME";
constexpr const char* kSilentIME = "dev.selvane.ime/.SilentInputMethod";

std::vector<std::string> Available(const Json& phone) {
  std::vector<std::string> out = phone.value("input_methods", std::vector<std::string>{kStockIME});
  for (const auto& p : phone.value("packages", Json::array())) {
    if (p.value("package", "") == "dev.selvane.ime") out.push_back(kSilentIME);
  }
  return out;
}

std::string Current(const Json& phone) {
  if (!phone.contains("input_method")) return kStockIME;
  return phone["input_method"].is_null() ? "null" : phone["input_method"].get<std::string>();
}

void Settings(Call& call) {
  const auto& w = call.words;
  if (w.size() == 4 && w[1] == "get" && w[2] == "secure" && w[3] == "default_input_method") {
    call.out = Current(*call.phone) + "\n";
    return;
  }
  call.Fail(255, "fake-adb: unsupported settings command");
  call.unexpected = true;
}

void Ime(Call& call) {
  const auto& w = call.words;
  Json& phone = *call.phone;
  auto available = Available(phone);
  std::string sub = w.size() > 1 ? w[1] : "";
  if (sub == "list" && w.size() == 4 && w[2] == "-a" && w[3] == "-s") {
    for (const auto& id : available) call.out += id + "\n";
    return;
  }
  if ((sub != "enable" && sub != "set" && sub != "disable") || w.size() != 3) {
    call.Fail(255, "fake-adb: unsupported ime command");
    call.unexpected = true;
    return;
  }
  const std::string& id = w[2];
  if (std::find(available.begin(), available.end(), id) == available.end()) {
    call.Fail(255, fmt::format("Unknown input method {} cannot be {} for user #0", id,
                               sub == "set" ? "selected" : sub + "d"));
    return;
  }
  if (sub == "enable") {
    call.out = fmt::format("Input method {}: now enabled for user #0\n", id);
  } else if (sub == "set") {
    phone["input_method"] = id;
    call.out = fmt::format("Input method {} selected for user #0\n", id);
  } else {
    // Android moves a phone off a disabled input method by itself.
    if (Current(phone) == id) {
      auto other = std::find_if(available.begin(), available.end(), [&](const std::string& a) { return a != id; });
      phone["input_method"] = other == available.end() ? Json(nullptr) : Json(*other);
    }
    call.out = fmt::format("Input method {}: now disabled for user #0\n", id);
  }
}

FAKE_ADB_SHELL_HANDLER("settings", Settings);
FAKE_ADB_SHELL_HANDLER("ime", Ime);

}  // namespace
}  // namespace tarvio::fakeadb
