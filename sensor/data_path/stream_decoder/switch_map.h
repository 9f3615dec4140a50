#pragma once
// Ordered text-to-text switch map ("ON"/"OFF") that several threads read and write.
// Keeps insertion order, so walking it gives the keys in the order they were added.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sensor {

class SwitchMap {
public:
    using Items = std::vector<std::pair<std::string, std::string>>;

    SwitchMap() = default;
    explicit SwitchMap(Items items) : _items(std::move(items)) {}

    std::optional<std::string> get(const std::string& key) const;
    // A switch is on only when its value is exactly "ON".
    bool is_on(const std::string& key) const;
    // Sets an existing key in place or appends a new one.
    void set(const std::string& key, std::string value);
    void clear();
    bool empty() const;
    size_t size() const;
    Items items() const;
    void assign(Items items);

private:
    mutable std::mutex _mutex;
    Items _items;
};

}  // namespace sensor
