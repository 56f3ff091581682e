/*
 * Turns the command line into one call of an area's function, and its result into the exit status.
 * run picks the area from the first word through the kAreas table, which also feeds the help and
 * the error messages, and hands the remaining words on. main passes the status through
 * withOutputWritten as its last step, so that a command whose output was lost does not end with 0.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kavelin-sim/commands.h"

#ifndef KAVELIN_VERSION
#error "KAVELIN_VERSION must give the project's version"
#endif

namespace {

using kavelin_sim::Area;

// One line per area; the areas print their own help.
constexpr Area kAreas[] = {
    {"audio", "set up and show the simulated audio devices", kavelin_sim::audioCommand},
    {"bluetooth", "set up and show the simulated Bluetooth controller", kavelin_sim::bluetoothCommand},
    {"defaults", "read and write the preferences suite, as macOS defaults does", kavelin_sim::defaultsCommand},
    {"handover", "show and edit the handover-mark file", kavelin_sim::handoverCommand},
    {"explain", "what a guard would do now if its parent ended, changing nothing", kavelin_sim::explainCommand},
};

std::string help() {
  std::string text =
      "usage: kavelin-sim AREA COMMAND [ARGUMENT...]\n"
      "Sets up and shows what KavelinGuard works on in its Linux build: the simulated audio\n"
      "devices and Bluetooth controller, the main application's preferences suite and the\n"
      "handover-mark file.\n\nareas:\n";
  for (const Area& area : kAreas) {
    std::string name(area.name);
    // Pads to a column of 12, but with at least one space: "audio" gets 7 spaces, and a name of 12
    // letters would still stand apart from its summary.
    name.resize(std::max<std::size_t>(name.size() + 1, 12), ' ');
    text += "  " + name + std::string(area.summary) + "\n";
  }
  return text +
         "\n  kavelin-sim AREA --help     an area's commands (also: kavelin-sim help AREA)\n"
         "  kavelin-sim --version       the version\n"
         "\nexit status: 0 done, 1 the command failed, 2 a malformed command (nothing written).\n";
}

const Area* findArea(std::string_view name) {
  for (const Area& area : kAreas) {
    if (area.name == name) return &area;
  }
  return nullptr;
}

int noSuchArea(std::string_view word) {
  std::cerr << "kavelin-sim: no such area: " << kavelin_sim::inQuotes(word) << "\ntry 'kavelin-sim --help'\n";
  return kavelin_sim::kUsageError;
}

// As coreutils does at exit: output that could not be written (a full disk, a closed standard
// output) fails the command, with the system's reason. A standard output closed on a command
// that printed nothing is no failure.
int withOutputWritten(int status) {
  // Cleared so that an errno left by earlier work is not given as the reason; if the stream had
  // already failed before this point, the message may carry no reason.
  errno = 0;
  bool failed = !std::cout.flush() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  int error = errno;
  // Closing can bring out an error that flushing did not. EBADF is let pass here, because output
  // lost to a closed descriptor has already failed the flush above.
  if (std::fclose(stdout) != 0 && !failed && errno != EBADF) {
    failed = true;
    error = errno;
  }
  if (!failed) return status;
  std::cerr << "kavelin-sim: write error" << (error != 0 ? std::string(": ") + std::strerror(error) : "") << "\n";
  return kavelin_sim::kFailure;
}

int run(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::string names;
    for (const Area& area : kAreas) names += (names.empty() ? "" : ", ") + std::string(area.name);
    std::cerr << "kavelin-sim: an area is needed: " << names << "\ntry 'kavelin-sim --help'\n";
    return kavelin_sim::kUsageError;
  }
  const std::string& first = words.front();
  if (first == "--version" && words.size() == 1) {
    std::cout << "kavelin-sim " KAVELIN_VERSION "\n";
    return kavelin_sim::kSuccess;
  }
  if (kavelin_sim::isHelpWord(first)) {
    if (words.size() == 1) return kavelin_sim::printHelp(help());
    const Area* area = findArea(words[1]);
    if (area == nullptr) return noSuchArea(words[1]);
    // The temporary vector lives until the call returns, long enough for the span made from it.
    // Words after the area's name are ignored.
    return area->run(std::vector<std::string>{"--help"});
  }
  const Area* area = findArea(first);
  if (area == nullptr) return noSuchArea(first);
  // The span views the vector that main holds until run returns; an area named alone gets an empty
  // one.
  return area->run(kavelin_sim::Words(words).subspan(1));
}

}  // namespace

int main(int argc, char** argv) { return withOutputWritten(run(std::vector<std::string>(argv + 1, argv + argc))); }
