/*
 * Gives a test its own home by making one temporary folder, pointing HOME and the XDG variables at
 * folders inside it, and deleting it afterwards. The path functions build on a single root string
 * that is empty until setUpTestHome fills it, so they are of use only after that call. The
 * environment belongs to the whole process, and child processes started later inherit it.
 */
#include "testing/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {
namespace {

std::string& root() {
  static std::string folder;
  return folder;
}

}  // namespace

const std::string& testRoot() { return root(); }
std::string homeFolder() { return root() + "/home"; }
std::string configFolder() { return root() + "/config"; }
std::string dataFolder() { return root() + "/data"; }
std::string stateFolder() { return root() + "/state"; }

void setUpTestHome() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kavelin-test.XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder's name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root() = pattern;
  const std::pair<const char*, std::string> folders[] = {
      {"HOME", homeFolder()},           {"XDG_CONFIG_HOME", configFolder()}, {"XDG_DATA_HOME", dataFolder()},
      {"XDG_STATE_HOME", stateFolder()}, {"XDG_CACHE_HOME", root() + "/cache"},
      {"XDG_RUNTIME_DIR", root() + "/runtime"}};
  // setenv's last argument replaces values that are already set, so the user's own folders drop
  // out of the environment.
  for (const auto& [variable, folder] : folders) {
    std::filesystem::create_directories(folder);
    ::setenv(variable, folder.c_str(), 1);
  }
  ::chmod((root() + "/runtime").c_str(), 0700);
}

void tearDownTestHome() {
  std::error_code ignored;
  // Without a root there is nothing to remove; a failed removal is ignored rather than thrown.
  if (!root().empty()) std::filesystem::remove_all(root(), ignored);
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Lets a fixture be written before anything else has made its folder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  // A file that does not open leaves the stream failed, and the iterators then give no bytes.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readText(const std::string& path) {
  std::vector<std::uint8_t> bytes = readFile(path);
  return {bytes.begin(), bytes.end()};
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace testing_support
