// `kavelin-sim handover`: shows and edits the handover-mark file through the guard's own
// reader and atomic writer.

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/processes.h"
#include "shared/handover_marks.h"
#include "tools/kavelin-sim/commands.h"
#include "tools/kavelin-sim/numbers.h"

namespace kavelin_sim {
namespace {

constexpr const char* kHelp =
    "usage: kavelin-sim handover COMMAND [ARGUMENT...]\n"
    "Shows and edits the handover-mark file: the process ids of main-application instances whose\n"
    "state another instance took over, so that their guards restore nothing.\n"
    "\n"
    "  show [--json]    the mark file's path and the pids it lists, one a line\n"
    "                   (--json: {\"file\": PATH, \"pids\": [PID, ...]})\n"
    "  add PID...       add these pids (each a decimal greater than 1) to the file\n"
    "  clear            remove every mark (the file is deleted)\n";

// Given with status 1 whenever handoverFileURL yields no path: the words were well formed, but the
// environment names no place for the file.
constexpr std::string_view kNoFolder = "there is no Application Support folder (neither XDG_DATA_HOME nor a home folder is set)";

// The save's messages go to the terminal, not to the system log.
class StderrLog final : public platform::Log {
 public:
  void write(std::string_view message) override { std::cerr << message << '\n'; }
};

// Reads without taking the lock and writes nothing. An empty list is a success too: the text form
// says so in words, the JSON form has "pids": [].
int show(Words words) {
  bool asJson = false;
  if (std::optional<int> bad = jsonOption("handover show", words, asJson)) return *bad;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<std::string> path = kavelin::handoverFileURL(*files);
  if (!path) return failure("handover show", kNoFolder);
  kavelin::Pids pids = kavelin::loadHandoverPids(*files);
  if (asJson) {
    std::cout << nlohmann::json{{"file", shownPath(*path)}, {"pids", pids}}.dump(2) << '\n';
    return kSuccess;
  }
  std::cout << "mark file: " << shownPath(*path) << '\n';
  if (pids.empty()) std::cout << "no handover marks\n";
  for (std::int32_t pid : pids) std::cout << pid << '\n';
  return kSuccess;
}

// Replaces the whole list with `pids` and takes no lock itself, so the caller must hold the mark
// file's lock. An empty list leaves no file behind, which is how clear works.
int save(std::string_view command, const kavelin::Pids& pids, platform::Files& files) {
  std::optional<std::string> path = kavelin::handoverFileURL(files);
  if (!path) return failure(command, kNoFolder);
  std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
  StderrLog log;
  // What the writer logs about a failure goes to standard error through `log`; the line below adds
  // the path and the reason found afterwards.
  if (kavelin::saveHandoverPids(pids, files, *processes, log)) return kSuccess;
  return failure(command, "cannot write the mark file: " + writeProblem(*path));
}

int clear(Words words) {
  if (std::optional<int> bad = expectWords("handover clear", words, {})) return *bad;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<std::string> path = kavelin::handoverFileURL(*files);
  if (!path) return failure("handover clear", kNoFolder);
  // Held until the function returns, so the save below runs under it. add has no such line,
  // because addHandoverMarks does its own locking.
  platform::FileLock lock(*path);
  return save("handover clear", {}, *files);
}

// Parses every word before it touches the file, so one bad word rejects the whole command: `add 9
// 1` stops at 1 with status 2, and 9 is not written.
int add(Words words) {
  constexpr std::string_view command = "handover add";
  if (words.empty()) return usageError(command, "missing PID");
  kavelin::Pids added;
  for (const std::string& word : words) {
    std::optional<std::int32_t> pid = readProcessId(word);
    if (!pid) return notA(command, "a process id (a decimal greater than 1)", word);
    added.push_back(*pid);
  }
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<std::string> path = kavelin::handoverFileURL(*files);
  if (!path) return failure(command, kNoFolder);
  // Under the guards' lock: a guard that removes its parent's mark meanwhile must not lose
  // ours, nor we its removal. A file that cannot be read is left as it is.
  std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
  StderrLog log;
  // Reads, merges and writes in one call; a separate load and save here would leave a gap in which
  // another writer's change is lost.
  kavelin::MarksAdded result = kavelin::addHandoverMarks(added, *files, *processes, log);
  if (result.error == 0) return kSuccess;
  // A failed read carries its errno value in `error`, so the reason comes from there; for a failed
  // write, writeProblem looks at the path afterwards.
  if (result.failed == kavelin::MarksAdded::Failed::read) {
    return failure(command, "cannot read the mark file " + shownPath(*path) + ": " + std::strerror(result.error));
  }
  return failure(command, "cannot write the mark file: " + writeProblem(*path));
}

constexpr Command kCommands[] = {
    {"show", show},
    {"add", add},
    {"clear", clear},
};

}  // namespace

int handoverCommand(Words words) { return dispatch("handover", kHelp, kCommands, words); }

}  // namespace kavelin_sim
