#pragma once
#ifdef _WIN32
#include <windows.h>

#include <vector>

namespace sensor {

// The attribute list of a child started with STARTUPINFOEXW that names the only handles it
// inherits, whatever else this process holds inheritable (a pipe another thread is handing to
// a child of its own, say). A handle may be named once only.
class InheritedHandleList {
public:
    // Returns false with GetLastError() set when Windows refuses the list.
    bool init(const std::vector<HANDLE>& handles);
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return _list; }

    InheritedHandleList() = default;
    InheritedHandleList(const InheritedHandleList&) = delete;
    InheritedHandleList& operator=(const InheritedHandleList&) = delete;
    ~InheritedHandleList();

private:
    std::vector<HANDLE> _handles;  // read by Windows until the list is deleted
    std::vector<unsigned char> _storage;
    LPPROC_THREAD_ATTRIBUTE_LIST _list = nullptr;
};

}  // namespace sensor
#endif
