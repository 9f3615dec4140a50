/*
 * Checks that writing to a peer whose reading end is closed reports EPIPE and neither kills the
 * process nor disturbs a SIGPIPE the application already has pending. Each closed-reader case runs
 * in a child process, which reports through its exit status, because a stray signal would end the
 * process that raised it. A second test confirms that ordinary writes arrive intact over both
 * sockets and pipes.
 */
#include "sensor/base/peer_write/peer_write.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

struct Ends {
    int reader = -1;
    int writer = -1;
};

enum class Kind { Socket, Pipe };

// For a pipe, the first descriptor is the reading end and the second the writing end. Either end
// of a socket pair does both, so the same order fits.
Ends open_ends(Kind kind) {
    int fds[2];
    const int rc = kind == Kind::Socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds);
    // A status of its own, so a failed setup is not mistaken for the failures reported as 1 and 2.
    if (rc != 0) std::_Exit(10);
    return {fds[0], fds[1]};
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Runs in a child process with SIGPIPE at its default action: a write that raised it
// would end the child by that signal instead of the exit status checked here.
void write_to_a_closed_reader(Kind kind, bool app_blocks_sigpipe, bool app_signal_pending) {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    if (app_blocks_sigpipe) pthread_sigmask(SIG_BLOCK, &sigpipe_only, nullptr);
    // Must come after the blocking: a blocked signal stays pending, while an unblocked one would
    // end the child here.
    if (app_signal_pending) ::raise(SIGPIPE);
    Ends ends = open_ends(kind);
    ::close(ends.reader);
    // Cleared so that a leftover value cannot pass for the write's own error.
    errno = 0;
    const ssize_t n = sensor::write_to_peer(ends.writer, "abc", 3);
    if (n != -1 || errno != EPIPE) {
        std::fprintf(stderr, "write returned %zd, errno %d\n", n, errno);
        std::_Exit(1);
    }
    // The application's own signal stays for it; the one the write raised is gone.
    if (app_blocks_sigpipe && sigpipe_pending() != app_signal_pending) {
        std::fprintf(stderr, "SIGPIPE pending: %d\n", sigpipe_pending());
        std::_Exit(2);
    }
    std::_Exit(0);
}

}  // namespace

TEST(PeerWrite, AWriteToAClosedReaderFailsWithEpipeAndRaisesNoSignal) {
    // Starts the child by running the test binary afresh instead of carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        Kind kind;
        bool app_blocks_sigpipe;
        bool app_signal_pending;
    };
    const Case cases[] = {
        {"socket", Kind::Socket, false, false},
        {"pipe", Kind::Pipe, false, false},
        {"pipe, SIGPIPE blocked by the application", Kind::Pipe, true, false},
        {"pipe, the application's own SIGPIPE pending", Kind::Pipe, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(write_to_a_closed_reader(c.kind, c.app_blocks_sigpipe, c.app_signal_pending),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST(PeerWrite, WhatAnOpenReaderGetsIsWhatWasWritten) {
    for (Kind kind : {Kind::Socket, Kind::Pipe}) {
        Ends ends = open_ends(kind);
        EXPECT_EQ(sensor::write_to_peer(ends.writer, "hello", 5), 5);
        char buf[8] = {};
        EXPECT_EQ(::read(ends.reader, buf, sizeof buf), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        ::close(ends.reader);
        ::close(ends.writer);
    }
}
