// The plain logger: one line per message on standard error, prefixed with the local
// date and time ("2006/01/02 15:04:05 "). Used for start-up lines and fatal start-up
// failures; it does not go through the leveled logger.
//
// Once standard error is redirected into "stack.log", what the process writes to it also
// goes to the standard error it started with (a terminal, the journal), unless that was
// /dev/null: see KeepOriginalStderr.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "logging/format.h"

namespace korva::plog {

void Write(std::string text);  // adds the prefix and a final newline if missing
// Flushes the leveled logger and ends the process at once: no exit handlers and no static
// destructors, which would tear OpenSSL and the logger down under threads still running.
// From any thread; when several fail at once, the first one's status wins.
[[noreturn]] void Exit(int status);

// Before standard error is redirected: keeps a copy of it for WriteStderr, unless it is
// /dev/null or closed. Once.
void KeepOriginalStderr();
// Writes all of `text` to standard error and to the copy kept, if any.
void WriteStderr(std::string_view text);

template <class... A>
void Printf(std::string_view fmt, const A&... a) {
  Write(Sprintf(fmt, a...));
}

template <class... A>
void Println(const A&... a) {
  const std::array<fmtlayer::Arg, sizeof...(A)> args{fmtlayer::MakeArg(a)...};
  std::string out;
  fmtlayer::AppendLine(out, args);
  Write(std::move(out));
}

// Writes the values (a blank only between two neighbours that are both not texts) and
// ends the process with status 1 (see Exit).
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  const std::array<fmtlayer::Arg, sizeof...(A)> args{fmtlayer::MakeArg(a)...};
  std::string out;
  fmtlayer::AppendBare(out, args);
  Write(std::move(out));
  Exit(1);
}

template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... a) {
  Write(Sprintf(fmt, a...));
  Exit(1);
}

}  // namespace korva::plog
