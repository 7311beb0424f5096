#pragma once
// Reading a browser's SDP offer: the end-of-candidates lines we drop, and
// the video codecs a viewer answers with. Pure functions, no threads.

#include <gst/sdp/sdp.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvio::device {

// One payload type of an offer's media section, from its rtpmap and fmtp lines.
struct OfferedCodec {
  int payload = 0;
  std::string mime;  // "video/H264", "video/rtx", ...
  std::string fmtp;  // the format parameters, "" when none
};

// The section's payload types in the order of its m= line; those without an
// rtpmap line are left out.
std::vector<OfferedCodec> offeredCodecs(const GstSDPMedia* media);

// Every H.264 codec, then every rtx codec whose "apt=" names one of them,
// each group in the offer's order.
std::vector<OfferedCodec> chooseVideoCodecs(const std::vector<OfferedCodec>& offered);

// The "profile-level-id" value of an H.264 format line, "" when none.
std::string profileLevelID(std::string_view fmtp);

// The SDP whose format line of `payload` carries this profile-level-id
// (replacing the one it had; a line is added after the rtpmap line when there
// is none). Every other line stays as it was. An empty profile changes nothing.
std::string withProfileLevelID(std::string_view sdp, int payload, std::string_view profile);

// The SDP without its "a=end-of-candidates" lines; every other line, and its
// carriage return, stays as it was.
std::string stripEndOfCandidates(std::string_view sdp);

}  // namespace tarvio::device
