// Trimming of Unicode white space (the White_Space property) from UTF-8 text.
#pragma once

#include <string_view>

namespace lunaro {

// Length in bytes of the white-space character at the start of `s`, or 0.
size_t leading_unicode_space(std::string_view s);
// Length in bytes of the white-space character at the end of `s`, or 0.
size_t trailing_unicode_space(std::string_view s);

std::string_view trim_unicode_space(std::string_view s);

}  // namespace lunaro
