// Base64 (RFC 4648 standard alphabet, padded) for the HTTP Basic login.
#pragma once

#include <string>

namespace kuv {

// Every 3 bytes become 4 characters; a final 1 or 2 bytes are padded with "==" or "=".
// No line breaks.
std::string Base64Encode(const std::string& bytes);

}  // namespace kuv
