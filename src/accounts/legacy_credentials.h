// The former application's credential-store entries, moved once to the current service.
#pragma once

#include <string>

namespace lunaro {

// Moves the former application's credential-store entry `key` to the current service when the
// current entry is known to be empty. Failures are ignored.
void migrate_legacy_credential(const std::string& key);

}  // namespace lunaro
