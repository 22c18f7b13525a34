#include "account/account.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <system_error>

#include "config/recent_events.h"
#include "config/settings_file.h"
#include "util/safe_file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "launch/open_url.h"
#include "secret/protector.h"
#include "secret/secret.h"
#include "util/console.h"
#include "util/text.h"
#include "util/version.h"

#ifndef ZIRV_SERVICE_ORIGIN
#define ZIRV_SERVICE_ORIGIN "https://api.zirv.app"
#endif

namespace zirv {
namespace fs = std::filesystem;

const json::RecordTable<Account>& json_record(json::Tag<Account>) {
    static const json::RecordTable<Account> table{
        "struct Account",
        [] { return Account{}; },
        {json::field("logged_in", &Account::logged_in), json::field("email", &Account::email),
         json::field("token", &Account::token), json::field("last_verified", &Account::last_verified)}};
    return table;
}

namespace {

struct LoginResponse {
    std::string token;
    std::string email;
};

struct ApiError {
    std::string error;
};

const json::RecordTable<LoginResponse>& json_record(json::Tag<LoginResponse>) {
    static const json::RecordTable<LoginResponse> table{
        "struct LoginResponse",
        [] { return LoginResponse{}; },
        {json::required_field("token", &LoginResponse::token),
         json::required_field("email", &LoginResponse::email)}};
    return table;
}

const json::RecordTable<ApiError>& json_record(json::Tag<ApiError>) {
    static const json::RecordTable<ApiError> table{
        "struct ApiError", [] { return ApiError{}; }, {json::required_field("error", &ApiError::error)}};
    return table;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// account.json holds four short values; this is far above any file the program writes. A larger
// file is not read at all: a sparse file of gigabytes would otherwise hold the page's first
// account question for minutes.
constexpr std::size_t kAccountFileLimit = 16u << 20;

// Only a regular file is read, and never with a wait: a FIFO, a device or a folder in its place is
// a file that cannot be read: signed out, silently. `error` is the errno value of the failure.
std::string read_whole(const fs::path& p, int& error) {
    std::string text;
    error = read_regular_file(p, text, kAccountFileLimit);
    return text;
}

}  // namespace

std::string built_in_api_base() { return ZIRV_SERVICE_ORIGIN; }

std::string api_base() {
    const char* v = std::getenv("ZIRV_API_BASE");
    if (v && is_valid_utf8(v)) return v;
    return built_in_api_base();
}

Result<net::Request> account_http_client() {
    net::Request r;
    r.user_agent = app_user_agent();
    r.timeout = std::chrono::seconds(15);
    return r;
}

uint64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

fs::path account_path() { return app_dir() / "account.json"; }

Account load_account(const fs::path& file) {
    FileSecret token;
    return load_account(file, token);
}

Account load_account(const fs::path& file, FileSecret& token) {
    token = FileSecret();
    int error = 0;
    std::string text = read_whole(file, error);
    // Larger than any account file: damaged, signed out as for one that does not parse.
    if (error == EFBIG) {
        err_line("[account] 読み込み失敗（未ログイン扱い）: file larger than " + std::to_string(kAccountFileLimit) +
                 " bytes");
        return Account{};
    }
    if (error != 0 || !is_valid_utf8(text)) return Account{};
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto parsed = json::from_text<Account>(body);
    if (!parsed) {
        err_line("[account] 読み込み失敗（未ログイン扱い）: " + parsed.error());
        return Account{};
    }
    Account a = std::move(*parsed);
    a.token = token.load(a.token);
    return a;
}

void save_account(const fs::path& file, const Account& account) {
    FileSecret token;
    save_account(file, account, token);
}

void save_account(const fs::path& file, const Account& account, FileSecret& token, bool token_set) {
    Account stored = account;
    auto protected_token = token.stored_form(account.token, token_set);
    if (!protected_token) {
        // Never write the token in the clear: the save fails instead.
        err_line("[account] 保存失敗: " + protected_token.error());
        return;
    }
    stored.token = std::move(*protected_token);
    const std::string text = json::to_pretty(json::to_value(stored));
    (void)create_private_directories(file.parent_path());  // a failure shows in the write below
    if (auto w = replace_file(file, text, 0600); !w) {
        err_line("[account] 保存失敗: " + w.error());
        return;
    }
    token.saved(account.token, stored.token);
}

AccountStore::AccountStore(std::function<fs::path()> file) : file_(std::move(file)) {}

PoisonMutex::Guard AccountStore::locked() {
    std::call_once(loaded_, [this] { value_ = load_account(file_(), token_); });
    return mutex_.lock_or_die("account");
}

Account AccountStore::snapshot() {
    auto guard = locked();
    return value_;
}

void AccountStore::replace(const Account& account) { store(account, false); }

void AccountStore::sign_in(const Account& account) { store(account, true); }

void AccountStore::store(const Account& account, bool token_set) {
    // Fetch the protection key before the lock: the key store may be slow to answer.
    if (!account.token.empty()) (void)prepare_secret_protection(true);
    auto guard = locked();
    value_ = account;
    save_account(file_(), value_, token_, token_set);
}

void AccountStore::logout() {
    auto guard = locked();  // the signed-out record has no token to protect
    value_ = Account{};
    token_ = FileSecret();  // signing out gives up a stored token that could not be read too
    const fs::path file = file_();
    save_account(file, value_, token_);
    std::error_code ec;
    fs::remove(file, ec);
}

AccountStore& account_store() {
    static AccountStore* store = new AccountStore([] { return account_path(); });
    return *store;
}

Account account_snapshot() { return account_store().snapshot(); }
void logout_account() { account_store().logout(); }

std::string account_json(const Account& account) {
    nlohmann::ordered_json o;
    o["logged_in"] = account.logged_in;
    o["email"] = account.email;
    o["last_verified"] = account.last_verified;
    return json::to_compact(o);
}

std::string get_account() { return account_json(account_snapshot()); }
void account_logout() { logout_account(); }

Result<std::string> account_login(AccountStore& store, std::string_view email, std::string_view password) {
    auto client = account_http_client();
    if (!client) return err(client.error());
    net::Request req = std::move(*client);
    req.method = "POST";
    req.url = api_base() + "/api/auth/login";
    req.headers.push_back({"Content-Type", "application/json"});
    nlohmann::ordered_json body;
    body["email"] = std::string(email);
    body["password"] = std::string(password);
    req.body = json::to_compact(body);

    auto res = net::send(req);
    // The request (and with it the password) is dropped as soon as the exchange is over.
    req.body.clear();
    if (!res) {
        const net::Error& e = res.error();
        if (!e.status_received) return err("サーバーに接続できません: " + e.text);
        if (is_success(e.head.status)) return err("応答を解釈できません: " + e.text);
        return err("ログインに失敗しました");
    }
    const net::Response& r = res.value();
    if (!is_success(r.status)) {
        auto refusal = json::from_text<ApiError>(r.body);
        if (refusal) return err(refusal->error);
        return err("ログインに失敗しました");
    }
    auto reply = json::from_text<LoginResponse>(r.body);
    if (!reply) return err("応答を解釈できません: error decoding response body");

    Account signed_in;
    signed_in.logged_in = true;
    signed_in.email = std::move(reply->email);
    signed_in.token = std::move(reply->token);
    signed_in.last_verified = now_unix();
    store.sign_in(signed_in);
    record_recent_event("account: ログインしました");
    return account_json(signed_in);
}

Result<std::string> account_login(std::string_view email, std::string_view password) {
    return account_login(account_store(), email, password);
}

Status open_account_page(AccountStore& store, std::string_view path, const UrlOpener& open) {
    const std::string plain = api_base() + std::string(path);
    // Only a path may follow the base: anything else could move the address to another host.
    if (!path.starts_with("/")) return err("開けないURLです: " + plain);

    const std::string token = store.snapshot().token;
    std::string target = plain;
    if (!token.empty()) {
        bool handed_off = false;
        std::optional<net::Response> reply;
        if (auto client = account_http_client()) {
            net::Request req = std::move(*client);
            req.method = "POST";
            req.url = api_base() + "/api/auth/handoff";
            req.headers.push_back({"Authorization", "Bearer " + token});
            req.headers.push_back({"Content-Type", "application/json"});
            nlohmann::ordered_json body;
            body["to"] = std::string(path);
            req.body = json::to_compact(body);
            auto res = net::send(req);
            if (res && is_success(res.value().status)) {
                handed_off = true;
                reply = std::move(res.value());
            } else if (!res && res.error().status_received && is_success(res.error().head.status)) {
                handed_off = true;  // the body could not be read: plain page, nothing logged
            }
        }
        if (!handed_off) {
            record_recent_event("account: 自動ログインURLを取得できず通常URLで開きます");
        } else if (reply) {
            auto value = json::parse(reply->body);
            if (value && value->is_object()) {
                auto it = value->find("url");
                if (it != value->end() && it->is_string()) target = it->get<std::string>();
            }
        }
    }
    return open(target);
}

Status open_account_page(std::string_view path) {
    return open_account_page(account_store(), path, [](std::string_view url) { return open_url(url); });
}

}  // namespace zirv
