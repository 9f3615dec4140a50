#include "sensor/base/peer_write/peer_write.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>

#include <climits>
#else
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#endif

namespace sensor {

#ifdef _WIN32
// Windows raises no signal for a pipe whose reader has gone: the write fails, errno EPIPE.
ssize_t write_to_peer(int fd, const void* data, std::size_t size) {
    const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    int n;
    do {
        n = ::_write(fd, data, chunk);
    } while (n < 0 && errno == EINTR);
    return n;
}
#else
namespace {

ssize_t write_with_sigpipe_held(int fd, const void* data, std::size_t size) {
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    // A SIGPIPE already waiting belongs to someone else and must stay for them.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous);

    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int write_errno = errno;

    if (n < 0 && write_errno == EPIPE && !already_pending) {
        // The signal went to this thread, where it is blocked: take it before unblocking.
        const timespec no_wait{};
        while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = write_errno;
    return n;
}

}  // namespace

ssize_t write_to_peer(int fd, const void* data, std::size_t size) {
    ssize_t n;
    do {
        n = ::send(fd, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || errno != ENOTSOCK) return n;
    return write_with_sigpipe_held(fd, data, size);
}
#endif

}  // namespace sensor
