/*
 * Converts signal batches to and from the entries of a message's batch list. Writing has two
 * routes that must agree on keys and their order: one builds a message tree, the other appends
 * MessagePack directly to a caller's byte vector. Reading starts from the tree, checks the field
 * types and refills a batch, which comes from a FramePool when a whole list is read. The direct
 * writer and the list reader both undo partial work before passing an exception on.
 */
#include "sensor/channel/worker_queues/batch_wire.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/msgpack_writer.h"

namespace sensor {
namespace {
// The reference points into the entry and lives no longer than it does. A missing key throws, so
// callers can use the result unchecked; a key that is present with a null value is returned, and
// the type check in batch_from_wire refuses it.
const QueueMessage& member(const QueueMessage& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end()) throw std::invalid_argument(std::string("batch entry without ") + key);
    return *it;
}
}  // namespace

QueueMessage batch_to_wire(const SignalBatch& batch) {
    QueueMessage entry = QueueMessage::object();
    // Marked as binary so that it is encoded as raw bytes; a plain byte vector would become a list
    // of numbers.
    entry["fb"] = QueueMessage::binary(batch.to_flatbuffers());
    entry["start_timestamp"] = batch._startTimeStamp;
    entry["delay"] = batch._delay;
    entry["start_time_sec"] = batch._startTimeSec;
    return entry;
}

QueueMessage batches_to_wire(std::span<const SignalBatchPtr> batches) {
    QueueMessage list = QueueMessage::array();
    for (const auto& batch : batches) {
        if (!batch) throw std::invalid_argument("null batch in a batch list");
        list.push_back(batch_to_wire(*batch));
    }
    return list;
}

void append_batches_frame(std::vector<std::uint8_t>& out, std::string_view type, std::string_view mac,
                          std::span<const SignalBatchPtr> batches) {
    // One buffer per thread, so that writers on different threads do not overwrite each other's
    // bytes.
    thread_local std::vector<std::uint8_t> flat;  // each batch's FlatBuffers bytes, reused
    const std::size_t start = open_frame(out);
    try {
        MsgpackWriter msgpack(out);
        // MessagePack states a map's size before its contents: 3 stands for the type, device_mac
        // and data pairs below. Adding a key means raising this count and the one read_head
        // expects.
        msgpack.map(3);
        msgpack.string("type");
        msgpack.string(type);
        msgpack.string("device_mac");
        msgpack.string(mac);
        msgpack.string("data");
        msgpack.array(batches.size());
        for (const auto& batch : batches) {
            if (!batch) throw std::invalid_argument("null batch in a batch list");
            batch->to_flatbuffers(flat);
            // The keys and their order of batch_to_wire.
            msgpack.map(4);
            msgpack.string("fb");
            msgpack.binary(flat);
            msgpack.string("start_timestamp");
            msgpack.integer(batch->_startTimeStamp);
            msgpack.string("delay");
            msgpack.integer(batch->_delay);
            msgpack.string("start_time_sec");
            msgpack.number(batch->_startTimeSec);
        }
    } catch (...) {
        // Cuts off the half-written frame; frames appended earlier lie before this point and stay.
        out.resize(start);
        throw;
    }
    close_frame(out, start);
}

SignalBatch& batch_from_wire(const QueueMessage& entry, SignalBatch& into, FramePool* pool) {
    if (!entry.is_object()) throw std::invalid_argument("batch entry is not a dictionary");
    const QueueMessage& fb = member(entry, "fb");
    const QueueMessage& start = member(entry, "start_timestamp");
    const QueueMessage& delay = member(entry, "delay");
    const QueueMessage& start_sec = member(entry, "start_time_sec");
    // Checked before the refill, so a wrong type leaves the target batch untouched. The start time
    // in seconds may be written as an integer, 5 being read as 5.0, while a timestamp or delay of
    // 5.0 is refused.
    if (!fb.is_binary() || !start.is_number_integer() || !delay.is_number_integer() || !start_sec.is_number())
        throw std::invalid_argument("batch entry with a field of the wrong type");
    SignalBatch::from_flatbuffers_pooled(fb.get_binary(), into, pool);
    into._startTimeStamp = start.get<std::int64_t>();
    into._delay = delay.get<std::int64_t>();
    into._startTimeSec = start_sec.get<double>();
    return into;
}

std::vector<SignalBatchPtr> batches_from_wire(const QueueMessage& data, FramePool& pool) {
    if (!data.is_array()) throw std::invalid_argument("batch list is not a list");
    std::vector<SignalBatchPtr> out;
    // With room for the whole list, push_back does not reallocate, so it cannot throw while
    // holding a batch just taken from the pool.
    out.reserve(data.size());
    try {
        for (const auto& entry : data) {
            // Appended before it is filled: if the third of five entries is malformed, the list
            // holds three batches and the handler returns those three.
            out.push_back(pool.acquire_signal_batch());
            batch_from_wire(entry, *out.back(), &pool);
        }
    } catch (...) {
        for (auto& batch : out) pool.release_signal_batch(std::move(batch));
        throw;
    }
    return out;
}

}  // namespace sensor
