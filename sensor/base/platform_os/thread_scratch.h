#pragma once
// One object per thread, made on the thread's first call and destroyed when the thread ends:
// what a plain function-local thread_local gives, for scratch storage kept from call to call.
//
// On Windows the compiler's runtime frees a thread's thread_local storage before it runs the
// destructors of the objects in it (they run from the thread's detach, after the threads
// library has let the storage go), so a destructor there reads and frees through freed
// memory. There the object lives on the heap, a thread_local keeps only its address, and the
// system's fiber-local storage callback destroys it at the thread's end.
#include <utility>

namespace sensor {

namespace platform_detail {
#ifdef _WIN32
// Runs destroy(object) when the calling thread ends.
void destroy_at_thread_exit(void* object, void (*destroy)(void*));
#endif
}  // namespace platform_detail

// The calling thread's object of type T for `Tag` (a type of the caller's own, so two users
// of one T never share it), made from `args` on the first call.
template <typename Tag, typename T, typename... Args>
T& thread_scratch(Args&&... args) {
#ifdef _WIN32
    thread_local T* object = nullptr;  // trivially destroyed
    if (!object) {
        object = new T(std::forward<Args>(args)...);
        platform_detail::destroy_at_thread_exit(object, [](void* p) { delete static_cast<T*>(p); });
    }
    return *object;
#else
    thread_local T object(std::forward<Args>(args)...);
    return object;
#endif
}

}  // namespace sensor
