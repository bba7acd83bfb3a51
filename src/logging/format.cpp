/*
 * Turns printf-like format strings and type-tagged arguments into text appended to a caller's
 * string. AppendFormat walks the format, collects the flags, width and precision of a conversion
 * in a Spec, and hands the next argument to AppendVerb. Formatted numbers mostly go through
 * snprintf, which applies the width itself; other text is appended first and then widened by Pad.
 * AppendLine and AppendBare take no format and print through AppendDefault. A mismatch between
 * format and arguments leaves a marker in the text instead of raising an error.
 */
#include "logging/format.h"

#include <charconv>
#include <cstdio>

namespace korva::fmtlayer {
namespace {

// A width or prec of -1 means none was given; a prec of 0 is a real value, as in "%.0f" or "%.f".
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Widens what was appended since start to sp.width bytes and leaves earlier text alone: "ab" at
// width 5 gains three fill bytes. Minus is tested first, so left-aligned text gets blanks on the
// right even when zero is set.
void Pad(std::string& out, size_t start, const Spec& sp) {
  size_t len = out.size() - start;
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) return;
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    out.append(fill, ' ');
  } else {
    out.insert(start, fill, sp.zero ? '0' : ' ');
  }
}

// printf for one number with the conversion's flags; `conv` is the length modifier and verb.
template <class V>
void AppendNumber(std::string& out, const Spec& sp, const char* conv, V value) {
  // The longest conversion needs a percent sign, five flags, three width digits, a dot with three
  // precision digits, three conv characters and the terminator: 17 bytes.
  char f[32];
  char* p = f;
  *p++ = '%';
  if (sp.minus) *p++ = '-';
  if (sp.plus) *p++ = '+';
  if (sp.sharp) *p++ = '#';
  if (sp.zero) *p++ = '0';
  if (sp.space) *p++ = ' ';
  // The cap at 999 keeps the digits within the 8 bytes given to snprintf; a truncated write would
  // return more than it stored and move p too far.
  if (sp.width >= 0) p += std::snprintf(p, 8, "%d", sp.width > 999 ? 999 : sp.width);
  if (sp.prec >= 0) p += std::snprintf(p, 8, ".%d", sp.prec > 999 ? 999 : sp.prec);
  while (*conv) *p++ = *conv++;
  *p = 0;
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, f, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // A result over 127 characters, such as 1e300 under "%f", is printed again into a string of the
  // exact size; the extra byte holds the terminator and is then dropped.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f, value);
  big.pop_back();
  out += big;
}

// Uses the fewest digits that read back as the same double, so 0.1 gives "0.1".
void AppendShortestDouble(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void AppendPointer(std::string& out, const void* p) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "0x%llx",
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  out.append(buf, static_cast<size_t>(n));
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  // Unsigned bytes keep the shifted index within 0 to 15; a negative char would index before the
  // table.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up are copied unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Cases that return have had their width applied by snprintf; those that break still need Pad at
// the end. A new case must pick the exit that matches how it wrote its text.
void AppendVerb(std::string& out, char verb, const Spec& sp, const Arg& a) {
  size_t start = out.size();
  switch (a.kind) {
    case Kind::kInt:
      switch (verb) {
        case 'x': AppendNumber(out, sp, "llx", static_cast<long long>(a.v.i)); return;
        case 'X': AppendNumber(out, sp, "llX", static_cast<long long>(a.v.i)); return;
        case 'o': AppendNumber(out, sp, "llo", static_cast<long long>(a.v.i)); return;
        case 'c': out.push_back(static_cast<char>(a.v.i)); break;
        case 'f': case 'F': case 'e': case 'g':
          AppendNumber(out, sp, verb == 'f' || verb == 'F' ? "f" : verb == 'e' ? "e" : "g",
                       static_cast<double>(a.v.i));
          return;
        default: AppendNumber(out, sp, "lld", static_cast<long long>(a.v.i)); return;
      }
      break;
    case Kind::kUint:
      switch (verb) {
        case 'x': AppendNumber(out, sp, "llx", static_cast<unsigned long long>(a.v.u)); return;
        case 'X': AppendNumber(out, sp, "llX", static_cast<unsigned long long>(a.v.u)); return;
        case 'o': AppendNumber(out, sp, "llo", static_cast<unsigned long long>(a.v.u)); return;
        case 'c': out.push_back(static_cast<char>(a.v.u)); break;
        case 'f': case 'F': case 'e': case 'g':
          AppendNumber(out, sp, verb == 'f' || verb == 'F' ? "f" : verb == 'e' ? "e" : "g",
                       static_cast<double>(a.v.u));
          return;
        default: AppendNumber(out, sp, "llu", static_cast<unsigned long long>(a.v.u)); return;
      }
      break;
    case Kind::kDouble:
      switch (verb) {
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
          char conv[2] = {verb, 0};
          AppendNumber(out, sp, conv, a.v.d);
          return;
        }
        case 'd': AppendNumber(out, sp, "lld", static_cast<long long>(a.v.d)); return;
        default:
          // Only an explicit precision asks for fixed digits here: 2.5 prints as "2.5" under "%v"
          // and as "2.50" under "%.2v".
          if (sp.prec >= 0) {
            AppendNumber(out, sp, "f", a.v.d);
            return;
          }
          AppendShortestDouble(out, a.v.d);
      }
      break;
    case Kind::kString:
      switch (verb) {
        case 'q': AppendQuoted(out, a.s); break;
        case 'x': AppendHexBytes(out, a.s, false); break;
        case 'X': AppendHexBytes(out, a.s, true); break;
        default:
          // Precision cuts text by bytes, not characters: "%.3s" makes "kor" of "korva".
          if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < a.s.size()) {
            out.append(a.s.substr(0, static_cast<size_t>(sp.prec)));
          } else {
            out.append(a.s);
          }
      }
      break;
    case Kind::kPointer:
      if (verb == 'x' || verb == 'X' || verb == 'd') {
        AppendNumber(out, sp, verb == 'd' ? "llu" : (verb == 'x' ? "llx" : "llX"),
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.v.p)));
        return;
      }
      AppendPointer(out, a.v.p);
      break;
    case Kind::kBool:
    case Kind::kError:
    case Kind::kCustom:
      if (verb == 'q' && a.kind == Kind::kError) {
        AppendQuoted(out, static_cast<const Error*>(a.v.p)->text());
        break;
      }
      AppendDefault(out, a, sp.plus);
      break;
  }
  Pad(out, start, sp);
}

}  // namespace

// Keeps a view and copies nothing, so the text must live until formatting is done.
Arg MakeStringArg(std::string_view s) {
  Arg a;
  a.kind = Kind::kString;
  a.s = s;
  return a;
}

void AppendDefault(std::string& out, const Arg& a, bool plus) {
  switch (a.kind) {
    case Kind::kInt: {
      // 24 bytes hold any 64-bit integer: the longest, the smallest int64_t, takes 20 with its
      // sign.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, a.v.i);
      out.append(buf, r.ptr);
      break;
    }
    case Kind::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, a.v.u);
      out.append(buf, r.ptr);
      break;
    }
    case Kind::kDouble: AppendShortestDouble(out, a.v.d); break;
    case Kind::kBool: out += a.v.b ? "true" : "false"; break;
    case Kind::kString: out.append(a.s); break;
    case Kind::kPointer: AppendPointer(out, a.v.p); break;
    case Kind::kError: {
      const auto* e = static_cast<const Error*>(a.v.p);
      out += *e ? std::string_view(e->text()) : std::string_view("<nil>");
      break;
    }
    case Kind::kCustom: a.custom(out, a.v.p, plus); break;
  }
}

// Arguments are consumed strictly left to right; argi is the next unused one.
void AppendFormat(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  size_t argi = 0;
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < n; ++i) {
      char c = fmt[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == ' ') sp.space = true;
      else break;
    }
    // A leading zero was already taken as a flag, so "%06.2f" reads as zero, width 6, precision 2
    // and turns 3.14159 into "003.14".
    while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      // Clamping after each digit keeps the next multiplication by ten within int, however long
      // the digit run is.
      if (sp.width > 100000) sp.width = 100000;
      ++i;
    }
    if (i < n && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        if (sp.prec > 100000) sp.prec = 100000;
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    // A literal percent uses up no argument, even with flags or a width in front of it.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // "%d" with no argument left becomes "%!d(MISSING)", and the rest of the format is still
    // processed.
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    AppendVerb(out, verb, sp, args[argi++]);
  }
  // Unused arguments are shown rather than dropped: the format "a" with 1 and 2 gives "a%!(EXTRA
  // 1, 2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      AppendDefault(out, args[k], false);
    }
    out.push_back(')');
  }
}

void AppendLine(std::string& out, std::span<const Arg> args) {
  for (size_t k = 0; k < args.size(); ++k) {
    if (k) out.push_back(' ');
    AppendDefault(out, args[k], false);
  }
  out.push_back('\n');
}

void AppendBare(std::string& out, std::span<const Arg> args) {
  for (size_t k = 0; k < args.size(); ++k) {
    // The operands "a", 1, 2, "b" give "a1 2b": only the two numbers are neighbours without a text
    // between them.
    if (k && args[k].kind != Kind::kString && args[k - 1].kind != Kind::kString) out.push_back(' ');
    AppendDefault(out, args[k], false);
  }
}

}  // namespace korva::fmtlayer
