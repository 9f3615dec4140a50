#pragma once
// read()'s memory, used again. Once every array of a block read from a session has died, the
// block's memory becomes that session's spare for its kind, and the next read of the kind hands
// it to the session to fill (DeviceSession::readSamples with a block): a steady reader then
// neither allocates the samples' memory nor frees what the data thread allocated (a free into
// another thread's malloc arena, the dearest part of dropping a read's arrays). At most one
// spare per session and kind; the arrays reach their spares through a weak reference, so the
// memory of arrays that outlive their session (or the module) is simply freed.
//
// Whether memory is used again is decided by the arrays' owner ending (its shared count), never
// by peeking at Python reference counts, so it holds in a Python without a GIL too; there the
// arrays may die on any thread, so the spares have a lock of their own (held for a few moves,
// never across a call into Python).
#include <memory>
#include <mutex>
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
    sensor::SampleBlocks take_all();
    // `block`'s memory becomes the spare of `kind`, unless the kind has one or the session has
    // ended: then it is freed.
    void keep(sensor::SignalKind kind, sensor::SampleBlock&& block);

private:
    std::weak_ptr<sensor::DeviceSession> _session;
    std::mutex _mutex;
    sensor::SampleBlocks _spares;  // under _mutex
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
