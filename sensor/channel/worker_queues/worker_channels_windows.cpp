// The channels on Windows: the worker connects back to a loopback listener of the application,
// presenting a key made for this start (worker_channels.h).
#include "sensor/channel/worker_queues/worker_channels.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "sensor/channel/worker_queues/socket_queue.h"
#include "sensor/channel/worker_queues/winsock_setup.h"

namespace sensor {
namespace {
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kChannels = 3;  // commands, results, data: the number a connection sends
// What a connection sends first: the key, then its channel's number.
constexpr std::size_t kHelloBytes = kKeyBytes + 1;
using Key = std::array<std::uint8_t, kKeyBytes>;
using Hello = std::array<std::uint8_t, kHelloBytes>;
// Connections waiting to present the key, at most: while this many wait, later ones stay in
// the listener's backlog (the worker's may be among them), so a flood does not grow them.
constexpr std::size_t kMaxCandidates = 16;
// How often the wait for connections looks whether the worker process still runs.
constexpr int kProcessCheckMs = 50;
// The worker's ends in this process connect at once; this only bounds a failure.
constexpr std::chrono::milliseconds kInProcessConnectLimit{10'000};

Key random_key() {
    Key key{};
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, key.data(), static_cast<ULONG>(key.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
    return key;
}

std::string hex_of(const Key& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : key) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

Key key_of(std::string_view hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() != 2 * kKeyBytes) throw std::invalid_argument("malformed channel key");
    Key key{};
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("malformed channel key");
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

// In time independent of where they differ: a peer learns nothing from how soon it is refused.
bool same_key(const std::uint8_t* presented, const Key& key) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < kKeyBytes; ++i) difference |= static_cast<std::uint8_t>(presented[i] ^ key[i]);
    return difference == 0;
}

void send_all_blocking(NativeSocket socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const int n = ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
        if (n <= 0) throw std::system_error(winsock::last_error(), std::system_category(), "send");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
}  // namespace

struct WorkerChannels::ConnectBack {
    NativeSocket listener = kNoSocket;
    std::uint16_t port = 0;
    Key key{};
    std::string key_hex;
    // The application's ends, unattached until their connection comes; null once settled.
    std::array<std::shared_ptr<ChannelSocket>, kChannels> ends;

    ~ConnectBack() { close(); }

    void close() {
        winsock::close(std::exchange(listener, kNoSocket));
        for (auto& end : ends) {
            if (end) end->give_up();  // no-op for one attached already
            end.reset();
        }
    }
};

WorkerChannels WorkerChannels::create(const ChannelBounds& bounds, ReaderDrive data_drive) {
    WorkerChannels ch;
    ch._bounds = bounds;
    auto& connect = *ch._connect;
    connect.key = random_key();
    connect.key_hex = hex_of(connect.key);
    connect.listener = winsock::listen_loopback(connect.port);
    u_long non_blocking = 1;
    ::ioctlsocket(static_cast<SOCKET>(connect.listener), FIONBIO, &non_blocking);
    for (auto& end : connect.ends) end = ChannelSocket::unattached();
    ch.commands = std::make_shared<SocketQueueWriter>(connect.ends[0], bounds.commands);
    ch.results = std::make_shared<SocketQueueReader>(connect.ends[1], bounds.results, kDefaultMaxFrameBytes,
                                                     "result_reader");
    ch.data = std::make_shared<SocketQueueReader>(connect.ends[2], bounds.data, kDefaultMaxFrameBytes, "data_reader",
                                                  kDefaultMaxBufferedBytes, data_drive);
    return ch;
}

WorkerChannels::WorkerChannels() : _connect(std::make_unique<ConnectBack>()) {}

WorkerChannels::WorkerChannels(WorkerChannels&& other) noexcept
    : commands(std::move(other.commands)),
      results(std::move(other.results)),
      data(std::move(other.data)),
      _connect(std::move(other._connect)),
      _bounds(other._bounds) {}

WorkerChannels& WorkerChannels::operator=(WorkerChannels&& other) noexcept {
    if (this != &other) {
        close_worker_ends();
        commands = std::move(other.commands);
        results = std::move(other.results);
        data = std::move(other.data);
        _connect = std::move(other._connect);
        _bounds = other._bounds;
    }
    return *this;
}

WorkerChannels::~WorkerChannels() { close_worker_ends(); }

std::uint16_t WorkerChannels::worker_port() const { return _connect ? _connect->port : 0; }

const std::string& WorkerChannels::worker_key() const {
    static const std::string none;
    return _connect ? _connect->key_hex : none;
}

void WorkerChannels::close_worker_ends() {
    if (_connect) _connect->close();
}

void WorkerChannels::accept_worker(void* process, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds key_limit) {
    if (!_connect || _connect->listener == kNoSocket) return;
    ConnectBack& connect = *_connect;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    struct Candidate {
        SOCKET socket;
        Clock::time_point key_due;
        Hello hello{};
        std::size_t got = 0;
    };
    std::vector<Candidate> candidates;
    std::size_t settled = 0;
    bool process_ended = false;
    const auto drop = [&](std::size_t i) {
        ::closesocket(candidates[i].socket);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (settled < kChannels) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (process && !process_ended && ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) process_ended = true;
        // Candidates first, in their order; the listener last, and only while there is room.
        std::vector<WSAPOLLFD> fds;
        auto wake = deadline;
        for (const auto& c : candidates) {
            fds.push_back(WSAPOLLFD{c.socket, POLLRDNORM, 0});
            wake = std::min(wake, c.key_due);
        }
        const std::size_t polled_candidates = candidates.size();
        const bool listening = polled_candidates < kMaxCandidates;
        if (listening) fds.push_back(WSAPOLLFD{static_cast<SOCKET>(connect.listener), POLLRDNORM, 0});
        const long long left = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
        // Once the process has ended, only what it left behind is taken: no more waiting.
        const int timeout = process_ended ? 0 : static_cast<int>(std::min<long long>(left, process ? kProcessCheckMs : left));
        const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
        if (ready < 0) break;
        if (ready == 0 && process_ended) break;
        const auto polled_at = Clock::now();
        // From the last, so that erasing keeps the places of those still to look at.
        for (std::size_t i = polled_candidates; i-- > 0;) {
            Candidate& c = candidates[i];
            if (fds[i].revents != 0) {
                const int n = ::recv(c.socket, reinterpret_cast<char*>(c.hello.data() + c.got),
                                     static_cast<int>(kHelloBytes - c.got), 0);
                if (n == 0 || (n < 0 && winsock::last_error() != WSAEWOULDBLOCK)) {
                    drop(i);
                    continue;
                }
                if (n > 0) c.got += static_cast<std::size_t>(n);
                if (c.got == kHelloBytes) {
                    const std::uint8_t channel = c.hello[kKeyBytes];
                    if (!same_key(c.hello.data(), connect.key) || channel >= kChannels || !connect.ends[channel]) {
                        drop(i);  // not the worker, or a channel twice: never read further
                        continue;
                    }
                    const SOCKET socket = c.socket;
                    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
                    const auto end = std::exchange(connect.ends[channel], nullptr);
                    const auto remaining =
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                    end->attach(socket, std::max(remaining, std::chrono::milliseconds(0)));
                    ++settled;
                    continue;
                }
            }
            // After the read, so that a key that has come counts however late this look is. The
            // worker sends its key as it connects: a connection still without it is another's.
            if (polled_at >= c.key_due) drop(i);
        }
        if (!listening || fds.back().revents == 0) continue;
        while (candidates.size() < kMaxCandidates) {
            const SOCKET accepted = ::accept(static_cast<SOCKET>(connect.listener), nullptr, nullptr);
            if (accepted == INVALID_SOCKET) break;
            winsock::prepare_connected(accepted);
            candidates.push_back(Candidate{accepted, Clock::now() + key_limit});
        }
    }
    for (const auto& c : candidates) ::closesocket(c.socket);
    connect.close();
}

WorkerEndpoints WorkerChannels::take_worker_endpoints() {
    WorkerEndpoints ends = open_worker_endpoints(worker_port(), worker_key(), _bounds);
    accept_worker(nullptr, kInProcessConnectLimit);
    close_worker_ends();
    return ends;
}

std::string take_worker_key() {
    const std::wstring name(kWorkerKeyVariable, kWorkerKeyVariable + std::char_traits<char>::length(kWorkerKeyVariable));
    std::string key;
    std::array<wchar_t, 2 * kKeyBytes + 2> value{};
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // A value too long for the buffer is no key: left empty, it is refused as malformed.
    if (length > 0 && length < value.size()) {
        for (DWORD i = 0; i < length; ++i) key += static_cast<char>(value[i] < 0x80 ? value[i] : '?');
    }
    // Out of the system's copy, which a started process inherits, and the C library's.
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    ::_putenv_s(kWorkerKeyVariable, "");
    return key;
}

WorkerEndpoints open_worker_endpoints(std::uint16_t port, std::string_view key_hex, const ChannelBounds& bounds) {
    const Key key = key_of(key_hex);
    std::array<std::shared_ptr<ChannelSocket>, kChannels> sockets;
    for (std::size_t channel = 0; channel < kChannels; ++channel) {
        const NativeSocket socket = winsock::connect_loopback(port);
        Hello hello{};
        std::copy(key.begin(), key.end(), hello.begin());
        hello[kKeyBytes] = static_cast<std::uint8_t>(channel);
        try {
            send_all_blocking(socket, hello.data(), hello.size());
            winsock::prepare_connected(socket);
            sockets[channel] = std::make_shared<ChannelSocket>(socket);
        } catch (...) {
            winsock::close(socket);
            throw;
        }
    }
    WorkerEndpoints ends;
    ends.commands = std::make_shared<SocketQueueReader>(sockets[0], bounds.commands, kDefaultMaxFrameBytes, "cmd_reader");
    ends.results = std::make_shared<SocketQueueWriter>(sockets[1], bounds.results);
    ends.data = std::make_shared<SocketQueueWriter>(sockets[2], bounds.data);
    return ends;
}

}  // namespace sensor
