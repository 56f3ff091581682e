#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What every area of the tool shares: its exit statuses, its help and error messages, and
// the dispatch of an area's words to its commands.
namespace kavelin_sim {

using Words = std::span<const std::string>;

constexpr int kSuccess = 0;
constexpr int kFailure = 1;     // the command could not be carried out
constexpr int kUsageError = 2;  // the command was malformed; nothing was written

// "--help", "-h" or "help".
bool isHelpWord(std::string_view word);

// The word as messages show it: in single quotes, control characters escaped.
std::string inQuotes(std::string_view word);

// The help on standard output; status 0.
int printHelp(std::string_view text);

// "kavelin-sim COMMAND: MESSAGE" and where to look, on standard error; status 2.
// COMMAND is the area and, where known, the command ("audio set").
int usageError(std::string_view command, std::string_view message);

// "kavelin-sim COMMAND: MESSAGE" on standard error; status 1.
int failure(std::string_view command, std::string_view message);

// A usage error for a word that is not what its place needs: "not WHAT: 'word'".
int notA(std::string_view command, std::string_view what, std::string_view word);

// A usage error when `words` is not exactly one word per name (the names say what is
// missing); none when the count is right.
std::optional<int> expectWords(std::string_view command, Words words, std::initializer_list<std::string_view> names);

// The optional --json of a show command: sets `asJson`; a usage error's status for any
// other word.
std::optional<int> jsonOption(std::string_view command, Words words, bool& asJson);

struct Command {
  std::string_view name;
  int (*run)(Words words);  // the words after the command's name
};

// Runs the command that the first word names. No word, or an unknown one, is a usage error
// that lists the commands; a help word (also as the only word after a command) prints `help`.
int dispatch(std::string_view area, std::string_view help, std::span<const Command> commands, Words words);

// A path as the tool shows it: the one spelling that lock names are made from, whatever the
// variables' spelling.
std::string shownPath(std::string_view path);

// Why a file at `path` could not be written, as far as can be seen afterwards: "PATH: reason".
std::string writeProblem(const std::string& path);

}  // namespace kavelin_sim

namespace kavelin_sim {

// Why the simulator's state document `name` ("audio", "bluetooth") could not be changed:
// no state folder, a file that is no JSON document, or the path and the system's reason.
std::string stateFileProblem(std::string_view name);

}  // namespace kavelin_sim
