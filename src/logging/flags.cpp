#include "logging/flags.h"

#include <charconv>
#include <cstdio>

namespace korva::flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// Does not go through Var because is_bool changes both parsing (the value may be left out) and the
// usage text.
void FlagSet::BoolVar(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  Flag f;
  f.is_bool = true;
  f.def_text = def ? "true" : "false";
  f.usage = usage;
  f.set = [target](const std::string& v) -> Error {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
      *target = true;
    } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
      *target = false;
    } else {
      return Error("parse error");
    }
    return {};
  };
  flags_[name] = std::move(f);
}

void FlagSet::StringVar(std::string* target, const std::string& name, const std::string& def,
                        const std::string& usage) {
  *target = def;
  Var(name, "string", def.empty() ? "" : "\"" + def + "\"", usage, [target](const std::string& v) {
    *target = v;
    return Error();
  });
}

void FlagSet::IntVar(int64_t* target, const std::string& name, int64_t def, const std::string& usage) {
  *target = def;
  Var(name, "int", def == 0 ? "" : std::to_string(def), usage, [target](const std::string& v) -> Error {
    int64_t x = 0;
    // The whole text must be one decimal number: "12x", "+5", an empty text and an overflowing
    // value are refused, and the target keeps its old value.
    auto r = std::from_chars(v.data(), v.data() + v.size(), x);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return Error("parse error");
    *target = x;
    return {};
  });
}

void FlagSet::Var(const std::string& name, const std::string& type_name, const std::string& def_text,
                  const std::string& usage, std::function<Error(const std::string&)> set) {
  Flag f;
  f.type_name = type_name;
  f.def_text = def_text;
  f.usage = usage;
  f.set = std::move(set);
  // Registering a name again replaces the earlier flag.
  flags_[name] = std::move(f);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool && !f.type_name.empty()) line += " " + f.type_name;
    // Only a one-letter flag without a type name, such as "  -v", fits in four characters and
    // keeps its usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (f.is_bool ? f.def_text == "true" : !f.def_text.empty()) line += " (default " + f.def_text + ")";
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  rest_.clear();
  auto fail = [&](int status, const std::string& msg) -> Outcome {
    return Outcome{status, msg.empty() ? Usage() : msg + "\n" + Usage()};
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(2, "bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return fail(-1, "");
      return fail(2, "flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return fail(2, "flag needs an argument: -" + name);
      value = args[++i];
    }
    if (Error e = f.set(value)) {
      return fail(2, "invalid value \"" + value + "\" for flag -" + name + ": " + e.text());
    }
  }
  for (; i < args.size(); ++i) rest_.push_back(args[i]);
  parsed_ = true;
  return {};
}

FlagSet& CommandLine() {
  static FlagSet* set = new FlagSet();
  return *set;
}

}  // namespace korva::flags
