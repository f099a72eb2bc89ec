// Characters a reader of an error message cannot see: a non-breaking space in a setting's
// name looks like nothing at all, or like a blank that should have been trimmed.
#pragma once

#include <string>
#include <string_view>

namespace kuv {

// `text` with everything but printable ASCII written as an escape: a character as its code
// point ("\u00a0", "\U0001f600"), a byte that does not belong to UTF-8 as itself ("\xe9").
std::string ShowInvisible(std::string_view text);

// The first character of `text` that is not printable ASCII, named for a message ("a
// non-breaking space, U+00A0", "U+0435, a character outside ASCII", "the byte 0xe9, which is
// not UTF-8"), or "" when there is none.
std::string NameFirstInvisible(std::string_view text);

}  // namespace kuv
