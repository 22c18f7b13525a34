// AI text clean-up: one recognised text, sent with a fixed system prompt around the active
// preset's instruction to a chat service (chat-completions form, or the Messages form for
// "anthropic"), returned tidied or as one Japanese error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "net/http.h"
#include "util/result.h"

namespace zirv {

inline constexpr std::string_view kTranscriptStart = "<<<TRANSCRIPT_START>>>";
inline constexpr std::string_view kTranscriptEnd = "<<<TRANSCRIPT_END>>>";
inline constexpr size_t kAiInputLimit = 8000;
inline constexpr std::string_view kAiFallbackInstruction = "意味を変えずに読みやすく整える。";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The sample sentence of the connection test.
inline constexpr std::string_view kAiTestSample = "きょうは えー てすとです";

struct ProviderDefaults {
    std::string_view base_url;
    std::string_view model;
};

// Defaults by provider name (exact, case-sensitive); every unknown name takes the OpenAI row.
ProviderDefaults provider_defaults(std::string_view provider);

// The markers around the text, with any markers inside the text removed.
std::string wrap_transcript(std::string_view text);

// 3 characters per character of the user text plus 512, within 512..8192.
std::uint32_t max_tokens_for(std::string_view user_text);

// Trimmed `model`, or the provider's default model when it is blank.
std::string effective_model(const AiSettings& ai);

// Base URL without trailing slashes; "custom" needs its own.
Result<std::string> resolve_base_url(const AiSettings& ai);

// The fixed system prompt with the instruction in its "整形方針" line.
std::string ai_system_prompt(std::string_view instruction);

// The request cleanup_text sends for an input text already trimmed and cut.
struct AiHttpRequest {
    std::string url;
    std::vector<net::Header> headers;  // the key headers; Content-Type follows them
    std::string body;
};
Result<AiHttpRequest> build_ai_request(std::string_view input, const AiSettings& ai);

// The whole clean-up. Blocks the calling thread for the one request (at most 20 s).
Result<std::string> cleanup_text(std::string_view text, const AiSettings& ai);

// What the dictation worker calls from its own thread; the same as cleanup_text.
inline Result<std::string> block_on_cleanup(std::string_view text, const AiSettings& ai) {
    return cleanup_text(text, ai);
}

// What a clean-up without a key answers when a key is stored but the key store cannot give it
// now (locked, stopped): `reason` is the key store's own.
std::string unreadable_key_message(std::string_view reason);

// The connection test: the sample sentence through cleanup_text with a copy of the saved AI
// settings, whether clean-up is enabled or not. The caller copies `ai` under the settings lock.
// `unreadable_key_reason`: non-empty while the settings file holds a key the key store cannot
// give (unreadable_api_key_reason); a test without a key then says that instead of "no key set".
Result<std::string> ai_test(AiSettings ai, std::string_view unreadable_key_reason = {});

}  // namespace zirv
