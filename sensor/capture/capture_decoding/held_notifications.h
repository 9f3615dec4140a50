#pragma once
// Notifications recorded before a capture's first configuration, held until it comes: a device
// may record its configuration only once its stream's start is answered, after the first
// packages. Bounded in bytes, so that a file of nothing else cannot fill memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sensor::capture_decoding {

class HeldNotifications {
public:
    struct Notification {
        std::uint64_t ts_ms = 0;
        std::vector<std::uint8_t> bytes;
    };
    // What the held notifications may take, each counted with its bytes and a record's overhead.
    static constexpr std::size_t kMaxBytes = std::size_t(4) << 20;
    static constexpr std::size_t kOverheadBytes = 64;

    // False, holding nothing, when it would pass the bound.
    bool hold(std::uint64_t ts_ms, std::vector<std::uint8_t> bytes);
    // Every held notification in the order held; nothing is held afterwards.
    std::vector<Notification> take();
    std::size_t size() const { return _held.size(); }

private:
    std::vector<Notification> _held;
    std::size_t _bytes = 0;
};

// What every reader of a capture (its conversions, `info`, replay) says of `count`
// notifications that found no room to wait for the configuration.
std::string dropped_before_config_text(std::uint64_t count);
// What a conversion says of `count` streams whose times may be late (CapturePassSummary).
std::string unsettled_anchors_text(std::uint64_t count);

}  // namespace sensor::capture_decoding
