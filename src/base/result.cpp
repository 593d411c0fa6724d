#include "base/result.h"

#include <cstring>

namespace lunaro {

Error io_error_from_errno(int err, const std::string& what) {
    char buf[256];
    // GNU strerror_r returns the text pointer, which may not be buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    std::string text = what.empty() ? std::string(msg) : what + ": " + msg;
    return Error::io(err, std::move(text));
}

}  // namespace lunaro
