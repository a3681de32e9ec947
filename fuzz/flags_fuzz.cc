// Fuzzes the option parser's outcome functions over arbitrary argument
// vectors: the input cut at NUL bytes, one argument per piece.
//
// Properties checked: parseOptionList and parseArgsOutcome return one of
// their three outcomes for any vector, the same one every time; a rejected
// option comes with a message of the parser's own forms and nothing else
// does; leftovers are a tail of the list; repeatable values are trimmed;
// an empty command line ends with status 1, "-h" with 0, a parser message
// with 2; a command outcome names a real command; anything else is an
// "unknown command: " error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "args/flags.h"
#include "commands/commands.h"
#include "fuzz_support.h"
#include "text/unicode.h"

namespace {

using launcher::args::ArgsOutcome;
using launcher::args::ParseOutcome;
using launcher::fuzz::EndsWith;
using launcher::fuzz::StartsWith;

bool ParserMessage(const std::string& m) {
  return StartsWith(m, "bad flag syntax: -") ||
         StartsWith(m, "flag provided but not defined: -") ||
         (StartsWith(m, "invalid boolean value \"") &&
          EndsWith(m, ": parse error")) ||
         StartsWith(m, "flag needs an argument: -");
}

void CheckList(const std::vector<std::string>& list) {
  using namespace launcher;
  args::parseFlags flags = args::newParseFlags("launcher");
  const ParseOutcome outcome = args::parseOptionList(list, &flags);
  args::parseFlags again_flags = args::newParseFlags("launcher");
  const ParseOutcome again = args::parseOptionList(list, &again_flags);
  FUZZ_CHECK(again.kind == outcome.kind && again.message == outcome.message,
             outcome.message);
  switch (outcome.kind) {
    case ParseOutcome::kParsed: {
      FUZZ_CHECK(outcome.message.empty(), outcome.message);
      FUZZ_CHECK(flags.leftovers.size() <= list.size(),
                 "more leftovers than arguments");
      const size_t from = list.size() - flags.leftovers.size();
      FUZZ_CHECK(std::equal(flags.leftovers.begin(), flags.leftovers.end(),
                            list.begin() + static_cast<std::ptrdiff_t>(from)),
                 "leftovers are not the tail of the list");
      FUZZ_CHECK(flags.leftovers == again_flags.leftovers, "leftovers differ");
      for (const auto* array : {&flags.jvmOpt, &flags.systemPropertiesOpt}) {
        FUZZ_CHECK(array->values.size() <= list.size(),
                   "more values than arguments");
        for (const std::string& value : array->values) {
          FUZZ_CHECK(text::TrimSpace(value) == value, value);
        }
      }
      break;
    }
    case ParseOutcome::kHelp:
      FUZZ_CHECK(outcome.message.empty(), outcome.message);
      break;
    case ParseOutcome::kFailed:
      FUZZ_CHECK(ParserMessage(outcome.message), outcome.message);
      break;
    default:
      FUZZ_CHECK(false, "an outcome outside the three");
  }
}

void CheckArguments(const std::vector<std::string>& arguments) {
  using namespace launcher;
  // "-Dx" and "-Jx" split in two, everything else unchanged.
  const std::vector<std::string> list = args::transformArgs(arguments);
  size_t at = 0;
  for (const std::string& arg : arguments) {
    FUZZ_CHECK(at < list.size(), "transformArgs lost an argument");
    if (arg.size() > 2 && arg[0] == '-' && (arg[1] == 'D' || arg[1] == 'J')) {
      FUZZ_CHECK(at + 1 < list.size() && list[at].size() == 2 &&
                     list[at] + list[at + 1] == arg,
                 arg);
      at += 2;
    } else {
      FUZZ_CHECK(list[at] == arg, arg);
      ++at;
    }
  }
  FUZZ_CHECK(at == list.size(), "transformArgs added an argument");

  args::parseFlags flags = args::newParseFlags("launcher");
  const ArgsOutcome outcome = args::parseArgsOutcome(arguments, &flags);
  args::parseFlags again_flags = args::newParseFlags("launcher");
  const ArgsOutcome again = args::parseArgsOutcome(arguments, &again_flags);
  FUZZ_CHECK(again.kind == outcome.kind && again.command == outcome.command &&
                 again.status == outcome.status &&
                 again.parser_message == outcome.parser_message &&
                 again.error.Message() == outcome.error.Message(),
             "a second parse came to another outcome");
  switch (outcome.kind) {
    case ArgsOutcome::kCommand:
      FUZZ_CHECK(outcome.command != commands::Command::Unknown,
                 "unknown command");
      FUZZ_CHECK(!outcome.error && outcome.parser_message.empty(), "a message");
      break;
    case ArgsOutcome::kExit:
      FUZZ_CHECK(outcome.status >= 0 && outcome.status <= 2,
                 std::to_string(outcome.status));
      FUZZ_CHECK((outcome.status == 1) == arguments.empty(), "status 1");
      FUZZ_CHECK((outcome.status == 2) == !outcome.parser_message.empty(),
                 outcome.parser_message);
      if (outcome.status == 2) {
        FUZZ_CHECK(ParserMessage(outcome.parser_message),
                   outcome.parser_message);
      }
      break;
    case ArgsOutcome::kError:
      FUZZ_CHECK(StartsWith(outcome.error.Message(), "unknown command: "),
                 outcome.error.Message());
      break;
    default:
      FUZZ_CHECK(false, "an outcome outside the three");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments =
      launcher::fuzz::SplitAtNul(data, size);
  CheckList(arguments);
  CheckArguments(arguments);
  return 0;
}
