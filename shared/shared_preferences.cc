/*
 * Opens and synchronizes the preferences suite named by kSharedSuiteName; both functions pass the
 * same name.
 */
#include "shared/shared_preferences.h"

namespace kavelin {

std::unique_ptr<SharedPreferences> openSharedPreferences(platform::Preferences& preferences) {
  return preferences.initWithSuiteName(kSharedSuiteName);
}

void synchronizeSharedPreferences(platform::Preferences& preferences) {
  preferences.appSynchronize(kSharedSuiteName);
}

}  // namespace kavelin
