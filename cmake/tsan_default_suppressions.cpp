// Linked into every program of the ThreadSanitizer build, so that the suppressions hold
// however the program is started (ctest, a test that starts the worker or the tool, a
// shell), beside any file given in TSAN_OPTIONS.
//
// An exception that crosses threads (set into a Future on one loop, rethrown and read on
// another) is freed by whichever thread drops its last reference. The order between the
// reader's last use and that free is kept by the exception's reference count and the
// message string's own count, both inside libstdc++, which is not instrumented: the
// checker sees the free, called from libstdc++, and the earlier read, with nothing
// between them. Only these frees are matched, by the libstdc++ function that calls free
// (an uninstrumented function shows in a report only as the caller of an intercepted one):
// the exception object's storage, freed where its count reaches zero, and the message of a
// standard exception, freed once no copy of it is left. Reading an exception after its
// last reference is gone is a use after free, which the address sanitizer build reports.
// Visible, so that the sanitizer runtime (a shared library) finds it in place of its own.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n"
           "race:__cxa_end_catch\n"
           "race:__cxa_free_exception\n"
           "race:std::runtime_error::~runtime_error\n"
           "race:std::logic_error::~logic_error\n"
           "race:std::system_error::~system_error\n";
}
