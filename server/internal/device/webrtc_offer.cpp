/*
 * Reads codecs out of a parsed SDP media section and edits SDP as raw text. offeredCodecs joins
 * each format with its rtpmap and fmtp attributes, and chooseVideoCodecs filters that list. The
 * editing functions copy the text line by line instead of parsing it, so lines they don't touch
 * keep their exact bytes and endings. Nothing is kept between calls.
 */
#include "server/internal/device/webrtc_offer.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"

namespace tarvio::device {
namespace {

// "102 H264/90000" -> payload and encoding name; false for another payload.
bool ParsePayloadLine(std::string_view line, int& payload, std::string_view& rest) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, payload);
  // The number must reach the space: "102x H264" is refused although payload already holds 102 by
  // then. Callers read payload only after a true result.
  if (ec != std::errc() || end != line.data() + space) return false;
  rest = base::TrimSpace(line.substr(space + 1));
  return true;
}

// The attribute of `payload` among the section's `key` lines, "" when none.
std::string PayloadAttribute(const GstSDPMedia* media, const char* key, int payload) {
  for (guint i = 0;; ++i) {
    const gchar* value = gst_sdp_media_get_attribute_val_n(media, key, i);
    // The null past the last `key` line is what ends this loop. When a payload has several lines,
    // the first one wins.
    if (!value) return "";
    int pt = 0;
    std::string_view rest;
    if (ParsePayloadLine(value, pt, rest) && pt == payload) return std::string(rest);
  }
}

// Whether the fmtp text names an associated payload that is in `h264`.
bool NamesChosen(std::string_view fmtp, const std::set<int>& h264) {
  for (size_t at = fmtp.find("apt="); at != std::string_view::npos; at = fmtp.find("apt=", at + 1)) {
    std::string_view digits = fmtp.substr(at + 4);
    int pt = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pt);
    // Parsing stops at the first non-digit, so "apt=102;x" gives 102, and the whole number is
    // compared: apt=102 does not match payload 10.
    if (ec == std::errc() && end != digits.data() && h264.contains(pt)) return true;
  }
  return false;
}

}  // namespace

std::vector<OfferedCodec> offeredCodecs(const GstSDPMedia* media) {
  std::vector<OfferedCodec> out;
  std::string kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    int payload = 0;
    std::string_view format = gst_sdp_media_get_format(media, i);
    auto [end, ec] = std::from_chars(format.data(), format.data() + format.size(), payload);
    // Payload types are numbers, so a format with any other character in it is skipped.
    if (ec != std::errc() || end != format.data() + format.size()) continue;
    std::string rtpmap = PayloadAttribute(media, "rtpmap", payload);
    if (rtpmap.empty()) continue;
    // "H264/90000" gives "H264"; without a slash, find returns npos and the whole text is the
    // name.
    std::string name = rtpmap.substr(0, rtpmap.find('/'));
    out.push_back({.payload = payload, .mime = kind + "/" + name, .fmtp = PayloadAttribute(media, "fmtp", payload)});
  }
  return out;
}

std::vector<OfferedCodec> chooseVideoCodecs(const std::vector<OfferedCodec>& offered) {
  std::vector<OfferedCodec> chosen;
  // Filled completely before the second pass, so an rtx listed ahead of its H.264 codec is still
  // matched.
  std::set<int> h264;
  for (const auto& c : offered) {
    if (base::EqualFold(c.mime, "video/H264")) {
      chosen.push_back(c);
      h264.insert(c.payload);
    }
  }
  for (const auto& c : offered) {
    if (base::EqualFold(c.mime, "video/rtx") && NamesChosen(c.fmtp, h264)) chosen.push_back(c);
  }
  return chosen;
}

std::string profileLevelID(std::string_view fmtp) {
  while (!fmtp.empty()) {
    auto end = fmtp.find(';');
    std::string_view param = base::TrimSpace(fmtp.substr(0, end));
    // The rest is cut off before the parameter is examined; after the last one it becomes empty,
    // which ends the loop.
    fmtp = end == std::string_view::npos ? std::string_view() : fmtp.substr(end + 1);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && base::EqualFold(base::TrimSpace(param.substr(0, eq)), "profile-level-id")) {
      return std::string(base::TrimSpace(param.substr(eq + 1)));
    }
  }
  return "";
}

namespace {

// The format parameters with profile-level-id set to `profile`.
std::string SetProfile(std::string_view params, std::string_view profile) {
  // Existing profile-level-id parameters are dropped and the new one goes last:
  // "profile-level-id=420015;packetization-mode=1" becomes
  // "packetization-mode=1;profile-level-id=42e01f".
  std::string out;
  while (!params.empty()) {
    auto end = params.find(';');
    std::string_view param = base::TrimSpace(params.substr(0, end));
    params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
    auto eq = param.find('=');
    if (param.empty() ||
        (eq != std::string_view::npos && base::EqualFold(base::TrimSpace(param.substr(0, eq)), "profile-level-id"))) {
      continue;
    }
    out += std::string(param) + ";";
  }
  return out + "profile-level-id=" + std::string(profile);
}

// Calls fn(line, ending) for each line of the SDP, ending being "\r\n", "\n" or "".
template <class Fn>
void EachLine(std::string_view sdp, Fn&& fn) {
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    size_t stop = end == std::string_view::npos ? sdp.size() : end;
    // stop > start keeps an empty line from looking at the previous line's last character. Line
    // and ending together cover all the bytes, so writing both back reproduces the input.
    size_t text_end = stop > start && sdp[stop - 1] == '\r' ? stop - 1 : stop;
    fn(sdp.substr(start, text_end - start), sdp.substr(text_end, end == std::string_view::npos ? stop - text_end
                                                                                               : end + 1 - text_end));
    start = end == std::string_view::npos ? sdp.size() : end + 1;
  }
}

}  // namespace

std::string withProfileLevelID(std::string_view sdp, int payload, std::string_view profile) {
  if (profile.empty()) return std::string(sdp);
  // The trailing space keeps payload 102 from matching a line of payload 1020.
  const std::string fmtp = "a=fmtp:" + std::to_string(payload) + " ";
  const std::string rtpmap = "a=rtpmap:" + std::to_string(payload) + " ";
  bool has_fmtp = false;
  // A pass of its own, because the fmtp line may come after the rtpmap line, where the second pass
  // has to decide whether to add one.
  EachLine(sdp, [&](std::string_view line, std::string_view) { has_fmtp = has_fmtp || line.starts_with(fmtp); });
  std::string out;
  EachLine(sdp, [&](std::string_view line, std::string_view ending) {
    if (line.starts_with(fmtp)) {
      out += fmtp + SetProfile(line.substr(fmtp.size()), profile);
    } else {
      out += line;
    }
    out += ending;
    if (!has_fmtp && line.starts_with(rtpmap)) {
      // An rtpmap line that ends the text has no line break to copy, so one is put between it and
      // the added line.
      if (ending.empty()) out += "\r\n";
      out += fmtp + "profile-level-id=" + std::string(profile);
      out += ending;
    }
  });
  return out;
}

std::string stripEndOfCandidates(std::string_view sdp) {
  std::string out;
  // Each kept line but the first writes the newline before it, so a dropped line takes its newline
  // along. A flag is needed because the first kept line may be empty, leaving out empty too.
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t end = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Trimming is for the comparison only, to see past a carriage return; the line is written
    // untrimmed.
    if (base::TrimSpace(line) != "a=end-of-candidates") {
      if (!first) out.push_back('\n');
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tarvio::device
