// Double-quoted text with quotes, backslashes and non-printable characters
// escaped, as the logger's error texts show adapter names.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::logs {

// "a\"b" for a"b; \n \t and the like by name; other control bytes, and bytes
// that are not valid UTF-8, as \xNN; C1 control characters as \u00NN.
std::string quote(std::string_view s);

}  // namespace ombrix::logs
