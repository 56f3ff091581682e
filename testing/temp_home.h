#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Every test runs with a home and XDG folders of its own, below one temporary folder that
// is removed when the test ends.
namespace testing_support {

// The temporary folder that holds the test's home and XDG folders.
const std::string& testRoot();
// $HOME, $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_STATE_HOME as set for this test.
std::string homeFolder();
std::string configFolder();
std::string dataFolder();
std::string stateFolder();

// Whole-file helpers for fixtures; readFile gives an empty vector for a missing file.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
void writeFile(const std::string& path, const std::string& text);
std::vector<std::uint8_t> readFile(const std::string& path);
std::string readText(const std::string& path);
bool fileExists(const std::string& path);

// Sets up the folders and environment, and removes them; the test main calls these around
// every test.
void setUpTestHome();
void tearDownTestHome();

}  // namespace testing_support
