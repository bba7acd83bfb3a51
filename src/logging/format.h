// Lenient printf-style formatting for log lines and error texts.
//
// The system's formats are printf-like with a few extra verbs: "%v" prints a value in
// its default form (a list as "[a b c]", an error as its text), "%+v" prints a record
// with its field names, "%p" prints an address as 0x... . A verb that does not suit
// its argument prints the argument in its default form instead: formatting never
// throws and never fails, because a log line must not take the process down.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logging/error.h"

namespace korva {
namespace fmtlayer {

enum class Kind : uint8_t { kInt, kUint, kDouble, kBool, kString, kPointer, kError, kCustom };

// One argument, by reference: valid for the duration of the formatting call.
struct Arg {
  Kind kind = Kind::kString;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    const void* p;
  } v{};
  std::string_view s;
  void (*custom)(std::string& out, const void* obj, bool plus) = nullptr;
};

// A type opts into "%v"/"%+v" by providing, next to it, a function
//   void AppendValue(std::string& out, const T& value, bool plus);
template <class T>
concept HasAppendValue = requires(std::string& out, const T& v) { AppendValue(out, v, true); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

Arg MakeStringArg(std::string_view s);
void AppendDefault(std::string& out, const Arg& a, bool plus);

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Kind::kBool;
    a.v.b = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Kind::kInt;
    a.v.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Kind::kInt;
    a.v.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Kind::kUint;
    a.v.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Kind::kDouble;
    a.v.d = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a = MakeStringArg(v ? std::string_view(v) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a = MakeStringArg(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Kind::kError;
    a.v.p = &v;
  } else if constexpr (std::is_same_v<D, std::atomic<bool>>) {
    a.kind = Kind::kBool;
    a.v.b = v.load();
  } else if constexpr (std::is_same_v<D, std::atomic<int64_t>>) {
    a.kind = Kind::kInt;
    a.v.i = v.load();
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
    a.kind = Kind::kPointer;
    a.v.p = static_cast<const void*>(v);
  } else if constexpr (HasAppendValue<D>) {
    a.kind = Kind::kCustom;
    a.v.p = &v;
    a.custom = [](std::string& out, const void* obj, bool plus) {
      AppendValue(out, *static_cast<const D*>(obj), plus);
    };
  } else if constexpr (IsVector<D>::value) {
    a.kind = Kind::kCustom;
    a.v.p = &v;
    a.custom = [](std::string& out, const void* obj, bool plus) {
      const auto& vec = *static_cast<const D*>(obj);
      out.push_back('[');
      for (size_t k = 0; k < vec.size(); ++k) {
        if (k) out.push_back(' ');
        AppendDefault(out, MakeArg(vec[k]), plus);
      }
      out.push_back(']');
    };
  } else {
    static_assert(sizeof(D) == 0, "no text form for this type: give it AppendValue(out, value, plus)");
  }
  return a;
}

// Appends the formatted text of `fmt` with `args` to `out`.
void AppendFormat(std::string& out, std::string_view fmt, std::span<const Arg> args);
// Line form: every operand in its default form, separated by single blanks, then "\n".
void AppendLine(std::string& out, std::span<const Arg> args);
// Bare form: operands back to back, with a blank only between two neighbours that are
// both not texts.
void AppendBare(std::string& out, std::span<const Arg> args);

}  // namespace fmtlayer

template <class... A>
void AppendF(std::string& out, std::string_view fmt, const A&... a) {
  const std::array<fmtlayer::Arg, sizeof...(A)> args{fmtlayer::MakeArg(a)...};
  fmtlayer::AppendFormat(out, fmt, args);
}

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  std::string out;
  AppendF(out, fmt, a...);
  return out;
}

// Values separated by single blanks, without the trailing newline.
template <class... A>
std::string Sprintln(const A&... a) {
  const std::array<fmtlayer::Arg, sizeof...(A)> args{fmtlayer::MakeArg(a)...};
  std::string out;
  fmtlayer::AppendLine(out, args);
  out.pop_back();
  return out;
}

template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  return Error(Sprintf(fmt, a...));
}

}  // namespace korva
