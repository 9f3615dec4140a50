#pragma once
// A named kit thread that never keeps the process waiting: it can be joined with a
// limit, after which it is left to finish on its own (detached). Copies are handles
// to one thread; the last handle joins a finished thread or detaches a live one.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace sensor {

// The full descriptive name of the calling thread when the kit started it, else "".
const std::string& this_thread_name();
// Names the calling thread: the OS name is cut to 15 bytes on Linux, the full one is kept.
void set_this_thread_name(std::string name);

class DaemonThread {
public:
    DaemonThread() = default;
    // Starts `body` at once on a thread called `name`. An exception leaving `body`
    // is logged and ends the thread (not the process).
    DaemonThread(std::string name, std::function<void()> body);

    bool started() const { return _state != nullptr; }
    const std::string& name() const;
    std::thread::id id() const;
    bool is_alive() const;
    bool is_current() const { return started() && id() == std::this_thread::get_id(); }

    // Waits up to `limit` for the body to end. True when it ended (the thread is then
    // joined); false when it is still running (it is then detached). Returns false at
    // once when called on the thread itself.
    template <typename Rep, typename Period>
    bool join_for(std::chrono::duration<Rep, Period> limit) {
        return join_for_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
    }
    // Waits without limit (not on the thread itself).
    void join();

private:
    struct State;
    bool join_for_ns(std::chrono::nanoseconds limit);
    std::shared_ptr<State> _state;
};

}  // namespace sensor
