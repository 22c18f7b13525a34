// The account on the maker's web service: the service's base address, the stored sign-in state
// (account.json, the token protected on disk), sign-in, sign-out and opening the service's pages
// in the browser with a one-time sign-in hand-off.
//
// The token never leaves the back end: no reply and no event carries it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "json/record.h"
#include "net/http.h"
#include "secret/secret.h"
#include "util/result.h"
#include "util/sync.h"

namespace zirv {

struct Account {
    bool logged_in = false;
    std::string email;
    std::string token;  // plain in memory
    uint64_t last_verified = 0;  // Unix seconds of the last sign-in
    bool operator==(const Account&) const = default;
};

const json::RecordTable<Account>& json_record(json::Tag<Account>);

// ZIRV_API_BASE unchanged when it is set (also when empty) and valid UTF-8, read on every call;
// otherwise the built-in origin of the build (no trailing slash).
std::string api_base();
std::string built_in_api_base();

// A request prepared as every account request is: user agent "ZIRV/<version>", 15 s over the whole
// exchange. Building it cannot fail with this client; the error ("HTTPクライアントを作れません: {}")
// is kept in the signature for clients that can.
Result<net::Request> account_http_client();

// Seconds since 1970-01-01 00:00 UTC, truncated; 0 before that.
uint64_t now_unix();

// app_dir()/account.json
std::filesystem::path account_path();

// Reads an account file: the default record when it cannot be read (silently) or is damaged
// ("[account] 読み込み失敗（未ログイン扱い）: {}" on standard error).
Account load_account(const std::filesystem::path& file);
// The same, keeping in `token` what the file's token was, so that saves through it write a token
// that could not be read for want of the keyring back unchanged (FileSecret).
Account load_account(const std::filesystem::path& file, FileSecret& token);
// Writes the record with its token protected, pretty-printed, readable by the user only, through
// a temporary file. Failures are logged as "[account] 保存失敗: {}" and otherwise ignored.
void save_account(const std::filesystem::path& file, const Account& account);
// `token_set`: the record's token is a new one (a sign-in), never the token that could not be read.
void save_account(const std::filesystem::path& file, const Account& account, FileSecret& token,
                  bool token_set = false);

// The shared account of one file: loaded on first use (once, concurrent first users wait),
// then kept in memory behind its lock. A poisoned lock ends the process.
class AccountStore {
public:
    explicit AccountStore(std::function<std::filesystem::path()> file);

    Account snapshot();
    // Replaces the whole record and saves it, under the lock.
    void replace(const Account& account);
    // The same for the record of a new sign-in: its token replaces the stored one whatever that
    // was, also when it is empty.
    void sign_in(const Account& account);
    // Resets every field, saves, then deletes the file, under the lock.
    void logout();

private:
    PoisonMutex::Guard locked();
    void store(const Account& account, bool token_set);

    std::function<std::filesystem::path()> file_;
    std::once_flag loaded_;
    PoisonMutex mutex_;
    Account value_;
    FileSecret token_;  // guarded by mutex_ (and written once by the load before it)
};

// The process-wide store over account_path().
AccountStore& account_store();

Account account_snapshot();
void logout_account();

// The reply form: {"logged_in":…,"email":…,"last_verified":…}, compact, never the token.
std::string account_json(const Account& account);

// Commands answered inline.
std::string get_account();  // account_json of a fresh snapshot
void account_logout();      // replies null

// Command account_login (a task): signs in and replies account_json of the new record.
Result<std::string> account_login(AccountStore& store, std::string_view email, std::string_view password);
Result<std::string> account_login(std::string_view email, std::string_view password);

// Command open_account_page (a task): opens api_base() + path, or the hand-off address when a
// token is stored and the service gives one. `open` is called exactly once when anything is
// opened; its error is the reply. A path that does not begin with "/" is refused.
using UrlOpener = std::function<Status(std::string_view url)>;
Status open_account_page(AccountStore& store, std::string_view path, const UrlOpener& open);
Status open_account_page(std::string_view path);

}  // namespace zirv
