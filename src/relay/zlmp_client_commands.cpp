#include "relay/zlmp_client_commands.h"

#include <charconv>
#include <ctime>

#include "zlmp/zlmp_message.h"

namespace korva::relay {

namespace {

// 2000-01-01 00:00:00 at UTC+8.
constexpr int64_t kEarliestSkipSecond = 946656000;

}  // namespace

bool IsRelayedClientMessageType(int64_t type) {
  switch (type) {
    case zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED:
    case 0x0203:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_SKIP_TIME:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_PLAYBACK_START:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES:
      return true;
    default:
      return false;
  }
}

SkipTimeTarget ReadSkipTime(const std::string& text) {
  SkipTimeTarget t;
  int64_t ms = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // An explicit plus sign is a valid decimal number too.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  auto [end, ec] = std::from_chars(first, last, ms);
  if (ec != std::errc() || end != last || text.empty()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    t.unreadable = "strconv.ParseInt: parsing \"" + text + "\": " + why;
    return t;
  }
  t.seconds = ms / 1000;
  t.tooEarly = t.seconds < kEarliestSkipSecond;
  return t;
}

std::string LocalTimeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return buf;
}

}  // namespace korva::relay
