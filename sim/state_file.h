#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files.h"

// The simulated hardware of the Linux build: JSON documents under $XDG_STATE_HOME/kavelin-sim,
// shared by every process that looks at or changes the simulated devices.
namespace sim {

// The document's path, e.g. ".../kavelin-sim/audio.json" for "audio"; none without a home.
std::optional<std::string> statePath(std::string_view name);

// The document, or none when it is missing, cannot be read (not a regular file, too large)
// or is not JSON.
std::optional<nlohmann::json> readState(platform::Files& files, std::string_view name);

// Edits the stored document (null when there is none): `change` edits it and gives true to
// have it stored, false to leave the file as it was. Read and replaced atomically under the
// document's lock, so that concurrent changes are not lost; the lock's wait is bounded, past
// it the change goes on without it. False when the folder or the file cannot be written,
// when the file cannot be read or holds no JSON (it is then never replaced), or when `change`
// gave false.
using StateChange = std::function<bool(nlohmann::json&)>;
bool updateState(platform::Files& files, std::string_view name, const StateChange& change);

}  // namespace sim
