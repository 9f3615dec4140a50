#pragma once
// The session's pull buffer: a bounded ring per data kind, filled on the data thread with
// the batches the data callback gets (a tap of the session while it is on), drained by
// DeviceSession::readSamples() on any thread.
// When a ring is full the oldest samples give way; they are counted (SampleBlock::droppedSamples)
// and the first loss after a read is logged as a warning, so an overflow is never silent.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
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
    // Warnings (an overflow, a kind whose layout changed) go to `log`.
    explicit SampleBuffer(BoundTraceLog log = {}) : _log(std::move(log)) {}

    // Samples held per kind when its rate is unknown: the seconds asked for at this rate.
    static constexpr double kRateWhenUnknown = 1000.0;

    // Holds up to `seconds` of each kind's samples; 0 or less switches the buffer off and
    // drops what it holds.
    void set_seconds(double seconds);
    double seconds() const;
    bool enabled() const { return _enabled.load(std::memory_order_relaxed); }

    // Data thread.
    void on_batches(const std::vector<SignalBatchPtr>& batches) noexcept override;
    void on_state(DeviceStateEx) noexcept override {}
    void on_transfer(bool) noexcept override {}
    // Everything held, by kind; kinds with nothing new and nothing dropped are left out.
    SampleBlocks drain();

private:
    struct Ring {
        double rate = 0.0;
        size_t channels = 0;
        std::vector<std::string> names, units;  // per channel, made when the layout changes
        size_t capacity = 0;
        std::vector<double> values;  // channels x capacity
        std::vector<double> times;
        std::vector<uint8_t> lost;
        size_t first = 0;  // position of the oldest sample held
        size_t count = 0;
        uint64_t dropped = 0;
        bool warned = false;
    };
    void append_locked(const SignalBatch& batch);
    Ring& ring_for(const SignalBatch& batch, size_t channels);
    size_t capacity_for(double rate) const;

    const BoundTraceLog _log;
    std::atomic<bool> _enabled{false};
    mutable std::mutex _mutex;
    double _seconds = 0.0;
    std::map<SignalKind, Ring> _rings;
};

}  // namespace sensor::device_session
