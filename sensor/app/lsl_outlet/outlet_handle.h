#pragma once
// One open outlet of the loaded library, destroyed with its handle.
#include <memory>
#include <string>

#include "sensor/app/lsl_outlet/lsl_library.h"
#include "sensor/app/lsl_outlet/stream_description.h"

namespace sensor::lsl {

// How many seconds of samples an outlet keeps for a receiver that falls behind.
inline constexpr int32_t kMaxBufferedSeconds = 360;

class OutletHandle {
public:
    OutletHandle() = default;
    // An outlet for `description`; empty, with `error` saying why, when the library made none.
    static OutletHandle open(std::shared_ptr<const LslLibrary> library, const StreamDescription& description,
                             std::string& error);
    ~OutletHandle() { reset(); }
    OutletHandle(OutletHandle&& other) noexcept { *this = std::move(other); }
    OutletHandle& operator=(OutletHandle&& other) noexcept;
    OutletHandle(const OutletHandle&) = delete;
    OutletHandle& operator=(const OutletHandle&) = delete;

    void reset();
    explicit operator bool() const { return _outlet != nullptr; }
    lsl_outlet get() const { return _outlet; }
    const LslApi& api() const { return _library->api(); }

private:
    std::shared_ptr<const LslLibrary> _library;
    lsl_outlet _outlet = nullptr;
};

}  // namespace sensor::lsl
