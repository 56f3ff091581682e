// A stand-in for the guard in the library's tests: writes into the folder $RECORD how it was
// started (its arguments and parent, its open descriptors, its standard output, the signals it
// started with ignored and blocked), then its standard input, read to the end.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace {

void put(const std::string& name, const std::string& text) {
  const char* folder = std::getenv("RECORD");
  std::ofstream(std::string(folder != nullptr ? folder : ".") + "/" + name) << text;
}

std::string statusLine(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

std::string descriptors() {
  // Read before anything of ours is opened; the folder's own descriptor is left out.
  DIR* folder = ::opendir("/proc/self/fd");
  std::set<int> open;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(folder)) open.insert(std::atoi(entry->d_name));
  }
  ::closedir(folder);
  std::ostringstream list;
  for (int descriptor : open) list << descriptor << ' ';
  return list.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string open = descriptors();
  const std::string ignored = statusLine("SigIgn");
  const std::string blocked = statusLine("SigBlk");
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string(argv[i]) + " ";
  char output[256] = {};
  if (::readlink("/proc/self/fd/1", output, sizeof output - 1) < 0) output[0] = '\0';
  put("fds", open);
  put("ignored", ignored);
  put("blocked", blocked);
  put("stdout", output);
  put("started", arguments + std::to_string(::getppid()));
  std::string input((std::istreambuf_iterator<char>(std::cin.rdbuf())), std::istreambuf_iterator<char>());
  put("stdin", input);
  return 0;
}
