#pragma once
// One job at a time on a thread of its own (started with the first job), while the
// caller goes on with other work: the conversion's decoding and its file writes.
// Whatever a job throws reaches the caller at its next start() or wait().
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sensor::capture_export {

class SerialWorker {
public:
    explicit SerialWorker(std::string thread_name) : _thread_name(std::move(thread_name)) {}
    ~SerialWorker();  // waits for the job under way (dropping its failure) and ends the thread
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Waits for the job under way, then starts `job`. When the job waited for failed,
    // its exception is thrown here and `job` is not started.
    void start(std::function<void()> job);
    // Waits for the job under way and throws what it threw (once).
    void wait();

private:
    void run();

    const std::string _thread_name;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::function<void()> _job;
    bool _busy = false;
    bool _stopping = false;
    std::exception_ptr _failure;
    std::thread _thread;
};

}  // namespace sensor::capture_export
