// The table of identified ZLMP TCP client connections (server/conn_table.h).
#pragma once

#include "server/conn_table.h"

namespace korva::server {

class ZLMPConnManager final : public zlmpConnTable {
 public:
  ZLMPConnManager() : zlmpConnTable("[ZLMPConnManager]") {}
};

// The process's table, created empty on first use and never destroyed.
ZLMPConnManager& ProcessZLMPConnManager();

}  // namespace korva::server
