/*
 * Checks the words given to one area of the tool, runs the command they name and words its
 * messages. dispatch picks the command and hands back its exit status. expectWords and jsonOption
 * return a status once they have printed an error, and nothing when the command may go on. Errors
 * go to standard error through usageError or failure, whose result the caller passes on as its own
 * status. writeProblem and stateFileProblem look at the file system again after a failed write to
 * work out the reason.
 */
#include "tools/kavelin-sim/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "sim/state_file.h"

namespace kavelin_sim {
namespace {

// Without a space, find gives npos and substr takes the whole text; "audio set" gives "audio".
std::string_view areaOf(std::string_view command) { return command.substr(0, command.find(' ')); }

std::string commandList(std::span<const Command> commands) {
  std::string list;
  for (const Command& command : commands) list += (list.empty() ? "" : ", ") + std::string(command.name);
  return list;
}

}  // namespace

bool isHelpWord(std::string_view word) { return word == "--help" || word == "-h" || word == "help"; }

std::string inQuotes(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    auto byte = static_cast<unsigned char>(c);
    // The cast keeps bytes from 0x80 up out of this test where char is signed, so UTF-8 text
    // passes unchanged. A newline becomes \x0a.
    if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "'";
}

int printHelp(std::string_view text) {
  std::cout << text;
  return kSuccess;
}

int usageError(std::string_view command, std::string_view message) {
  std::cerr << "kavelin-sim " << command << ": " << message << "\n"
            << "try 'kavelin-sim " << areaOf(command) << " --help'\n";
  return kUsageError;
}

int failure(std::string_view command, std::string_view message) {
  std::cerr << "kavelin-sim " << command << ": " << message << "\n";
  return kFailure;
}

int notA(std::string_view command, std::string_view what, std::string_view word) {
  return usageError(command, "not " + std::string(what) + ": " + inQuotes(word));
}

std::optional<int> expectWords(std::string_view command, Words words, std::initializer_list<std::string_view> names) {
  if (words.size() > names.size()) return usageError(command, "unexpected word: " + inQuotes(words[names.size()]));
  // With one word given for two names, names.begin()[1] is the first name that has no word.
  if (words.size() < names.size()) return usageError(command, "missing " + std::string(names.begin()[words.size()]));
  return std::nullopt;
}

std::optional<int> jsonOption(std::string_view command, Words words, bool& asJson) {
  asJson = !words.empty() && words[0] == "--json";
  if (!words.empty() && !asJson) return usageError(command, "unknown option: " + inQuotes(words[0]));
  if (words.size() > 1) return usageError(command, "unexpected word: " + inQuotes(words[1]));
  return std::nullopt;
}

int dispatch(std::string_view area, std::string_view help, std::span<const Command> commands, Words words) {
  if (words.empty()) return usageError(area, "a command is needed: " + commandList(commands));
  if (isHelpWord(words[0])) return printHelp(help);
  for (const Command& command : commands) {
    if (words[0] != command.name) continue;
    Words rest = words.subspan(1);
    // A bare "help" after a command goes to the command, since it may be a key or a value; only
    // --help and -h count here.
    if (rest.size() == 1 && rest[0] != "help" && isHelpWord(rest[0])) return printHelp(help);
    return command.run(rest);
  }
  return usageError(area, "no such command: " + inQuotes(words[0]));
}

std::string shownPath(std::string_view path) { return platform::canonicalPath(path); }

std::string writeProblem(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(path).parent_path();
  std::error_code error;
  // Creates the folders that are missing, so the checks below are made against a folder that
  // exists.
  fs::create_directories(folder, error);
  if (error) return shownPath(folder.string()) + ": " + error.message();
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return shownPath(path) + ": " + std::strerror(EISDIR);
  }
  if (::access(folder.c_str(), W_OK) != 0) return shownPath(folder.string()) + ": " + std::strerror(errno);
  // None of the checks above explains the failure, so the message names no cause.
  return shownPath(path) + ": the file could not be replaced";
}

std::string stateFileProblem(std::string_view name) {
  std::optional<std::string> path = sim::statePath(name);
  if (!path) return "no state folder (neither XDG_STATE_HOME nor a home folder is set)";
  struct stat status {};
  // Only a regular file can get this message; a missing one or a folder goes on to writeProblem.
  if (::stat(path->c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
      !sim::readState(*platform::makeSystemFiles(), name)) {
    return shownPath(*path) + ": not a JSON document (reset starts over)";
  }
  return writeProblem(*path);
}

}  // namespace kavelin_sim
