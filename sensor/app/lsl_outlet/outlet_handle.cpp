/*
 * Opens one LSL outlet from a stream description and ties its lifetime to a movable handle. The
 * handle shares ownership of the library, so the library object outlives the outlet made from it.
 * A failed open returns an empty handle with the reason in `error`; a successful one clears
 * `error`.
 */
#include "sensor/app/lsl_outlet/outlet_handle.h"

#include <utility>

namespace sensor::lsl {

OutletHandle OutletHandle::open(std::shared_ptr<const LslLibrary> library, const StreamDescription& description,
                                std::string& error) {
    const LslApi& api = library->api();
    auto failed = [&](const std::string& what) {
        const std::string detail = api.last_error_text();
        error = "LSL: could not open the outlet \"" + description.name + "\" (" + what +
                (detail.empty() ? "" : ": " + detail) + ")";
        return OutletHandle();
    };
    lsl_streaminfo info = make_stream_info(api, description);
    if (!info) return failed("no stream info");
    lsl_outlet outlet = api.create_outlet(info, 0, kMaxBufferedSeconds);
    api.destroy_streaminfo(info);  // the outlet keeps a copy of its own
    if (!outlet) return failed("no outlet");
    error.clear();
    OutletHandle handle;
    handle._library = std::move(library);
    handle._outlet = outlet;
    return handle;
}

OutletHandle& OutletHandle::operator=(OutletHandle&& other) noexcept {
    if (this != &other) {
        // Our own outlet must go while _library still refers to the library that made it, since
        // the next line may drop the last reference to that library.
        reset();
        _library = std::move(other._library);
        _outlet = std::exchange(other._outlet, nullptr);
    }
    return *this;
}

void OutletHandle::reset() {
    if (_outlet) _library->api().destroy_outlet(_outlet);
    _outlet = nullptr;
}

}  // namespace sensor::lsl
