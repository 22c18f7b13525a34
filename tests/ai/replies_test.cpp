/*
 * Checks how the answer of an AI service becomes either text to use or a message for the user,
 * without touching the network. The two reply readers take the body of a successful answer in one
 * of two JSON shapes, and clean_reply strips the wrapping a model may put around its text. The
 * other two functions word the failures: a refused request from its status and body, an unsent one
 * from the kind of network error. The cases are mostly tables of input and exact result. Parse
 * errors alone are compared by their start, because the column that ends them is left open.
 */
#include "ai/replies.h"

#include <gtest/gtest.h>

namespace zirv {
namespace {

// A fence goes only when the trimmed text both starts and ends with three backticks, and what was
// inside is trimmed again. The rest of the opening line counts as a label and is dropped if it
// holds no blank: "json" goes, "two words" stays. Without a line break there is no label, so
// "word" is kept.
TEST(CleanReply, FenceRules) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"json label dropped", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"empty label line", "```\n  text here \n```", "text here"},
        {"label with a blank is kept", "```two words\nrest\n```", "two words\nrest"},
        {"one line fence", "```word```", "word"},
        {"six backticks are too short", "``````", "``````"},
        {"opening fence only", "  ```json\nabc  ", "```json\nabc"},
        {"fence in the middle stays", "a ```x``` b", "a ```x``` b"},
        {"surrounding white space incl. U+3000", "\u3000 ```\nabc\n``` \n", "abc"},
        {"empty fence", "```\n```", ""},
        {"blanks only", " \t\n", ""},
        {"plain", "  整えた文  ", "整えた文"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_reply(c.in), c.out);
    }
}

// Failures carry the reader's message followed by its position.
void expect_reply(const Result<std::string>& r, bool ok, const std::string& want) {
    // A fatal failure leaves this helper only, so the caller's loop still goes on to its next row.
    // The message picks the side of the result that is filled.
    ASSERT_EQ(r.ok(), ok) << (r.ok() ? *r : r.error());
    if (ok) {
        EXPECT_EQ(*r, want);
        return;
    }
    // Has to hold before the substr below, which would throw on an error shorter than the wanted
    // text.
    ASSERT_TRUE(r.error().starts_with(want)) << r.error();
    const std::string tail = r.error().substr(want.size());
    // The line is fixed at 1, so a failing body in the tables must not contain a line break.
    const std::string position = " at line 1 column ";
    ASSERT_TRUE(tail.starts_with(position)) << r.error();
    const std::string column = tail.substr(position.size());
    // Digits up to the very end: "12" passes, while an empty column or "12x" fails.
    EXPECT_TRUE(!column.empty() && column.find_first_not_of("0123456789") == std::string::npos) << r.error();
}

// Only the first choice counts, and no choices, a null content or an absent content all give an
// empty text. A missing choices or message is an error instead. Objects may also come as arrays in
// field order: in [[["array form"]]] the outer array is the list, the next one a choice with its
// message first, the inner one a message with its content first.
TEST(ReplyText, ChatCompletionsForm) {
    struct Case {
        const char* body;
        bool ok;
        std::string result;
    };
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":"abc"}},{"message":{"content":"x"}}],"id":"z"})", true, "abc"},
        {R"({"choices":[]})", true, ""},
        {R"({"choices":[{"message":{"content":null}}]})", true, ""},
        {R"({"choices":[{"message":{}}]})", true, ""},
        {R"({"choices":[[["array form"]]]})", true, "array form"},
        {R"({"id":1})", false, "応答を解釈できません: missing field `choices`"},
        {R"({"choices":[{"message":{"content":1}}]})", false,
         "応答を解釈できません: invalid type: integer `1`, expected a string"},
        {R"({"choices":[{}]})", false, "応答を解釈できません: missing field `message`"},
        {R"({"choices":{}})", false, "応答を解釈できません: invalid type: map, expected a sequence"},
        {"", false, "応答を解釈できません: EOF while parsing a value"},
        {"<html>", false, "応答を解釈できません: expected value"},
        {R"({"choices":[]} x)", false, "応答を解釈できません: trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = chat_reply_text(c.body);
        expect_reply(r, c.ok, c.result);
    }
}

// The text blocks are joined in order with nothing between them, so "a" and "b" give "ab", and a
// block without text adds nothing. A null text is refused here, unlike a null content in the other
// form.
TEST(ReplyText, MessagesForm) {
    struct Case {
        const char* body;
        bool ok;
        std::string result;
    };
    const Case cases[] = {
        {R"({"content":[{"type":"thinking"},{"type":"text","text":"abc"}]})", true, "abc"},
        {R"({"content":[{"text":"a"},{"text":"b"}]})", true, "ab"},
        {R"({"content":[]})", true, ""},
        {R"({"content":[[]]})", true, ""},
        {R"({"content":[{"text":null}]})", false,
         "応答を解釈できません: invalid type: null, expected a string"},
        {R"({"content":[{"text":"a","text":"b"}]})", false,
         "応答を解釈できません: duplicate field `text`"},
        {R"({"type":"message"})", false, "応答を解釈できません: missing field `content`"},
        {R"("text")", false, "応答を解釈できません: invalid type: string \"text\", expected struct Resp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = messages_reply_text(c.body);
        expect_reply(r, c.ok, c.result);
    }
}

// The detail after the colon is error.message or error itself when that is a string, otherwise the
// body as it came. So {"error":{"message":5}} is shown whole.
TEST(HttpStatusMessage, TextsAndDetails) {
    // 6 + 300 + 7 = 313 characters, so the cut at 200 leaves the opening tag and 194 times x.
    std::string html = "<html>" + std::string(300, 'x') + "</html>";
    std::string kana(250, 'a');
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {401, R"({"error":{"message":"bad key"}})", "APIキーが正しくないか、権限がありません（401 Unauthorized）: bad key"},
        {403, R"({"error":"nope"})", "APIキーが正しくないか、権限がありません（403 Forbidden）: nope"},
        {404, "", "モデル名かAPIのURLが正しくありません（404 Not Found）: "},
        {429, R"({"error":"quota"})", "APIの利用上限に達しました（429 Too Many Requests）: quota"},
        {502, html, "AIがエラーを返しました（502 Bad Gateway）: " + html.substr(0, 200)},
        {400, R"({"error":{"message":5}})", R"(AIがエラーを返しました（400 Bad Request）: {"error":{"message":5}})"},
        {500, R"({"error":{"code":5}})", R"(AIがエラーを返しました（500 Internal Server Error）: {"error":{"code":5}})"},
        {529, R"({"error":{"message":"overloaded"}})", "AIがエラーを返しました（529 <unknown status code>）: overloaded"},
        {503, "plain text", "AIがエラーを返しました（503 Service Unavailable）: plain text"},
        {400, std::string(250, 'a'), "AIがエラーを返しました（400 Bad Request）: " + std::string(200, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(http_status_message(c.status, c.body), c.text);
    }
    // Characters, not bytes: 250 kana are cut to 200 kana.
    std::string jp;
    // Each kana takes three bytes in UTF-8. A cut at 200 bytes would leave 66 of them and a broken
    // one.
    for (int i = 0; i < 250; ++i) jp += "あ";
    std::string want;
    for (int i = 0; i < 200; ++i) want += "あ";
    EXPECT_EQ(http_status_message(500, jp), "AIがエラーを返しました（500 Internal Server Error）: " + want);
}

// The kind alone picks the wording, as the same error text is used throughout. That text appears
// only in the last form; the connection message shows the address passed as second argument.
TEST(SendErrorMessage, TimeoutFirstThenConnectionThenOther) {
    net::Error e;
    e.text = "error sending request for url (http://h/x)";
    e.kind = net::ErrorKind::timeout;
    EXPECT_EQ(send_error_message(e, "http://h/x"), "AIの応答が 20秒以内に返りませんでした");
    e.kind = net::ErrorKind::connect;
    EXPECT_EQ(send_error_message(e, "http://h/x"), "AIに接続できません（オフライン? / http://h/x）");
    e.kind = net::ErrorKind::too_many_redirects;
    EXPECT_EQ(send_error_message(e, "http://h/x"), "AIへの送信に失敗しました: error sending request for url (http://h/x)");
}

}  // namespace
}  // namespace zirv
