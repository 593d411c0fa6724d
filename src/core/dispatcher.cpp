#include "core/dispatcher.h"

namespace lunaro {

bool dispatch_command(const AppHandle&, std::string_view, const nlohmann::json&, ReplyFn) {
    return false;
}

}  // namespace lunaro
