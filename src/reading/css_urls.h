// The addresses in style text, found as a style engine tokenizes it: url() in its unquoted and
// quoted forms (with the function name in any case and spelt with escapes), and the strings of
// image-set() and -webkit-image-set(). Comments, strings and other tokens are skipped as the
// engine skips them, so text that only looks like an address is left alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lunaro {

// `replace` is given each address with its escapes undone and answers the text to stand in its
// place (written into the style as it is, so it must need no escaping), or none to keep the address
// as written. Answers the rewritten text, or none when nothing was replaced.
std::optional<std::string> rewrite_css_urls(std::string_view css,
                                            const std::function<std::optional<std::string>(std::string_view)>& replace);

}  // namespace lunaro
