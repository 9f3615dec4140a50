/*
 * Builds a process attribute list with a single entry, the handles a child may inherit; init()
 * must succeed before get() is used.
 */
#ifdef _WIN32
#include "sensor/base/platform_os/handle_list.h"

namespace sensor {

bool InheritedHandleList::init(const std::vector<HANDLE>& handles) {
    _handles = handles;
    // The first call is expected to fail and only reports the bytes needed.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    _storage.assign(size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    // Set only once initialized, so the destructor skips a list that was not made.
    _list = list;
    return ::UpdateProcThreadAttribute(_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, _handles.data(),
                                       _handles.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
}

InheritedHandleList::~InheritedHandleList() {
    if (_list) ::DeleteProcThreadAttributeList(_list);
}

}  // namespace sensor
#endif
