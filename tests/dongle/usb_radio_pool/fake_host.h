/*
 * Builds a SetupHost whose questions about the system are answered from plain fields that a test
 * sets. FakeHost owns the folders, the USB library, the runner and the clock, and host() wires
 * them into the functions and pointers of the real structure. These read the fields when they are
 * called, so a test may change them after host() returned. The FakeHost has to outlive the
 * SetupHost made from it. TempDir and ScopedEnv undo their effects on destruction.
 */
#pragma once
// A SetupHost made of fakes: a recording process runner, a clock that moves only when
// the code sleeps, a fake USB library and a private temporary folder.
#include "sensor/dongle/usb_radio_pool/setup_host.h"
#include "tests/dongle/usb_radio_pool/fake_usb.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace sensor::usb_radio_pool::testing {

namespace fs = std::filesystem;

// Owns one fresh folder and deletes it with its contents at the end. Copying is barred because two
// owners would delete the same folder.
class TempDir {
public:
    TempDir() {
#if defined(_WIN32)
        // No mkdtemp: a random name, made only when nothing is there yet.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && _path.empty(); ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / ("kelvana_dongle_test_" + std::to_string(random()));
            // create_directory returns false when the folder already exists, so a name already
            // taken leads to another attempt, up to 100, and is never shared.
            if (fs::create_directory(candidate)) _path = candidate;
        }
        if (_path.empty()) throw std::runtime_error("no temporary folder");
#else
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer,
        // and the path can be read from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "kelvana_dongle_test_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        _path = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        fs::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps line ends as given, where Windows would otherwise turn each newline into
    // two characters.
    std::ofstream(path, std::ios::binary) << content;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
        // The old value is copied before the variable is set, because setting it may invalidate
        // the pointer from getenv.
        if (const char* old = std::getenv(name)) _old = old;
        set(name, value);
    }
    ~ScopedEnv() { set(_name, _old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void set(const char* name, const std::optional<std::string>& value) {
#if defined(_WIN32)
        ::_putenv_s(name, value ? value->c_str() : "");  // the empty value removes it
#else
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
#endif
    }

    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* _name;
    std::optional<std::string> _old;
};

class FakeRunner final : public ProcessRunner {
public:
    std::vector<std::vector<std::string>> runs;
    std::vector<std::vector<std::string>> starts;
    std::function<ProcessOutput(const std::vector<std::string>&)> on_run = [](const auto&) { return ProcessOutput{}; };
    // Has no default, unlike on_run: a test whose code starts a child must set it, or the call
    // throws std::bad_function_call.
    std::function<std::unique_ptr<ChildProcess>(const std::vector<std::string>&)> on_start;

    ProcessOutput run_captured(const std::vector<std::string>& argv) override {
        // Recorded before the hook runs, so the command is on the list even if the hook throws.
        runs.push_back(argv);
        return on_run(argv);
    }
    std::unique_ptr<ChildProcess> start_detached(const std::vector<std::string>& argv) override {
        starts.push_back(argv);
        return on_start(argv);
    }
};

class FakeClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    time_point now = time_point{} + std::chrono::hours(1);
    // Initialised from now, so it has to stay declared after it; members are initialised in the
    // order of their declaration.
    const time_point start = now;
    // Runs after each sleep, with the time elapsed since construction.
    std::function<void(std::chrono::milliseconds)> after_sleep = [](auto) {};
    std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start); }

    // Both functions hold a pointer to this clock, so it must outlive the SetupClock and stay in
    // place.
    SetupClock clock() {
        return {[this] { return now; },
                [this](std::chrono::milliseconds d) {
                    // Time moves before the hook runs. After sleeps of 200 ms and 300 ms the hook
                    // has been given 200 and then 500.
                    now += d;
                    after_sleep(elapsed());
                }};
    }
};

struct FakeHost {
    TempDir tools;
    TempDir temp;
    FakeUsb usb;
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    FakeClock clock;
    std::map<std::string, std::string> env;
    bool root = false;
    bool tty = false;
    bool admin = false;

    explicit FakeHost(std::string platform) : _platform(std::move(platform)) {}

    void add_script(const std::string& name, const std::string& content = "exit 0\n") { write_file(tools.path() / name, content); }

    SetupHost host() {
        SetupHost h;
        h.platform = _platform;
        h.tools_dir = tools.path();
        h.temp_dir = temp.path();
        h.getenv = [this](const std::string& name) -> std::optional<std::string> {
            // A variable set to an empty string is returned as such and stays distinct from one
            // that is not set.
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        h.is_root = [this] { return root; };
        h.has_controlling_terminal = [this] { return tty; };
        h.is_windows_admin = [this] { return admin; };
        // Gives a path in the private folder without creating the file, so code under test may
        // find it absent.
        h.rc_file_path = [this] { return temp.path() / "rc"; };
        h.runner = runner;
        h.usb = &usb;
        h.clock = clock.clock();
        return h;
    }

private:
    std::string _platform;
};

}  // namespace sensor::usb_radio_pool::testing
