// The check of a dongle spec before use: what it names must exist and answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "sensor/dongle/rudiz_bumble/transport_probe.h"

namespace sensor::rudiz_bumble {
namespace {

namespace fs = std::filesystem;

// A unix socket that listens (it never accepts: a pending connect is enough).
struct ListeningSocket {
    // Binding creates the socket file and listening makes connects succeed. Failures are kept in
    // `ok`, since a constructor cannot use ASSERT_TRUE.
    explicit ListeningSocket(const fs::path& at) : path(at) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed structure supplies the
        // terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
    }
    ~ListeningSocket() {
        if (fd >= 0) ::close(fd);
        // The error-code overload does not throw, which matters in a destructor; the file may
        // already be gone with its directory.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    fs::path path;
    int fd = -1;
    bool ok = false;
};

TEST(TransportProbe, SaysWhyASpecCannotServeAsADongle) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_probe_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ListeningSocket listening(dir / "hci.sock");
    ASSERT_TRUE(listening.ok);
    ListeningSocket closed(dir / "gone.sock");
    ::close(closed.fd);  // the socket file stays, nobody listens
    // Marks the descriptor as closed, so the destructor does not close a number that may have been
    // reused since.
    closed.fd = -1;

    struct Case {
        std::string spec;
        const char* problem;  // null: usable
    };
    // Paths must exist, and a socket must also have a listener: the one left behind by `closed` is
    // refused. For USB the test sets up no device, so well-formed specs pass on their form alone,
    // while "usb:first" fails on it.
    const Case cases[] = {
        {"garbage", "unknown transport scheme: garbage (the forms: usb:"},
        {"tcp:localhost:1234", "unknown transport scheme: tcp"},
        {"unix:" + (dir / "missing.sock").string(), "No such file or directory"},
        {"unix:" + closed.path.string(), "Connection refused"},
        {"unix:" + listening.path.string(), nullptr},
        {"serial:" + (dir / "missing-tty").string(), "No such file or directory"},
        {"serial:/dev/null", nullptr},
        {"usb:0", nullptr},
        {"usb:1-2.3", nullptr},
        {"usb:10d7:b012#1", nullptr},
        {"usb:first", "not a USB transport spec: first"},
    };
    for (const auto& c : cases) {
        const auto problem = transport_problem(c.spec);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt) << c.spec;
            continue;
        }
        ASSERT_TRUE(problem) << c.spec;
        // Only a part of the message is compared, because the full text says more, such as the
        // list of accepted forms.
        EXPECT_NE(problem->find(c.problem), std::string::npos) << c.spec << ": " << *problem;
    }
    // Runs before the two sockets are destroyed, so their own removal then finds nothing.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace sensor::rudiz_bumble
