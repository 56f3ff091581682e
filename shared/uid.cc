#include "shared/uid.h"

namespace kavelin {

std::string canonicalUid(std::string_view uid) { return std::string(uid); }  // placeholder

}  // namespace kavelin
