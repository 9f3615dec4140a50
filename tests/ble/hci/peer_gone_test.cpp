// Both ends of an H4 stream write to a peer that may have closed already. Each case runs
// in a child process with SIGPIPE at its default action, which a write raising it would
// end by that signal instead of the exit status the parent checks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "ble/hci/transport/h4_framer.h"
#include "tests/ble/hci/hci_rig.h"

using namespace ble::hci;
using namespace hcitest;

namespace {

[[noreturn]] void host_writes_to_a_controller_that_takes_nothing() {
    std::signal(SIGPIPE, SIG_DFL);
    LoopThread host;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::_Exit(10);
    // The controller's end still writes but reads no more: only the host's write finds it gone.
    ::shutdown(fds[1], SHUT_RD);
    auto transport = H4Transport::adopt(host.loop, fds[0]);
    std::promise<std::string> lost;
    host.on_loop([&] { transport->set_lost_handler([&](std::string why) { lost.set_value(std::move(why)); }); });
    host.on_loop([&] { transport->send(Command{op::RESET, {}}.to_packet()); });
    auto reported = lost.get_future();
    if (reported.wait_for(EVENT_LIMIT) != std::future_status::ready) std::_Exit(3);
    std::fprintf(stderr, "lost: %s\n", reported.get().c_str());
    // Later packets are dropped: the stream is not written again.
    host.on_loop([&] { transport->send(Command{op::RESET, {}}.to_packet()); });
    host.run(transport->close());
    std::_Exit(0);
}

[[noreturn]] void controller_answers_a_host_that_left() {
    std::signal(SIGPIPE, SIG_DFL);
    // Not a structured binding: the lambdas below use the link, and clang 14 cannot capture one.
    auto socketpair = ble::sim::controller_on_socketpair();
    auto& link = socketpair.first;
    const int host_fd = socketpair.second;
    link->controller().hold_answers(true);
    const auto reset = ble::hci::h4_encode(Command{op::RESET, {}}.to_packet());
    if (::write(host_fd, reset.data(), reset.size()) != static_cast<ssize_t>(reset.size())) std::_Exit(10);
    if (!eventually([&] { return link->controller().received_opcodes().size() == 1; })) std::_Exit(3);
    ::close(host_fd);
    if (!eventually([&] { return link->host_gone(); })) std::_Exit(4);
    link->controller().hold_answers(false);  // the answer meets the closed end
    std::fprintf(stderr, "answer dropped\n");
    std::_Exit(0);
}

}  // namespace

TEST(PeerGone, TheHostsWriteToAControllerWhoseEndIsGoneReportsTheLinkLost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(host_writes_to_a_controller_that_takes_nothing(), ::testing::ExitedWithCode(0),
                "lost: Broken pipe");
}

// The controller had read a command and still answered it when the host closed its end.
TEST(PeerGone, TheControllersAnswerToAHostThatLeftIsDropped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(controller_answers_a_host_that_left(), ::testing::ExitedWithCode(0), "answer dropped");
}
