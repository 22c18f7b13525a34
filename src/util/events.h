// How the back end reaches the page: named events sent to every window. The payload is compact
// JSON text (e.g. "true", "\"認識中…\"", "0.12", "null"). The desktop shell implements this;
// tests use a recording sink.
#pragma once

#include <string>
#include <string_view>

namespace zirv {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Safe to call from any thread. Returns false when the event could not be handed over.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace zirv
