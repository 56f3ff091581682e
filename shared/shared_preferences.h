#pragma once

#include <memory>
#include <string_view>

#include "platform/preferences.h"

namespace kavelin {

// The main application's preferences suite; its name is also the application id.
inline constexpr std::string_view kSharedSuiteName = "com.ostrane.Kavelin.Mac";

inline constexpr std::string_view kBluetoothCutKey = "KavelinBluetoothCut";
inline constexpr std::string_view kMutedSpeakersKey = "KavelinMutedSpeakers";
inline constexpr std::string_view kMutedOutputDetailsKey = "KavelinMutedOutputDetails";

// The handle on the opened suite; it lives until the process exits.
using SharedPreferences = platform::UserDefaults;

// None when the platform refuses the suite.
std::unique_ptr<SharedPreferences> openSharedPreferences(platform::Preferences& preferences);

// Makes what other processes wrote visible and writes this process's changes out.
void synchronizeSharedPreferences(platform::Preferences& preferences);

}  // namespace kavelin
