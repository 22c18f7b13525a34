/*
 * Turns what the AI service sent back, or the failure to get it, into text for the caller. The
 * record tables tell the JSON reader which fields each reply form has; one function per form pulls
 * the text out, and clean_reply then tidies it. Two more functions word the errors, one for a bad
 * HTTP status and one for a request that got none.
 */
#include "ai/replies.h"

#include "json/reader.h"
#include "json/record.h"
#include "util/text.h"

namespace zirv {

inline const json::RecordTable<AiBlock>& json_record(json::Tag<AiBlock>) {
    static const json::RecordTable<AiBlock> table{
        "struct Block", [] { return AiBlock{}; }, {json::field("text", &AiBlock::text)}};
    return table;
}
inline const json::RecordTable<AiMessagesResp>& json_record(json::Tag<AiMessagesResp>) {
    static const json::RecordTable<AiMessagesResp> table{
        "struct Resp", [] { return AiMessagesResp{}; }, {json::required_field("content", &AiMessagesResp::content)}};
    return table;
}
inline const json::RecordTable<AiMsg>& json_record(json::Tag<AiMsg>) {
    static const json::RecordTable<AiMsg> table{
        "struct Msg", [] { return AiMsg{}; }, {json::field("content", &AiMsg::content)}};
    return table;
}
inline const json::RecordTable<AiChoice>& json_record(json::Tag<AiChoice>) {
    static const json::RecordTable<AiChoice> table{
        "struct Choice", [] { return AiChoice{}; }, {json::required_field("message", &AiChoice::message)}};
    return table;
}
inline const json::RecordTable<AiChatResp>& json_record(json::Tag<AiChatResp>) {
    static const json::RecordTable<AiChatResp> table{
        "struct Resp", [] { return AiChatResp{}; }, {json::required_field("choices", &AiChatResp::choices)}};
    return table;
}

namespace {
const std::string kParseError = "応答を解釈できません: ";
}

Result<std::string> messages_reply_text(std::string_view body) {
    auto r = json::from_text<AiMessagesResp>(body);
    if (!r) return err(kParseError + r.error());
    std::string out;
    // Blocks are joined with nothing between them: "Hel" and "lo" give "Hello".
    for (const auto& b : r->content) out += b.text;
    return out;
}

Result<std::string> chat_reply_text(std::string_view body) {
    auto r = json::from_text<AiChatResp>(body);
    if (!r) return err(kParseError + r.error());
    // front() needs an element. An empty list counts as an empty reply, not a parse error, so
    // cleanup_text reports it as such.
    if (r->choices.empty()) return std::string();
    return r->choices.front().message.content.value_or("");
}

std::string clean_reply(std::string_view text) {
    std::string s = trim_unicode(text);
    // Two fences take 6 characters, so 7 means something stands between them. Without the check a
    // bare "```" would match at both ends and the length below would wrap.
    if (s.size() >= 7 && s.starts_with("```") && s.ends_with("```")) {
        std::string inner = s.substr(3, s.size() - 6);
        auto lf = inner.find('\n');
        if (lf != std::string::npos) {
            std::string_view label(inner.data(), lf);
            // A first line without a space counts as the fence's language label: "text\nabc\n"
            // becomes "abc\n", while a first line "Hello there" stays.
            if (label.find(' ') == std::string_view::npos) inner.erase(0, lf + 1);
        }
        return trim_unicode(inner);
    }
    return s;
}

std::string http_status_message(int status, std::string_view body) {
    std::optional<std::string> detail;
    if (auto v = json::parse(body); v.ok() && v->is_object() && v->contains("error")) {
        const auto& e = (*v)["error"];
        // Accepts {"error":{"message":"x"}} and {"error":"x"}. Looking up a missing key in a const
        // object is undefined, hence contains() first. An error object without a message is no
        // string, so the raw body is shown instead.
        const nlohmann::json& candidate = e.is_object() && e.contains("message") ? e["message"] : e;
        if (candidate.is_string()) detail = candidate.get<std::string>();
    }
    if (!detail) detail = first_code_points(body, 200);
    std::string code = net::status_text(status);
    std::string head;
    // Each head ends with an opening bracket that the return line closes after the status text.
    if (status == 401 || status == 403) head = "APIキーが正しくないか、権限がありません（";
    else if (status == 404) head = "モデル名かAPIのURLが正しくありません（";
    else if (status == 429) head = "APIの利用上限に達しました（";
    else head = "AIがエラーを返しました（";
    return head + code + "）: " + *detail;
}

std::string send_error_message(const net::Error& error, std::string_view url) {
    if (error.kind == net::ErrorKind::timeout)
        return "AIの応答が " + std::to_string(kAiTimeoutSeconds) + "秒以内に返りませんでした";
    if (error.kind == net::ErrorKind::connect)
        return "AIに接続できません（オフライン? / " + std::string(url) + "）";
    return "AIへの送信に失敗しました: " + error.text;
}

}  // namespace zirv
