#pragma once
// Where a stream's sample times count from (docs/time_base.md): the earliest moment its first
// packages' arrivals allow. A package that starts `start_s` into the stream (its place by its
// index over its kind's rate) and arrived `arrival` after the stream's start cannot have begun
// later than `arrival - start_s`; the least of these over the packages that arrive within a
// window after the first is the anchor. A stall at the start (a busy host, a link whose first
// connection events fail) makes the first packages late and then brings them in a burst; the
// packages after the burst arrive on time and pull the anchor back to where the sensor began.
//
// The window is counted in arrivals, not in the decoder's own time, so that live delivery, a
// replay and the conversions of a capture, which have the same arrivals, decide alike.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sensor {

class AnchorWindow {
public:
    // How long after the first package's arrival the window takes arrivals. A stall's backlog
    // comes in a burst that the link drains in a few connection events; a second holds the
    // burst and the on-time packages after it, and is what the first batches wait at a start.
    static constexpr int64_t kWindowMs = 1000;
    // Packages and held samples the window takes at most: arrival times that never reach the
    // window's end (a damaged capture, a clock stepped back) hold no more than this.
    static constexpr int64_t kMostPackages = 1024;
    static constexpr int64_t kMostHeldSamples = int64_t{1} << 16;

    enum class State { Waiting, Open, Closed };

    // A stream's start: no package taken yet.
    void restart() { *this = AnchorWindow(); }
    State state() const { return _state; }
    bool open() const { return _state == State::Open; }
    bool closed() const { return _state == State::Closed; }

    // Whether a notification that arrived at `arrival_ms` (on the clock of the stream's start)
    // lies past the open window, which it then ends before its packages are taken.
    bool ends_at(int64_t arrival_ms) const { return open() && arrival_ms >= _end_ms; }

    // A package taken: it arrived at `arrival_ms`, `start_ms` the stream's start on the same
    // clock, and begins `start_s` into the stream. The first opens the window. False when the
    // window is full and must close.
    bool note_package(int64_t arrival_ms, int64_t start_ms, double start_s);
    // Samples held for the window; false when the window must close.
    bool note_held(int64_t samples);

    // Closes the window; the anchor then stays.
    void close() { _state = State::Closed; }
    // Milliseconds from the stream's start to its anchor: whole milliseconds, rounded down so that
    // no package of the window is stamped after its arrival, and never before the start. None
    // before the first package.
    std::optional<int64_t> delay_ms() const;

private:
    State _state = State::Waiting;
    int64_t _end_ms = 0;
    double _least_ms = 0.0;
    int64_t _packages = 0;
    int64_t _held_samples = 0;
};

}  // namespace sensor
