// Secrets stored in our files (the AI API key, the service token) are kept in a protected text
// form: "enc:v1:" followed by the lowercase hex of the protector's output. In memory they are plain.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv {

// The stored form of `plain`; the empty secret stays empty (the key store is not asked). Fails
// with "CryptProtectData が失敗" when the platform protection fails, after one "[secret]" line on
// standard error that gives the key store's reason.
Result<std::string> protect_secret(std::string_view plain);

// What a stored value gave.
struct ReadSecret {
    std::string plain;
    // The key store could not be used (locked, absent, not answering): the value could not be read
    // now but may well be good, so it must not be replaced by the empty text (see FileSecret).
    bool key_unavailable = false;
    // The key store's own reason when it could not be used.
    std::string reason;
};

// The plain secret of a stored value. Values without the "enc:v1:" prefix are returned unchanged.
// Never fails: a value that cannot be decoded or decrypted gives the empty text and one "[secret]"
// line on standard error; when the key store was the cause, the line names its reason and says
// that the stored value is kept.
ReadSecret read_secret(std::string_view stored);
std::string unprotect_secret(std::string_view stored);

// One secret field of one of our files, from its load through its saves. A stored value that could
// not be read for want of the key store is written back unchanged by the saves that do not set the
// secret: a locked or missing keyring never costs the user the stored secret. A save that sets it
// (a key entered or cleared, a token a sign-in brought) replaces it: protected, the empty text
// without asking the key store, or the save fails. A plain value the file held is likewise written
// back as it was when the key store cannot protect it.
class FileSecret {
public:
    // Reads the file's value (read_secret) and returns the plain secret.
    std::string load(std::string_view stored);
    // The value to write for `plain`. `sets`: this save sets the secret anew rather than writing
    // back what the file gave, even when `plain` is the text that load returned. Without it, a
    // secret still equal to what load returned keeps the file's value. Errors: "CryptProtectData が失敗".
    Result<std::string> stored_form(std::string_view plain, bool sets = false) const;
    // The file now holds `stored` for `plain`.
    void saved(std::string_view plain, std::string_view stored);
    // True while the file holds a value that could not be read for want of the key store.
    bool kept() const { return unreadable_; }
    // While kept(): the key store's reason at the load; otherwise empty.
    std::string kept_reason() const { return unreadable_ ? reason_ : std::string(); }

private:
    std::string stored_, plain_;
    bool unreadable_ = false;
    std::string reason_;
};

}  // namespace zirv
