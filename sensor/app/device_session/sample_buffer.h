#pragma once
// The session's pull buffer: per data kind, the samples the data callback gets, filled on the
// data thread (a tap of the session while it is on) and drained by DeviceSession::readSamples()
// on any thread. A kind's samples are written where the block of the next read keeps them, so a
// read hands that memory over whole instead of copying it (the data thread then goes on in the
// memory the reader handed in, if it did, else in new memory sized from the previous read). The buffer holds at most its seconds of samples; when
// it is full the oldest give way, counted (SampleBlock::droppedSamples), and the first loss after
// a read is logged as a warning, so an overflow is never silent.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvana/sample_block.h"
#include "kelvana/signal_batch.h"
#include "kelvana/trace_log.h"
#include "sensor/app/device_session/session_tap.h"

namespace sensor::device_session {

class SampleBuffer final : public SessionTap {
public:
    // Samples held per kind when its rate is unknown: the seconds asked for at this rate.
    static constexpr double kRateWhenUnknown = 1000.0;

    // Warnings (an overflow, a kind whose layout changed) go to `log`.
    explicit SampleBuffer(BoundTraceLog log = {}) : _log(std::move(log)) {}

    // The longest buffer: an hour of a fast kind is already hundreds of megabytes.
    static constexpr double kMaxSeconds = 3600.0;
    // Most samples held per kind, whatever rate a batch claims.
    static constexpr double kMaxSamples = kMaxSeconds * 100000.0;

    // Holds up to `seconds` of each kind's samples, at most kMaxSeconds (more, infinity
    // included, is bounded to it); 0 or less (or NaN) switches the buffer off and drops what
    // it holds.
    void set_seconds(double seconds);
    double seconds() const;
    bool enabled() const { return _enabled.load(std::memory_order_relaxed); }

    // Data thread.
    void on_batches(const std::vector<SignalBatchPtr>& batches) noexcept override;
    void on_state(DeviceStateEx) noexcept override {}
    void on_transfer(bool) noexcept override {}
    // `samples` of `kind` lost before they reached the buffer, reported with the next read as
    // samples it let go of; nothing while the buffer is off.
    void count_dropped(SignalKind kind, uint64_t samples);
    // Everything held, by kind; kinds with nothing new and nothing dropped are left out.
    SampleBlocks drain();
    // One kind's samples, the others left held; nothing when it has none new and none dropped.
    std::optional<SampleBlock> drain(SignalKind kind);
    // The reusing forms: the filled memory goes out in `block`, and the memory `block` held
    // before, emptied, is what the data thread fills next. False, `block` unchanged, when the
    // kind has none new and none dropped.
    bool drain(SignalKind kind, SampleBlock& block);
    // `blocks` ends with exactly the kinds drain() gives, each filled in the memory its kind's
    // entry held before (if any); the memory of the entries of other kinds is let go.
    void drain(SampleBlocks& blocks);

private:
    // One kind's samples, in the layout of SampleBlock. Samples let go of while the buffer was
    // full stay at the front (`first`) until the memory's end is reached or the next read, so
    // each sample is moved at most once however long the overflow lasts; the memory holds at
    // most twice the kind's capacity.
    struct Held {
        double rate = 0.0;
        size_t channels = 0;
        std::vector<std::string> names, units;  // per channel, made when the layout changes
        size_t capacity = 0;                    // samples held at most
        std::vector<double> values;             // samples x channels
        std::vector<double> times;
        std::vector<uint8_t> lost;
        size_t first = 0;     // samples at the front already let go of
        size_t expected = 0;  // samples to make room for after a read: about the previous read's
        uint64_t dropped = 0;
        bool warned = false;

        size_t count() const { return times.size() - first; }
        bool has_news() const { return count() > 0 || dropped > 0; }
        void let_go(size_t samples);  // of the oldest held
        void make_room(size_t samples);
        void erase_let_go();
        void take_in_emptied();  // the memory a read handed in
    };
    void append_locked(const SignalBatch& batch);
    // False, `block` unchanged, when `held` has nothing to give.
    static bool take_block(SignalKind kind, Held& held, SampleBlock& block);
    Held& held_for(const SignalBatch& batch, size_t channels);
    size_t capacity_for(double rate) const;

    const BoundTraceLog _log;
    std::atomic<bool> _enabled{false};
    mutable std::mutex _mutex;
    double _seconds = 0.0;
    std::map<SignalKind, Held> _held;
};

}  // namespace sensor::device_session
