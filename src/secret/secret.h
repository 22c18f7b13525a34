// Secrets stored in our files (the AI API key, the service token) are kept in a protected text
// form: "enc:v1:" followed by the lowercase hex of the protector's output. In memory they are plain.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv {

// The stored form of `plain`; the empty secret stays empty. Fails with "CryptProtectData が失敗"
// when the platform protection fails; prints nothing.
Result<std::string> protect_secret(std::string_view plain);

// The plain secret of a stored value. Values without the "enc:v1:" prefix are returned unchanged.
// Never fails: a value that cannot be decoded or decrypted gives the empty text and one "[secret]"
// line on standard error.
std::string unprotect_secret(std::string_view stored);

}  // namespace zirv
