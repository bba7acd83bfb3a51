// The table of identified WebSocket client connections (server/conn_table.h).
#pragma once

#include "server/conn_table.h"

namespace korva::server {

class ZLMPWsConnManager final : public zlmpConnTable {
 public:
  ZLMPWsConnManager() : zlmpConnTable("[ZLMPWsConnManager]") {}
};

// The process's table, created empty on first use and never destroyed.
ZLMPWsConnManager& ProcessZLMPWsConnManager();

}  // namespace korva::server
