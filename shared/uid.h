#pragma once

#include <string>
#include <string_view>

namespace kavelin {

// Device UIDs are equal when canonically equivalent: this gives the form (NFC) in which
// equal UIDs are the same bytes. Text that is not UTF-8 is returned as it stands.
std::string canonicalUid(std::string_view uid);

}  // namespace kavelin
