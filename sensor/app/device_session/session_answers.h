#pragma once
// Reading the worker's answers, which come from another process: every key may be
// missing or of another kind.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/base/common_tools/pyfmt_json.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor::device_session {

// The truth value of a JSON value: false for null, false, 0, "" and empty containers.
inline bool truthy(const QueueMessage& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<int64_t>() != 0;
    if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_null()) return false;
    return !value.empty();
}

// The answer's "success"; false for an empty answer or a missing key.
inline bool answer_success(const QueueMessage& answer) {
    if (!answer.is_object()) return false;
    auto it = answer.find("success");
    return it != answer.end() && truthy(*it);
}

// The answer's "result" as text (a text as itself, anything else printed), or `fallback`
// when the key is missing.
inline std::string answer_text(const QueueMessage& answer, const std::string& fallback) {
    auto it = answer.find("result");
    if (it == answer.end()) return fallback;
    return py_str(*it);
}

// The number of the mark that follows a stream's last batches on the data channel, as a result
// that ended the stream names it under `key`; nothing when it names none (or not a number > 0).
inline std::optional<uint64_t> stream_end_number(const QueueMessage& msg, const char* key = "stream_end") {
    if (!msg.is_object()) return std::nullopt;
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number_integer()) return std::nullopt;
    if (!it->is_number_unsigned() && it->get<int64_t>() <= 0) return std::nullopt;
    const auto n = it->get<uint64_t>();
    return n == 0 ? std::nullopt : std::optional<uint64_t>(n);
}

// A result text counts as a failure exactly when it begins with "Error" (case-sensitive:
// the worker's "ERROR: ..." answers are successes).
inline bool is_error_text(const std::string& text) { return text.rfind("Error", 0) == 0; }

}  // namespace sensor::device_session
