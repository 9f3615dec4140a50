// read()'s memory, used again (read_spares.h).
#include "read_spares.h"

#include <map>
#include <mutex>
#include <utility>

namespace kelvana_python {

std::shared_ptr<ReadSpares> ReadSpares::of(sensor::DeviceSession& session) {
    // By address; an entry whose session has ended was of another object, and is let go when
    // a session is first seen. Destroyed at exit: it holds C++ memory only.
    static std::mutex by_session_mutex;
    static std::map<const sensor::DeviceSession*, std::shared_ptr<ReadSpares>> by_session;
    std::lock_guard lock(by_session_mutex);
    const auto found = by_session.find(&session);
    if (found != by_session.end() && !found->second->_session.expired()) return found->second;
    std::erase_if(by_session, [](const auto& entry) { return entry.second->_session.expired(); });
    auto spares = std::make_shared<ReadSpares>();
    spares->_session = session.weak_from_this();
    by_session[&session] = spares;
    return spares;
}

sensor::SampleBlock ReadSpares::take(sensor::SignalKind kind) {
    std::lock_guard lock(_mutex);
    auto entry = _spares.extract(kind);
    return entry ? std::move(entry.mapped()) : sensor::SampleBlock{};
}

sensor::SampleBlocks ReadSpares::take_all() {
    std::lock_guard lock(_mutex);
    return std::exchange(_spares, {});
}

void ReadSpares::keep(sensor::SignalKind kind, sensor::SampleBlock&& block) {
    if (_session.expired() || block.timestamps.capacity() == 0) return;
    std::lock_guard lock(_mutex);
    _spares.try_emplace(kind, std::move(block));
}

LentBlock::~LentBlock() {
    if (auto spares = home.lock()) spares->keep(block.kind, std::move(block));
}

}  // namespace kelvana_python
