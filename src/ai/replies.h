// What comes back from the AI chat service: the reply records of the two request forms, the
// code-fence clean-up and every error text of the network side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/result.h"

namespace zirv {

inline constexpr int kAiTimeoutSeconds = 20;

// Messages form.
struct AiBlock {
    std::string text;
};
struct AiMessagesResp {
    std::vector<AiBlock> content;
};

// Chat-completions form.
struct AiMsg {
    std::optional<std::string> content;
};
struct AiChoice {
    AiMsg message;
};
struct AiChatResp {
    std::vector<AiChoice> choices;
};

// The reply text of each form, or "応答を解釈できません: {}" with the reader's message.
Result<std::string> messages_reply_text(std::string_view body);
Result<std::string> chat_reply_text(std::string_view body);

// Strips one code fence around the whole (trimmed) reply.
std::string clean_reply(std::string_view text);

// Text for a reply whose status is outside 200 to 299.
std::string http_status_message(int status, std::string_view body);

// Text for a request that failed before its status arrived.
std::string send_error_message(const net::Error& error, std::string_view url);

}  // namespace zirv
