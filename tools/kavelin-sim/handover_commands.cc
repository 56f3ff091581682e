#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/processes.h"
#include "shared/decimal.h"
#include "shared/handover_marks.h"
#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {
namespace {

constexpr const char* kUsage =
    "usage: kavelin-sim handover show          the mark file's path and the pids it lists\n"
    "       kavelin-sim handover add PID...    mark these pids as handed over (each > 1)\n"
    "       kavelin-sim handover clear         remove every mark\n";

// The save's messages go to the terminal, not to the system log.
class StderrLog final : public platform::Log {
 public:
  void write(std::string_view message) override { std::cerr << message << '\n'; }
};

int usage() {
  std::cerr << kUsage;
  return 2;
}

int show(platform::Files& files) {
  std::optional<std::string> path = kavelin::handoverFileURL(files);
  if (!path) {
    std::cerr << "kavelin-sim handover: there is no Application Support folder\n";
    return 1;
  }
  std::cout << *path << '\n';
  kavelin::Pids pids = kavelin::loadHandoverPids(files);
  if (pids.empty()) std::cout << "no handover marks\n";
  for (std::int32_t pid : pids) std::cout << pid << '\n';
  return 0;
}

int save(const kavelin::Pids& pids, platform::Files& files) {
  std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
  StderrLog log;
  if (kavelin::saveHandoverPids(pids, files, *processes, log)) return 0;
  if (!kavelin::handoverFileURL(files)) std::cerr << "kavelin-sim handover: there is no Application Support folder\n";
  return 1;
}

}  // namespace

int handoverCommand(Words words) {
  if (words.empty()) return usage();
  const std::string& command = words.front();
  Words rest = words.subspan(1);
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();

  if (command == "show" && rest.empty()) return show(*files);
  if (command == "clear" && rest.empty()) return save({}, *files);
  if (command == "add" && !rest.empty()) {
    kavelin::Pids added;
    for (const std::string& word : rest) {
      std::optional<std::int32_t> pid = kavelin::parseProcessId(word);
      if (!pid) {
        std::cerr << "kavelin-sim handover: not a process id greater than 1: " << word << '\n';
        return usage();
      }
      added.push_back(*pid);
    }
    kavelin::Pids pids = kavelin::loadHandoverPids(*files);
    pids.insert(pids.end(), added.begin(), added.end());
    return save(pids, *files);
  }
  return usage();
}

}  // namespace kavelin_sim
