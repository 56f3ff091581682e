#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The simulated hardware of the Linux build: JSON documents under $XDG_STATE_HOME/kavelin-sim,
// shared by every process that looks at or changes the simulated devices.
namespace sim {

// The document's path, e.g. ".../kavelin-sim/audio.json" for "audio"; none without a home.
std::optional<std::string> statePath(std::string_view name);

// The document, or none when it is missing or is not JSON.
std::optional<nlohmann::json> readState(std::string_view name);

// Reads the document (null when missing), lets `change` edit it and replaces the file
// atomically, all under an exclusive lock so that concurrent changes are not lost.
// False when the folder or the file cannot be written, or the file holds no JSON.
bool updateState(std::string_view name, const std::function<void(nlohmann::json&)>& change);

}  // namespace sim
