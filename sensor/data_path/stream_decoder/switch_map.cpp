/*
 * Keeps text pairs in a vector behind one mutex and finds keys by linear scan; what callers read
 * are copies, so nothing they hold points into the guarded list.
 */
#include "sensor/data_path/stream_decoder/switch_map.h"

namespace sensor {

std::optional<std::string> SwitchMap::get(const std::string& key) const {
    std::lock_guard lock(_mutex);
    for (const auto& [k, v] : _items)
        if (k == key) return v;
    return std::nullopt;
}

bool SwitchMap::is_on(const std::string& key) const {
    // get() takes and releases the lock itself, so it must not be held here as well: std::mutex is
    // not recursive. A missing key reads as off.
    auto v = get(key);
    return v && *v == "ON";
}

void SwitchMap::set(const std::string& key, std::string value) {
    std::lock_guard lock(_mutex);
    for (auto& [k, v] : _items) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    _items.emplace_back(key, std::move(value));
}

void SwitchMap::clear() {
    std::lock_guard lock(_mutex);
    _items.clear();
}

bool SwitchMap::empty() const {
    std::lock_guard lock(_mutex);
    return _items.empty();
}

size_t SwitchMap::size() const {
    std::lock_guard lock(_mutex);
    return _items.size();
}

SwitchMap::Items SwitchMap::items() const {
    std::lock_guard lock(_mutex);
    return _items;
}

void SwitchMap::assign(Items items) {
    std::lock_guard lock(_mutex);
    _items = std::move(items);
}

}  // namespace sensor
