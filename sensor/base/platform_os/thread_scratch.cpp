#include "sensor/base/platform_os/thread_scratch.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <vector>

namespace sensor::platform_detail {
namespace {

struct ThreadExitList {
    std::vector<std::pair<void*, void (*)(void*)>> entries;
};

// The system calls it as the thread ends (or the slot is freed), with the thread's list.
void WINAPI run_exit_list(void* data) {
    auto* list = static_cast<ThreadExitList*>(data);
    if (!list) return;
    // Newest first, as thread_local objects are destroyed.
    for (auto it = list->entries.rbegin(); it != list->entries.rend(); ++it) it->second(it->first);
    delete list;
}

DWORD exit_list_slot() {
    static const DWORD slot = [] {
        const DWORD s = ::FlsAlloc(run_exit_list);
        if (s == FLS_OUT_OF_INDEXES) std::abort();  // the process is out of a resource it had at start
        return s;
    }();
    return slot;
}

}  // namespace

void destroy_at_thread_exit(void* object, void (*destroy)(void*)) {
    const DWORD slot = exit_list_slot();
    auto* list = static_cast<ThreadExitList*>(::FlsGetValue(slot));
    if (!list) {
        list = new ThreadExitList;
        ::FlsSetValue(slot, list);
    }
    list->entries.emplace_back(object, destroy);
}

}  // namespace sensor::platform_detail
#endif
