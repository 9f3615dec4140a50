#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ble/sim_controller/unix_server.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("kelvana_unix_server_test_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

bool host_connects(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A socket left by a killed run is taken over; a file of the user's given by mistake is kept.
TEST(UnixControllerServer, ReplacesAStaleSocketButNoOtherFile) {
    TempDir dir;
    const fs::path stale = dir.path / "stale.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // the socket file stays, nobody listening
    }
    {
        ble::sim::UnixControllerServer server(stale.string(), {}, {});
        EXPECT_TRUE(host_connects(stale));
    }

    const fs::path file = dir.path / "notes.txt";
    std::ofstream(file) << "keep me";
    EXPECT_THROW(ble::sim::UnixControllerServer(file.string(), {}, {}), std::system_error);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// A host that has had its first answer is counted and its controller is the current one. The
// server used to count it only after setting up its advertisers and sensors, while the link
// already answered: on a loaded machine a host could scan before the count showed it.
TEST(UnixControllerServer, AHostWithAnAnswerIsCountedAndCurrent) {
    TempDir dir;
    const fs::path path = dir.path / "host.sock";
    ble::sim::UnixControllerServer server(path.string(), {}, {});
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    // The server's thread stops as the link comes up, as a loaded machine may stop it.
    server.set_link_up_hook_for_tests([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go; });
    });

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
    ASSERT_EQ(::write(fd, reset, sizeof reset), ssize_t(sizeof reset));
    const std::vector<uint8_t> complete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    std::vector<uint8_t> got(complete.size());
    for (size_t have = 0; have < got.size();) {
        const ssize_t n = ::read(fd, got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    EXPECT_EQ(got, complete);
    EXPECT_EQ(server.connections(), 1) << "a host with an answer is not counted yet";

    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    EXPECT_TRUE(server.with_current([](ble::sim::SimController* c) { return c != nullptr; }));
    ::close(fd);
}

}  // namespace
