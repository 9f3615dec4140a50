// The Python module `kelvana`: the kit's public API (include/kelvana/) by its C++ names.
#include "binding.h"
#include "kelvana/version.h"

PYBIND11_MODULE(kelvana, m) {
    namespace kp = kelvana_python;
    m.doc() = "Wearable biosignal sensors over Bluetooth Low Energy: the kelvana kit from Python.";
    m.attr("__version__") = sensor::sdk_version();
    m.attr("DEFAULT_READ_SECONDS") = kp::kDefaultReadSeconds;
    kp::bind_enums(m);
    kp::bind_records(m);
    kp::bind_arrays(m);
    kp::bind_batch(m);
    kp::bind_session(m);
    kp::bind_hub(m);
    kp::bind_lsl(m);
    kp::bind_exit(m);
    kp::refuse_none_for_self(m);  // last: every method is bound by now
}
