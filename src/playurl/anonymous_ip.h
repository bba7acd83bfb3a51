// The masked form of a client address, the only form in which an address reaches a
// log line or an error text.
#pragma once

#include <string>
#include <string_view>

namespace korva::playurl {

// 192.168.1.20:5000 -> *.*.1.20:5000; a:b:c:d -> *:*:c:d; anything else unchanged.
std::string ConvertIPAddrToAnonymousIPAddr(std::string_view addr);

}  // namespace korva::playurl
