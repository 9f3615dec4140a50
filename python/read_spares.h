#pragma once
// read()'s memory, used again. Once every array of a block read from a session has died, the
// block's memory becomes that session's spare for its kind, and the next read of the kind hands
// it to the session to fill (DeviceSession::readSamples with a block): a steady reader then
// neither allocates the samples' memory nor frees what the data thread allocated (a free into
// another thread's malloc arena, the dearest part of dropping a read's arrays). At most one
// spare per session and kind; the arrays reach their spares through a weak reference, so the
// memory of arrays that outlive their session (or the module) is simply freed.
//
// All of it runs with the GIL held: read() holds it through the drain, and arrays die under it.
// The GIL guards the spares; they need no lock of their own.
#include <memory>
#include <utility>

#include "kelvana/device_session.h"
#include "kelvana/sample_block.h"

namespace kelvana_python {

class ReadSpares {
public:
    // The session's spares, made on its first read.
    static std::shared_ptr<ReadSpares> of(sensor::DeviceSession& session);

    // The spare of `kind` (an empty block when there is none), or of every kind.
    sensor::SampleBlock take(sensor::SignalKind kind);
    sensor::SampleBlocks take_all() { return std::exchange(_spares, {}); }
    // `block`'s memory becomes the spare of `kind`, unless the kind has one or the session has
    // ended: then it is freed.
    void keep(sensor::SignalKind kind, sensor::SampleBlock&& block);

private:
    std::weak_ptr<sensor::DeviceSession> _session;
    sensor::SampleBlocks _spares;
};

// A read block's memory, kept for the arrays over it; when the last of them has died, it goes
// back to its session's spares, if they are still there.
struct LentBlock {
    sensor::SampleBlock block;
    std::weak_ptr<ReadSpares> home;

    LentBlock(sensor::SampleBlock&& b, std::weak_ptr<ReadSpares> spares) : block(std::move(b)), home(std::move(spares)) {}
    ~LentBlock();
    LentBlock(const LentBlock&) = delete;
    LentBlock& operator=(const LentBlock&) = delete;
};

}  // namespace kelvana_python
