#include "platform/preferences.h"

namespace platform {

// Placeholder until the property-list store lands: no suite can be opened.
namespace {
class LinuxPreferences final : public Preferences {
 public:
  std::unique_ptr<UserDefaults> initWithSuiteName(std::string_view) override { return nullptr; }
  bool appSynchronize(std::string_view) override { return false; }
};
}  // namespace

std::unique_ptr<Preferences> makeSystemPreferences() { return std::make_unique<LinuxPreferences>(); }

}  // namespace platform
