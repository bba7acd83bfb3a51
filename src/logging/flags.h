// The process command line, in the usual single-dash style: "-name value",
// "-name=value", "--name=value"; boolean options take no value ("-name" or
// "-name=false"). An unknown option prints the usage and exits with status 2;
// "-h" or "-help" prints it and exits with status 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "logging/error.h"

namespace korva::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program = "korva");

  // Each registration binds a variable that Parse fills; the variable takes the default now.
  void BoolVar(bool* target, const std::string& name, bool def, const std::string& usage);
  void StringVar(std::string* target, const std::string& name, const std::string& def,
                 const std::string& usage);
  void IntVar(int64_t* target, const std::string& name, int64_t def, const std::string& usage);
  // A value of the caller's own kind; `set` refuses a bad text with an error.
  void Var(const std::string& name, const std::string& type_name, const std::string& def_text,
           const std::string& usage, std::function<Error(const std::string&)> set);

  // Parses args (without the program name). Never exits: a bad command line or a help
  // request comes back with the text to show and the exit status it calls for, and the
  // caller ends the process its own way.
  struct Outcome {
    int status = 0;  // 0 parsed; 2 bad command line; -1 help asked for
    std::string message;
  };
  Outcome Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<std::string>& Rest() const { return rest_; }
  void SetProgram(std::string program) { program_ = std::move(program); }
  const std::string& Program() const { return program_; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string type_name;  // "" for booleans
    std::string def_text;
    std::string usage;
    bool is_bool = false;
    std::function<Error(const std::string&)> set;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  bool parsed_ = false;
  std::vector<std::string> args_;
  std::vector<std::string> rest_;
};

// The one command line of the process.
FlagSet& CommandLine();

}  // namespace korva::flags
