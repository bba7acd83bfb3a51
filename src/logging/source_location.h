// The caller's file and line for log records. clang 14 with libstdc++ 12 (the fuzz
// build) has no std::source_location; the compiler's builtins give the same there.
#pragma once

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace korva::logging {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace korva::logging
