#include "sensor/base/common_tools/daemon_thread.h"

#include "sensor/base/common_tools/future.h"
#include "sensor/base/platform_os/thread_scratch.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "kelvana/trace_log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <condition_variable>
#include <mutex>

namespace sensor {
namespace {
// thread_scratch: a plain thread_local string's destructor ran on freed storage on Windows.
struct ThreadNameTag;
std::string& t_thread_name() { return thread_scratch<ThreadNameTag, std::string>(); }
}  // namespace

const std::string& this_thread_name() { return t_thread_name(); }

#ifdef _WIN32
namespace {
// SetThreadDescription came with Windows 10 1607 and the compiler's headers lack it: looked up
// once, and a system without it leaves threads unnamed.
using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
SetDescriptionFn set_description_fn() {
    static const SetDescriptionFn fn = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<SetDescriptionFn>(
                            reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    return fn;
}

void set_os_thread_name(const std::string& os_name) {
    // Windows takes the whole name, in UTF-16.
    const auto fn = set_description_fn();
    if (!fn) return;
    fn(::GetCurrentThread(), wide_from_utf8(os_name).c_str());
}
}  // namespace
#else
namespace {
void set_os_thread_name(const std::string& name) {
    // Linux limits thread names to 15 bytes plus the terminator.
    const std::string os_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
}
}  // namespace
#endif

void set_this_thread_name(std::string name) {
    set_os_thread_name(name);
    t_thread_name() = std::move(name);
}

struct DaemonThread::State {
    std::string name;
    std::thread thread;
    std::thread::id id;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::mutex join_mutex;  // one joiner at a time owns `thread`
    bool assigned = false;  // `thread` holds the running thread (guarded by `mutex`)
    std::condition_variable assigned_cv;

    ~State() {
        std::lock_guard join_lock(join_mutex);
        if (!thread.joinable()) return;
        bool done;
        {
            std::lock_guard lock(mutex);
            done = finished;
        }
        // A handle dropped on the thread itself, or a thread still running, is left alone.
        if (done && thread.get_id() != std::this_thread::get_id()) thread.join();
        else thread.detach();
    }
};

DaemonThread::DaemonThread(std::string name, std::function<void()> body) : _state(std::make_shared<State>()) {
    _state->name = std::move(name);
    // The thread holds only what it needs, so dropping every handle never waits.
    struct Shared {
        std::string name;
        std::function<void()> body;
    };
    auto shared = std::make_shared<Shared>(Shared{_state->name, std::move(body)});
    std::weak_ptr<State> weak = _state;
    // A finished thread that nobody joins would keep its stack until the process ends (a
    // handle held by an owner that lives as long as the process). So the thread detaches
    // itself once its body is done, unless a joiner holds it at that moment; a later join
    // then finds it finished and not joinable.
    auto finish = [weak] {
        if (auto s = weak.lock()) {
            {
                std::unique_lock lock(s->mutex);
                s->finished = true;
                s->assigned_cv.wait(lock, [&] { return s->assigned; });
            }
            s->finished_cv.notify_all();
            std::unique_lock join_lock(s->join_mutex, std::try_to_lock);
            if (join_lock && s->thread.joinable()) s->thread.detach();
        }
    };
    // The state (and so its std::thread) is created before the thread runs; the body
    // reaches it only through the weak pointer.
    _state->thread = std::thread([shared, finish] {
        set_this_thread_name(shared->name);
        try {
            shared->body();
        } catch (...) {
            TraceLog::e("common_tools",
                        "thread " + shared->name + " ended by an error: " + failure_text(std::current_exception()));
        }
        shared->body = nullptr;
        finish();
    });
    _state->id = _state->thread.get_id();
    {
        std::lock_guard lock(_state->mutex);
        _state->assigned = true;
    }
    _state->assigned_cv.notify_all();
}

const std::string& DaemonThread::name() const {
    static const std::string none;
    return _state ? _state->name : none;
}

std::thread::id DaemonThread::id() const { return _state ? _state->id : std::thread::id(); }

bool DaemonThread::is_alive() const {
    if (!_state) return false;
    std::lock_guard lock(_state->mutex);
    return !_state->finished;
}

bool DaemonThread::join_for_ns(std::chrono::nanoseconds limit) {
    if (!_state) return true;
    if (is_current()) return false;
    bool finished;
    {
        std::unique_lock lock(_state->mutex);
        finished = _state->finished_cv.wait_for(lock, limit, [&] { return _state->finished; });
    }
    std::lock_guard join_lock(_state->join_mutex);
    if (!_state->thread.joinable()) return finished;
    if (finished) _state->thread.join();
    else _state->thread.detach();
    return finished;
}

void DaemonThread::join() {
    if (!_state || is_current()) return;
    std::lock_guard join_lock(_state->join_mutex);
    if (_state->thread.joinable()) _state->thread.join();
}

}  // namespace sensor
