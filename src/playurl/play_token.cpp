/*
 * Creates the signed token for a play request and turns a received token back into play
 * information. Create either takes over the token found in the request's inner url or signs claims
 * built for the play mode, and in both cases fills a PlayTokenInfo straight from the request.
 * ParseToken goes the other way: it verifies the token first, then checks the expiry, then reads
 * the common claims and those of the mode. Claim names and the type rule tie the two halves
 * together, so a change to a claim on one side needs a look at the other.
 */
#include "playurl/play_token.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "crypto/jwt.h"
#include "logging/format.h"
#include "playurl/play_url.h"

namespace korva::playurl {

using json = nlohmann::json;

// ---- creation -------------------------------------------------------------

namespace {

const Error& errInvalidInnerURL() {
  static const Error e("invalid inner url");
  return e;
}
const Error& errUnsupportedMode() {
  static const Error e("unsupported play mode");
  return e;
}
const Error& errNoModeRecord() {
  static const Error e("no request params for play mode");
  return e;
}

// Kept apart from putCommonTail so that a mode can add its own claim between the two, as
// createLiveToken does with stream_type.
void putBasicClaims(crypto::JwtClaims& c, const URLRequestBasicParams& p) {
  c["device_id"] = p.DeviceID;
  c["channel_id"] = p.ChannelID;
}

// The expire argument is the media token's own expiry worked out in Create, not the
// URLExpireSeconds of the request.
void putCommonTail(crypto::JwtClaims& c, const URLRequestBasicParams& p, int64_t expire) {
  c["expire_time"] = expire;
  c["inner_addr"] = p.InnerAddr;
  c["access_mode"] = p.AccessProtocol;
  c["link_key"] = p.LinkKey;
  c["tenant_id"] = p.TenantID;
  c["user_id"] = p.UserID;
}

// Writes one pair of claims, never both: the type "time" gives start_time and end_time, and any
// other type gives file and start_pos. parseTokenRecord relies on type to know which pair to
// demand.
template <class Rec>
crypto::JwtClaims recordClaims(const Rec& p, const std::string& type, int64_t expire) {
  crypto::JwtClaims c = crypto::JwtClaims::object();
  c["type"] = type;
  putBasicClaims(c, p);
  putCommonTail(c, p, expire);
  if (type == "time") {
    c["start_time"] = p.StartTime;
    c["end_time"] = p.EndTime;
  } else {
    c["file"] = p.FilePath;
    c["start_pos"] = p.StartPos;
  }
  return c;
}

Result<std::string> createLiveToken(const LiveURLRequestParams& p, int64_t expire, std::string_view key) {
  crypto::JwtClaims c = crypto::JwtClaims::object();
  putBasicClaims(c, p);
  c["stream_type"] = p.StreamType;
  putCommonTail(c, p, expire);
  return crypto::JwtCreateToken(key, c);
}

Result<std::string> createVodToken(const VodURLRequestParams& p, int64_t expire, std::string_view key) {
  return crypto::JwtCreateToken(key, recordClaims(p, p.VodType, expire));
}

Result<std::string> createDownloadToken(const DownloadURLRequestParams& p, int64_t expire,
                                        std::string_view key) {
  return crypto::JwtCreateToken(key, recordClaims(p, p.DownloadType, expire));
}

Result<std::string> createTalkToken(const TalkURLRequestParams& p, int64_t expire, std::string_view key) {
  crypto::JwtClaims c = crypto::JwtClaims::object();
  putBasicClaims(c, p);
  putCommonTail(c, p, expire);
  return crypto::JwtCreateToken(key, c);
}

template <class Rec>
PlayTokenInfo::RecordInfo recordInfo(const Rec& p, const std::string& type) {
  // Matched by position, so the order here must follow the members of RecordInfo. All four values
  // are copied whatever the type, while the token carries just the pair its type selects.
  return {type, p.StartTime, p.EndTime, p.FilePath, p.StartPos};
}

// Builds from the request what ParseToken would read from a token, so it also works when the token
// came from an inner url. Talk has no fields beyond the common ones.
PlayTokenInfo createPlayTokenInfo(const URLRequestParams& params) {
  PlayTokenInfo info;
  const URLRequestBasicParams* b = params.Basic();
  if (b == nullptr) return info;
  info.DeviceID = b->DeviceID;
  info.ChannelID = b->ChannelID;
  info.AccessProtocol = b->AccessProtocol;
  info.StreamInnerAddr = b->InnerAddr;
  info.UserID = b->UserID;
  info.TenantID = b->TenantID;
  info.MaxPlayDuration = b->MaxPlayDuration;
  if (params.PlayMode == kPlayModeLive) {
    // A non-null Basic() proves that the record named by PlayMode is present, which is what allows
    // the unchecked dereferences in these branches.
    info.Live.StreamType = params.LiveParams->StreamType;
  } else if (params.PlayMode == kPlayModeVod) {
    info.Vod = recordInfo(*params.VodParams, params.VodParams->VodType);
  } else if (params.PlayMode == kPlayModeDownload) {
    info.Download = recordInfo(*params.DownloadParams, params.DownloadParams->DownloadType);
  }
  return info;
}

}  // namespace

// An inner url takes precedence over signing, and key is then not used. The clock is read before
// either path, so a time that cannot be converted fails both.
Result<CreatedPlayToken> JWTPlayTokenCreator::Create(const URLRequestParams& params,
                                                     std::string_view key) const {
  // createMediaTokenExpireTime
  auto expire =
      TimestampUtil::ConvertTimeToUTCTimestamp(now() + std::chrono::seconds(kMediaTokenExpireSeconds));
  if (!expire.ok()) return expire.error();

  CreatedPlayToken out;
  // GetInnerUrl returns text only from the record PlayMode selects, so a non-empty result already
  // shows that the mode is known and its record present.
  if (const std::string inner = params.GetInnerUrl(); !inner.empty()) {
    auto u = ParseZlmpPlayUrl(inner);
    if (!u.ok()) return errInvalidInnerURL();
    // The inner server's own token, passed on unchecked: it is the inner server's to verify.
    out.Token = std::move(u.value().Token);
  } else {
    // Basic() returns null both for an unknown mode and for a missing record. Testing the mode
    // first keeps the two errors apart: "foo" is unsupported, while "vod" without VodParams has no
    // request params.
    const bool known = params.PlayMode == kPlayModeLive || params.PlayMode == kPlayModeVod ||
                       params.PlayMode == kPlayModeDownload || params.PlayMode == kPlayModeTalk;
    if (!known) return errUnsupportedMode();
    if (params.Basic() == nullptr) return errNoModeRecord();
    // Only a placeholder: one of the four branches below always replaces it, the last one serving
    // talk, the single mode left after the check above.
    Result<std::string> token = Error();
    if (params.PlayMode == kPlayModeLive) {
      token = createLiveToken(*params.LiveParams, expire.value(), key);
    } else if (params.PlayMode == kPlayModeVod) {
      token = createVodToken(*params.VodParams, expire.value(), key);
    } else if (params.PlayMode == kPlayModeDownload) {
      token = createDownloadToken(*params.DownloadParams, expire.value(), key);
    } else {
      token = createTalkToken(*params.TalkParams, expire.value(), key);
    }
    if (!token.ok()) return token.error();
    out.Token = std::move(token.value());
  }
  out.Info = createPlayTokenInfo(params);
  return out;
}

// ---- parsing --------------------------------------------------------------

namespace {

// Number claims become int by dropping the fraction; values beyond int64 saturate
// instead of overflowing.
int64_t toInt(const json& v) {
  if (v.is_number_unsigned()) {  // before is_number_integer(), which also holds for unsigned
    const auto u = v.get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Truncation goes toward zero, so 3.9 becomes 3 and -2.7 becomes -2.
  const double d = std::trunc(v.get<double>());
  // Must come before the range tests: comparisons with NaN are false, so it would slip through to
  // the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // As a double this constant rounds up to 2^63, which no longer fits int64; hence >= and not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

struct ClaimErrors {
  Error missing;  // empty: the claim is optional
  Error wrongType;
};

// One error pair per claim, created once.
#define KORVA_CLAIM(fn, name)                                                                             \
  const ClaimErrors& fn() {                                                                               \
    static const ClaimErrors e{Error("invalid token: no " name), Error("invalid " name " in jwt token")}; \
    return e;                                                                                             \
  }
// Leaves missing empty, and an empty Error means success, so readString and readInt need no
// separate path for optional claims.
#define KORVA_OPTIONAL_CLAIM(fn, name)                                           \
  const ClaimErrors& fn() {                                                      \
    static const ClaimErrors e{Error(), Error("invalid " name " in jwt token")}; \
    return e;                                                                    \
  }
// The macro chosen here decides whether a claim is mandatory. Making device_ip mandatory, for
// example, would refuse the tokens signed above, as they do not carry it.
KORVA_CLAIM(errExpireTime, "expire_time")
KORVA_CLAIM(errDeviceID, "device_id")
KORVA_CLAIM(errChannelID, "channel_id")
KORVA_OPTIONAL_CLAIM(errUserID, "user_id")
KORVA_OPTIONAL_CLAIM(errDeviceIP, "device_ip")
KORVA_CLAIM(errAccessMode, "access_mode")
KORVA_CLAIM(errInnerAddr, "inner_addr")
KORVA_OPTIONAL_CLAIM(errTenantID, "tenant_id")
KORVA_OPTIONAL_CLAIM(errMaxPlayDuration, "max_play_duration")
KORVA_CLAIM(errStreamType, "stream_type")
KORVA_CLAIM(errType, "type")
KORVA_CLAIM(errStartTime, "start_time")
KORVA_CLAIM(errEndTime, "end_time")
KORVA_CLAIM(errFile, "file")
KORVA_CLAIM(errStartPos, "start_pos")
#undef KORVA_CLAIM
#undef KORVA_OPTIONAL_CLAIM

const Error& errExpired() {
  static const Error e("invalid token: expired");
  return e;
}
const Error& errTokenType() {
  static const Error e("invalid token type");
  return e;
}

// A missing optional claim leaves out at its default. A claim that is present but null counts as
// the wrong type, even when optional, unlike null members in the request JSON.
Error readString(const json& claims, const char* name, const ClaimErrors& errs, std::string& out) {
  auto it = claims.find(name);
  if (it == claims.end()) return errs.missing;
  if (!it->is_string()) return errs.wrongType;
  out = it->get<std::string>();
  return {};
}

// Accepts floating-point numbers too, which toInt cuts to whole ones; jsonfield::Int is stricter
// and refuses them.
Error readInt(const json& claims, const char* name, const ClaimErrors& errs, int64_t& out) {
  auto it = claims.find(name);
  if (it == claims.end()) return errs.missing;
  if (!it->is_number()) return errs.wrongType;
  out = toInt(*it);
  return {};
}

Error parseTokenExpireTime(const json& claims, int64_t now) {
  int64_t expire = 0;
  if (Error e = readInt(claims, "expire_time", errExpireTime(), expire)) return e;
  // The token still holds in the second it expires: with expire_time 1000 it passes at 1000 and
  // fails at 1001.
  if (now > expire) return errExpired();
  return {};
}

// The order decides which error is reported when several claims are bad. Claims that are not read
// here, such as link_key, are ignored.
Error parseTokenBasicInfo(const json& claims, PlayTokenInfo& info) {
  Error e;
  if ((e = readString(claims, "device_id", errDeviceID(), info.DeviceID))) return e;
  if ((e = readInt(claims, "channel_id", errChannelID(), info.ChannelID))) return e;
  if ((e = readString(claims, "user_id", errUserID(), info.UserID))) return e;
  if ((e = readString(claims, "device_ip", errDeviceIP(), info.DeviceIP))) return e;
  if ((e = readString(claims, "access_mode", errAccessMode(), info.AccessProtocol))) return e;
  if ((e = readString(claims, "inner_addr", errInnerAddr(), info.StreamInnerAddr))) return e;
  if ((e = readString(claims, "tenant_id", errTenantID(), info.TenantID))) return e;
  return readInt(claims, "max_play_duration", errMaxPlayDuration(), info.MaxPlayDuration);
}

// Ignores case for ASCII letters without depending on the locale, so "time" and "Time" both match.
// The length test rejects "times" and keeps the indexing within bounds.
bool isTimeType(const std::string& type) {
  if (type.size() != 4) return false;
  static constexpr char kTime[] = "TIME";
  for (size_t i = 0; i < 4; ++i) {
    char c = type[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kTime[i]) return false;
  }
  return true;
}

// parseTokenVod and parseTokenDownload: the same claims into either group.
Error parseTokenRecord(const json& claims, PlayTokenInfo::RecordInfo& rec) {
  Error e;
  // Read first because it decides which pair is mandatory; the fields of the other pair stay at
  // their defaults. A time-type token without end_time fails with "invalid token: no end_time".
  if ((e = readString(claims, "type", errType(), rec.PlaybackType))) return e;
  if (isTimeType(rec.PlaybackType)) {
    if ((e = readString(claims, "start_time", errStartTime(), rec.StartTime))) return e;
    return readString(claims, "end_time", errEndTime(), rec.EndTime);
  }
  if ((e = readString(claims, "file", errFile(), rec.FilePath))) return e;
  return readInt(claims, "start_pos", errStartPos(), rec.StartPos);
}

}  // namespace

// The mode comes from the caller, not from the token, and settles which further claims are
// demanded. Talk and unknown modes get the common claims only and are not refused here.
Result<PlayTokenInfo> JWTPlayTokenParser::ParseToken(std::string_view playMode, std::string_view token,
                                                     std::string_view key) const {
  auto nowSec = TimestampUtil::ConvertTimeToUTCTimestamp(now());
  if (!nowSec.ok()) return nowSec.error();
  // Verification comes before any claim is read, and one clock reading serves both this call and
  // the expiry check below, so the two cannot disagree about the time.
  auto claims = crypto::JwtVerifyHMAC(token, key, nowSec.value());
  if (!claims.ok()) return claims.error();
  const json& c = claims.value();
  if (!c.is_object()) return errTokenType();

  PlayTokenInfo info;
  if (Error e = parseTokenExpireTime(c, nowSec.value())) return e;
  if (Error e = parseTokenBasicInfo(c, info)) return e;
  if (playMode == kPlayModeLive) {
    if (Error e = readInt(c, "stream_type", errStreamType(), info.Live.StreamType)) return e;
  } else if (playMode == kPlayModeVod) {
    // The "down" spelling is accepted as a second name for download in this function only; Create
    // and Basic() do not know it.
    if (Error e = parseTokenRecord(c, info.Vod)) return e;
  } else if (playMode == kPlayModeDownload || playMode == "down") {
    if (Error e = parseTokenRecord(c, info.Download)) return e;
  }
  return info;
}

}  // namespace korva::playurl
