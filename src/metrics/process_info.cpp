/*
 * Reads the process's own figures from /proc, reporting a failed read as an empty string or -1.
 */
#include "metrics/process_info.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korva::metrics {

std::string ReadProcFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t StatusField(const std::string& status, const std::string& key) {
  // The leading newline pins the key to a line start, so a key on the text's first line is not
  // found.
  auto pos = status.find("\n" + key + ":");
  if (pos == std::string::npos) return -1;
  return std::strtoll(status.c_str() + pos + key.size() + 2, nullptr, 10);
}

int64_t OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace korva::metrics
