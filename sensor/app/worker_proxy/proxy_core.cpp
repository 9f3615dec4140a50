// Small helpers shared by the proxy's parts.
#include "sensor/app/worker_proxy/proxy_core.h"

#include "sensor/base/common_tools/pyfmt_json.h"

namespace sensor::proxy_detail {

std::string text_of(const QueueMessage& value) {
    // get<std::string>() throws on a non-string, so the type is tested first.
    return value.is_string() ? value.get<std::string>() : py_repr(value);
}

std::string type_text(const QueueMessage& msg) {
    if (!msg.is_object()) return "None";
    const auto it = msg.find("type");
    return it == msg.end() ? "None" : text_of(*it);
}

std::optional<std::string> device_mac_of(const QueueMessage& msg) {
    // find() on a non-object yields end(), so such a message has no MAC.
    const auto it = msg.find("device_mac");
    // Without the null test, text_of would make null a MAC text that handle_command_result
    // forwards.
    if (it == msg.end() || it->is_null()) return std::nullopt;
    return text_of(*it);
}

}  // namespace sensor::proxy_detail
