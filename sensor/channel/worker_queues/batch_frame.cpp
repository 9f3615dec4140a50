/*
 * Reads signal_batch messages straight from their MessagePack bytes and keeps such bodies for
 * later reading. Recognition and extraction go through the same two readers, read_head and
 * read_entry, so they agree on which shape is accepted. Recognition needs no pool; extraction
 * fills pooled batches and undoes its work when a later entry fails. A kept body sits in a vector
 * lent by a FrameBuffers, and both move assignment and destruction return it through give_back.
 */
#include "sensor/channel/worker_queues/batch_frame.h"

#include <stdexcept>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/msgpack_reader.h"

namespace sensor {
namespace {

struct BatchEntry {
    // A view, not a copy: the bytes it refers to must still exist when a batch is built from them.
    std::span<const std::uint8_t> fb;
    std::int64_t start_timestamp = 0;
    std::int64_t delay = 0;
    double start_time_sec = 0;
};

// The message's keys up to the batch list, in append_batches_frame's order; the list's length.
std::optional<std::size_t> read_head(MsgpackReader& in, BatchFrameLayout& layout) {
    // The checks run left to right and stop at the first mismatch, so the reader advances in wire
    // order; swapping two of them would refuse well-formed bodies.
    if (in.map() != 3 || !in.key("type") || in.string() != "signal_batch" || !in.key("device_mac")) return std::nullopt;
    const auto mac = in.string();
    if (!mac) return std::nullopt;
    layout.mac_size = static_cast<std::uint32_t>(mac->size());
    // The reader stands just past the string here, so stepping back by its length gives its start:
    // a 17-byte string ending at offset 48 starts at 31.
    layout.mac_offset = static_cast<std::uint32_t>(in.offset() - mac->size());
    if (!in.key("data")) return std::nullopt;
    return in.array();
}

// One entry of the list, in batch_to_wire's order.
std::optional<BatchEntry> read_entry(MsgpackReader& in) {
    if (in.map() != 4 || !in.key("fb")) return std::nullopt;
    const auto fb = in.binary();
    if (!fb || !in.key("start_timestamp")) return std::nullopt;
    const auto start = in.integer();
    if (!start || !in.key("delay")) return std::nullopt;
    const auto delay = in.integer();
    if (!delay || !in.key("start_time_sec")) return std::nullopt;
    const auto start_sec = in.number();
    if (!start_sec) return std::nullopt;
    return BatchEntry{*fb, *start, *delay, *start_sec};
}

}  // namespace

std::optional<BatchFrameLayout> recognise_batch_frame(std::span<const std::uint8_t> body) {
    MsgpackReader in(body);
    BatchFrameLayout layout;
    const auto count = read_head(in, layout);
    // Tests for presence, not value: an empty list gives a count of 0, skips the loop and is still
    // recognised.
    if (!count) return std::nullopt;
    for (std::size_t i = 0; i < *count; ++i)
        if (!read_entry(in)) return std::nullopt;
    if (!in.at_end()) return std::nullopt;
    return layout;
}

void batches_from_frame(std::span<const std::uint8_t> body, FramePool& pool, std::vector<SignalBatchPtr>& out) {
    // Batches the caller already had lie below this index, and the rollback leaves them alone.
    const std::size_t first = out.size();
    try {
        MsgpackReader in(body);
        BatchFrameLayout layout;
        const auto count = read_head(in, layout);
        if (!count) throw std::invalid_argument("signal_batch frame of an unexpected shape");
        for (std::size_t i = 0; i < *count; ++i) {
            const auto entry = read_entry(in);
            if (!entry) throw std::invalid_argument("signal_batch frame of an unexpected shape");
            // Appended before it is filled, so that if reading its bytes throws, the handler finds
            // it in the list and returns it.
            out.push_back(pool.acquire_signal_batch());
            SignalBatch& batch = *out.back();
            SignalBatch::from_flatbuffers_pooled(entry->fb, batch, &pool);
            batch._startTimeStamp = entry->start_timestamp;
            batch._delay = entry->delay;
            batch._startTimeSec = entry->start_time_sec;
        }
        if (!in.at_end()) throw std::invalid_argument("signal_batch frame of an unexpected shape");
    } catch (...) {
        // With first at 2 and five batches in the list, three go back, the last one first.
        while (out.size() > first) {
            pool.release_signal_batch(std::move(out.back()));
            out.pop_back();
        }
        throw;
    }
}

// Members initialise in declaration order, _body before _storage, so the pointer is still set when
// take() is called. With the fields swapped it would already be moved from, and the lent storage
// would go unused.
BatchFrame::BatchFrame(std::span<const std::uint8_t> body, BatchFrameLayout layout, std::shared_ptr<FrameBuffers> storage)
    : _body(storage ? storage->take() : std::vector<std::uint8_t>{}), _layout(layout), _storage(std::move(storage)) {
    _body.assign(body.begin(), body.end());
}

BatchFrame& BatchFrame::operator=(BatchFrame&& other) noexcept {
    if (this != &other) {
        // The old buffer must go back before _storage is replaced, or it would reach the other
        // frame's lender.
        give_back();
        _body = std::move(other._body);
        _layout = other._layout;
        _storage = std::move(other._storage);
        // A moved-from vector has unspecified contents; clearing it makes the source test as
        // false.
        other._body.clear();
    }
    return *this;
}

BatchFrame::~BatchFrame() { give_back(); }

void BatchFrame::give_back() {
    if (_storage && _body.capacity() > 0) _storage->give_back(std::move(_body));
    _body = {};
    _storage.reset();
}

}  // namespace sensor
