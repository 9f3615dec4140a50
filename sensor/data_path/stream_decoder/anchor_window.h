#pragma once
// Where a stream's sample times count from (docs/time_base.md): the earliest moment its first
// packages' arrivals allow. A package that starts `start_s` into the stream (its place by its
// index over its kind's rate) and arrived `arrival` after the stream's start cannot have begun
// later than `arrival - start_s`; the least of these over the packages of the window is the
// anchor. A stall at the start (a busy host, a link whose first connection events fail) makes
// the first packages late and then brings them in a burst, perhaps more than once; the packages
// after the last burst arrive on time and pull the anchor back to where the sensor began.
//
// So the window stays open until the arrivals have kept the stream's pace for a while: each
// kind's packages arriving no earlier, for their place, than the least of the run so far (a
// burst still draining arrives earlier and earlier), and without a pause. A window that ends
// otherwise (at its memory bound, or at an arrival earlier than the one before: the host's clock
// stepped back) leaves an anchor that may be late, which the decoder says.
//
// The window is counted in arrivals, not in the decoder's own time, so that live delivery, a
// replay and the conversions of a capture, which have the same arrivals, decide alike.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sensor {

class AnchorWindow {
public:
    // How long the arrivals must keep the stream's pace after its last burst: what a stream's
    // first batches wait at a start without a stall.
    static constexpr int64_t kSteadyMs = 1000;
    // How much later than its kind's least of the run, for its place, a package may arrive and
    // still set its kind's pace (the link's and host's own jitter); a later one waited somewhere.
    static constexpr double kPaceSlackMs = 50.0;
    // How near a whole number of its packages a kind that began past its first package must come
    // earlier, for its place, than the kinds that began at theirs, to be taken as a count that did
    // not start again (a fraction of its package): the kinds' own arrivals differ by milliseconds,
    // a kind whose first packages were lost comes as they do.
    static constexpr double kWholePackageSlack = 0.25;
    // How much earlier than its kind's least of the run, for its place, a package arrives when a
    // burst's backlog is still draining, or when the host's clock was set back (or more, when its
    // kind's arrivals spread more on their own: a framed stream's): a drain within
    // `kEarlierAfterMs` (or two of its packages) of its kind's first package in the run (a backlog
    // leaves faster than its sensor made it, so that each few packages come this much earlier), a
    // clock set back after.
    static constexpr double kEarlierMs = 50.0;
    static constexpr double kEarlierAfterMs = 250.0;
    // The longest pause between packages on pace that still keeps it (or two packages of the
    // slowest kind, when longer): a longer one may be a stall whose backlog is still to come.
    static constexpr double kLongestPauseMs = 250.0;
    // Bytes of held samples the window keeps at most: a stall's whole backlog, up to about two
    // minutes of a headband's stream.
    static constexpr int64_t kMostHeldBytes = int64_t{16} << 20;
    // How long, in arrivals, the window stays open at most. Arrivals that keep pausing (a link
    // with long connection events, a stream that comes slower than its sensor makes it) never keep
    // the pace for a second, and its application must not wait for its first data until the hold
    // fills; a stall's backlog comes within moments and is not cut by it.
    static constexpr int64_t kMostOpenMs = 10000;

    enum class State { Waiting, Open, Closed };

    // A stream's start: no package taken yet.
    void restart() { *this = AnchorWindow(); }
    State state() const { return _state; }
    bool open() const { return _state == State::Open; }
    bool closed() const { return _state == State::Closed; }

    // Whether a notification that arrived at `arrival_ms` ends the open window before its
    // packages are taken: it arrived earlier than the package before it (the clock stepped back,
    // so that it and those after it would look earlier than their sensor could send them). A step
    // shorter than the time between two notifications shows in their pace instead (note_package).
    bool ends_at(int64_t arrival_ms);

    // A package of kind `kind` taken: it arrived at `arrival_ms`, `start_ms` the stream's start on
    // the same clock, and begins `start_s` into the stream, `length_s` long, its samples
    // `sample_period_s` apart. The first opens the window. False when the window must close: the arrivals have kept the stream's pace, or this
    // package came earlier than its kind's pace allows (the clock set back: its arrival is left out).
    bool note_package(int kind, int64_t arrival_ms, int64_t start_ms, double start_s, double length_s,
                      double sample_period_s);
    // Bytes of samples held for the window; false when the window must close at its bound.
    bool note_held(int64_t bytes);

    // Closes the window; the anchor then stays.
    void close() { _state = State::Closed; }
    // Milliseconds from the stream's start to its anchor: whole milliseconds, rounded down so that
    // no package of the window is stamped after its arrival, and never before the start. None
    // before a package that counts.
    std::optional<int64_t> delay_ms() const;
    // A kind timed on its own: `delay_ms` from the stream's start, where its own packages put it.
    struct OwnKind {
        int kind;
        int64_t delay_ms;
        double moved_ms;  // how far back it is moved; 0 for one held at the start
    };
    // Kinds whose count did not start again with the stream (a sensor that did not restart it):
    // their index claims more than the arrivals allow, so they take no part in the anchor. One
    // whose place is before the start is held there; one that began past its first package and
    // whose packages come a whole number of its packages earlier, for their place, than those of
    // the kinds that began at it is moved back by those packages (below the anchor by as much).
    std::vector<OwnKind> own_kinds() const;
    // Whether the window closed (or would close now) before the arrivals kept the stream's pace,
    // at a bound or a clock stepped back: the anchor may be late.
    bool unsettled() const { return !_settled && (_held_full || _open_too_long || _stepped_back); }
    // Why an unsettled window ended, in words.
    const char* unsettled_reason() const;

private:
    struct KindPace {
        int kind;
        double least_ms;   // the least of (arrival - end of its place) in its first moments in the run
        double most_ms;    // and the most: how far its arrivals spread on their own
        double last_ms;    // its latest package's
        double length_ms;  // its packages' length
        int64_t since_ms;  // its first package's arrival in the run
    };
    // A kind's least candidate over the window, that of the packages that kept its pace, and
    // whether it is held at the start.
    struct KindLeast {
        int kind;
        double least_ms = HUGE_VAL;
        double kept_ms = HUGE_VAL;
        bool at_start = false;
        double first_place_ms = HUGE_VAL;  // the least place of its packages in the window
        double length_ms = 0.0;
        double period_ms = 0.0;  // between its samples
    };
    // The anchor (before rounding) and the kinds moved back from it, whole packages each.
    struct Plan {
        std::optional<double> anchor_ms;
        std::vector<std::pair<int, double>> moved_ms;
    };
    Plan _plan() const;
    void _start_run(int64_t arrival_ms);
    KindLeast& _kind(int kind);

    State _state = State::Waiting;
    std::vector<KindLeast> _kinds;
    int64_t _last_arrival_ms = INT64_MIN;
    int64_t _held_bytes = 0;
    int64_t _opened_ms = 0;  // the first package's arrival
    // The current run of arrivals on pace: since when, its latest on pace, each kind's least.
    int64_t _run_from_ms = 0;
    int64_t _run_last_ms = 0;
    std::vector<KindPace> _run;
    bool _settled = false;
    bool _held_full = false;
    bool _open_too_long = false;
    bool _stepped_back = false;
};

}  // namespace sensor
