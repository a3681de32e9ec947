#include "args/flags.h"

#include <unistd.h>

#include <algorithm>

#include "console.h"
#include "fd/fd.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "version.h"

namespace launcher::args {

namespace {

enum class Kind { kBool, kString, kArray };

// One option name; verbose and v share a field.
struct OptionDef {
  const char* name;
  Kind kind;
  // The member pointer that matches `kind` is set and the other two stay null. parseOptionList
  // picks one by `kind` without a null check, so build entries through Bool, Text and Array, which
  // keep the pair consistent.
  bool parseFlags::*flag = nullptr;
  std::string parseFlags::*text = nullptr;
  ArrayFlags parseFlags::*array = nullptr;
  const char* help;
};

OptionDef Bool(const char* name, bool parseFlags::*f, const char* help) {
  return {name, Kind::kBool, f, nullptr, nullptr, help};
}
OptionDef Text(const char* name, std::string parseFlags::*f, const char* help) {
  return {name, Kind::kString, nullptr, f, nullptr, help};
}
OptionDef Array(const char* name, ArrayFlags parseFlags::*f, const char* help) {
  return {name, Kind::kArray, nullptr, nullptr, f, help};
}

// In ascending byte order of the names, the order of the option list.
const std::vector<OptionDef>& Definitions() {
  // Built and sorted on the first call, then never changed, so the pointers Lookup returns into it
  // stay valid.
  static const std::vector<OptionDef> defs = [] {
    std::vector<OptionDef> d = {
        Bool("help", &parseFlags::helpOpt, "Displays help"),
        Bool("verbose", &parseFlags::verboseOpt, "Verbose output"),
        Bool("v", &parseFlags::verboseOpt, "Verbose output"),
        Text("etc-dir", &parseFlags::etcDirOpt, "Defaults to INSTALL_PATH/etc"),
        Text("launcher-config", &parseFlags::launcherConfigOpt,
             "Defaults to INSTALL_PATH/bin/launcher.properties"),
        Text("node-config", &parseFlags::nodeConfigOpt,
             "Defaults to ETC_DIR/node.properties"),
        Text("jvm-config", &parseFlags::jvmConfigOpt, "Defaults to ETC_DIR/jvm.config"),
        Text("config", &parseFlags::configOpt, "Defaults to ETC_DIR/config.properties"),
        Text("secrets-config", &parseFlags::secretsConfigOpt,
             "Defaults to ETC_DIR/secrets.toml"),
        Text("log-levels-file", &parseFlags::logLevelsFileOpt,
             "Defaults to ETC_DIR/log.properties"),
        Text("jvm-dir", &parseFlags::jvmDir, "JVM installation directory"),
        Text("data-dir", &parseFlags::dataDirOpt, "Defaults to INSTALL_PATH"),
        Text("pid-file", &parseFlags::pidFileOpt,
             "Defaults to DATA_DIR/var/run/launcher.pid"),
        Text("launcher-log-file", &parseFlags::launcherLogFileOpt,
             "Defaults to DATA_DIR/var/log/launcher.log (only in daemon mode)"),
        Text("server-log-file", &parseFlags::serverLogFileOpt,
             "Defaults to DATA_DIR/var/log/server.log (only in daemon mode)"),
        Array("J", &parseFlags::jvmOpt, "Sets a JVM option. Can be used multiple times"),
        Array("D", &parseFlags::systemPropertiesOpt,
              "Set a Java system property. Can be used multiple times"),
    };
    // The views make this compare text; comparing the raw `const char*` would order by address.
    // Upper case sorts first, so D and J precede config, and v precedes verbose.
    std::sort(d.begin(), d.end(), [](const OptionDef& a, const OptionDef& b) {
      return std::string_view(a.name) < std::string_view(b.name);
    });
    return d;
  }();
  return defs;
}

const OptionDef* Lookup(std::string_view name) {
  for (const OptionDef& def : Definitions()) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// Accepts just these spellings; "yes", "tRUE" and an empty string return false and leave `*out` as
// it was.
bool ParseBool(std::string_view s, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

void ArrayFlags::Set(const std::string& value) {
  values.push_back(text::TrimSpace(value));
}

std::string ArrayFlags::String() const { return text::Join(values, " "); }

parseFlags newParseFlags(const std::string& program_name) {
  parseFlags flags;
  flags.programName = program_name;
  return flags;
}

std::vector<std::string> transformArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // A bare "-D" stays whole and takes the next word as its value. "-D=x=y" becomes "-D" and
    // "=x=y", so the parser never sees that first "=" as a separator. "--Dx" has a dash as its
    // second byte and passes unchanged.
    if (arg.size() > 2 && arg[0] == '-' && (arg[1] == 'D' || arg[1] == 'J')) {
      out.push_back(arg.substr(0, 2));
      out.push_back(arg.substr(2));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

// On kHelp or kFailed, options before the stopping point have already been stored, while
// `leftovers` is not written.
ParseOutcome parseOptionList(const std::vector<std::string>& list, parseFlags* flags) {
  size_t i = 0;
  auto done = [&](size_t from) {
    flags->leftovers.assign(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
    return ParseOutcome{};
  };
  while (i < list.size()) {
    const std::string& arg = list[i];
    // An empty word, a lone "-" or a word without a dash ends the options and stays in the
    // leftovers, with everything behind it: "foo -v" does not set verbose.
    if (arg.size() < 2 || arg[0] != '-') return done(i);
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return done(i + 1);  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kFailed, "bad flag syntax: " + arg};
    }
    // From here `i` points at the word after the option, the candidate for its value.
    ++i;
    bool has_value = false;
    std::string value;
    // The first "=" splits, so "--config=a=b" yields config and "a=b". "--config=" counts as
    // having a value, an empty one, and does not take the next word.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const OptionDef* def = Lookup(name);
    if (def == nullptr) {
      // h is not in the table, so it is recognised only after the lookup fails; "-h", "--h" and
      // "-h=x" all end here.
      if (name == "h") return {ParseOutcome::kHelp, ""};
      return {ParseOutcome::kFailed, "flag provided but not defined: -" + name};
    }
    if (def->kind == Kind::kBool) {
      // A boolean never takes the next word: "--verbose false" sets true and leaves "false" as a
      // leftover.
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return {ParseOutcome::kFailed, "invalid boolean value " + text::Quote(value) +
                                           " for -" + name + ": parse error"};
      }
      flags->*(def->flag) = b;
      continue;
    }
    if (!has_value) {
      if (i >= list.size()) {
        return {ParseOutcome::kFailed, "flag needs an argument: -" + name};
      }
      value = list[i++];
    }
    // A repeated string option overwrites its earlier value, while an array option appends.
    if (def->kind == Kind::kString) {
      flags->*(def->text) = value;
    } else {
      (flags->*(def->array)).Set(value);
    }
  }
  return done(i);
}

std::vector<std::string> UsageHeader(const std::string& program_name) {
  // Each inserted value is yellow inside a green line; the inner reset ends
  // the green too, and the outer one follows the line feed.
  auto line = [](std::string_view before, std::string_view value, std::string_view after) {
    std::string body(before);
    body += Colour(33, value);
    body.append(after);
    body += "\n";
    return Colour(32, body);
  };
  std::vector<std::string> lines;
  const std::string version = Version;
  if (!version.empty()) lines.push_back(line("Corvane launcher version: ", version, ""));
  lines.push_back(line("Usage: ", program_name, " [options] command"));
  lines.push_back(line("Commands available: ", text::Join(commands::ListAll(), ", "), ""));
  lines.push_back(Colour(32, "Configuration options:\n"));
  return lines;
}

std::string UsageOptions() {
  std::string out;
  for (const OptionDef& def : Definitions()) {
    std::string entry = std::string("  -") + def.name;
    if (def.kind == Kind::kString) entry += " string";
    if (def.kind == Kind::kArray) entry += " value";
    // "  -v" is exactly 4 bytes, so its help follows on the same line; longer entries such as "
    // -D value" put it on a line of its own.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += def.help;
    entry += "\n";
    out += entry;
  }
  return out;
}

void parseFlags::PrintUsage() const {
  for (const std::string& line : UsageHeader(programName)) {
    fd::WriteAll(1, line, "/dev/stdout").IgnoreError();
  }
  fd::WriteAll(2, UsageOptions(), "/dev/stderr").IgnoreError();
}

void ExitWithUsage(const parseFlags& flags, int status, const std::string& message) {
  if (!message.empty()) {
    fd::WriteAll(2, message + "\n", "/dev/stderr").IgnoreError();
  }
  flags.PrintUsage();
  _exit(status);
}

// `flags` must be fresh: array options append to what is there, and options not given keep their
// old values.
ArgsOutcome parseArgsOutcome(const std::vector<std::string>& arguments, parseFlags* flags) {
  ArgsOutcome result;
  if (arguments.empty()) {
    result.kind = ArgsOutcome::kExit;
    result.status = 1;
    return result;
  }
  std::vector<std::string> list = transformArgs(arguments);
  // The empty case has returned above and transformArgs never shortens the list, so list[0]
  // exists. It is copied because the erase below shifts the elements.
  const std::string first = list[0];
  const bool command_first = commands::IsCommand(first);
  // parseOptionList stops at the first word without a dash, so a command left in front would hide
  // every option after it.
  if (command_first) list.erase(list.begin());
  ParseOutcome parsed = parseOptionList(list, flags);
  // Help and failures are handled before the command, so "run -h" ends the process instead of
  // running.
  if (parsed.kind == ParseOutcome::kHelp) {
    result.kind = ArgsOutcome::kExit;
    result.status = 0;
    return result;
  }
  if (parsed.kind == ParseOutcome::kFailed) {
    result.kind = ArgsOutcome::kExit;
    result.status = 2;
    result.parser_message = parsed.message;
    return result;
  }
  if (command_first) {
    // Words after the command, command words among them, are ignored.
    result.command = commands::ParseCommand(first);
    return result;
  }
  if (flags->helpOpt) {
    result.command = commands::Command::Help;
    return result;
  }
  // Exactly one leftover is required here: "-v run extra" is an error, although "run -v extra" is
  // accepted.
  if (flags->leftovers.size() == 1 && commands::IsCommand(flags->leftovers[0])) {
    result.command = commands::ParseCommand(flags->leftovers[0]);
    return result;
  }
  result.kind = ArgsOutcome::kError;
  result.error = errors::Error::New("unknown command: " + text::Join(flags->leftovers, " "));
  return result;
}

errors::Error ParseArgs(const std::string& program_name,
                        const std::vector<std::string>& arguments,
                        commands::Command* command, parseFlags* flags) {
  *flags = newParseFlags(program_name);
  ArgsOutcome outcome = parseArgsOutcome(arguments, flags);
  switch (outcome.kind) {
    case ArgsOutcome::kCommand:
      *command = outcome.command;
      return {};
    case ArgsOutcome::kError:
      return outcome.error;
    case ArgsOutcome::kExit:
      break;
  }
  ExitWithUsage(*flags, outcome.status, outcome.parser_message);
}

}  // namespace launcher::args
