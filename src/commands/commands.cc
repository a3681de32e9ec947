#include "commands/commands.h"

#include "text/unicode.h"

namespace launcher::commands {

namespace {

// Lower-cases `word` into ASCII. Only A-Z and the two characters whose
// lower case is an ASCII letter (KELVIN SIGN and CAPITAL I WITH DOT ABOVE)
// can take part in a command word; anything else fails the match.
bool LowerAscii(std::string_view word, std::string* out) {
  while (!word.empty()) {
    size_t size;
    const char32_t c = text::DecodeRune(word, &size);
    word.remove_prefix(size);
    if (c >= 'A' && c <= 'Z') {
      out->push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c == 0x212A) {
      out->push_back('k');
    } else if (c == 0x0130) {
      out->push_back('i');
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Command ParseCommand(std::string_view word) {
  std::string lower;
  if (!LowerAscii(word, &lower)) return Command::Unknown;
  if (lower == "run") return Command::Run;
  if (lower == "start") return Command::Start;
  if (lower == "stop") return Command::Stop;
  if (lower == "restart") return Command::Restart;
  if (lower == "kill") return Command::Kill;
  if (lower == "status") return Command::Status;
  if (lower == "help") return Command::Help;
  return Command::Unknown;
}

bool IsCommand(std::string_view word) {
  return ParseCommand(word) != Command::Unknown;
}

std::vector<std::string> ListAll() {
  return {"run", "start", "stop", "restart", "status", "kill", "help"};
}

bool StartsJava(Command command) {
  return command == Command::Run || command == Command::Start || command == Command::Restart;
}

std::vector<std::string> RewriteArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    out.push_back(arg == "restart" ? "start" : arg);
  }
  return out;
}

}  // namespace launcher::commands
