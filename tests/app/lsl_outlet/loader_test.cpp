// Loading liblsl: a usable library, and the one error for each way it can be unusable.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sensor/app/lsl_outlet/lsl_library.h"
#include "tests/app/lsl_outlet/stub_lsl.h"

namespace sensor::lsl::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Every refusal says how to get a usable library.
const auto kSaysHowToInstall = AllOf(HasSubstr("LSL output unavailable: "), HasSubstr("Install liblsl 1.14 or newer"),
                                     HasSubstr("KELVANA_LSL_LIBRARY"));

// Loading succeeds when each function in the table was found. The error text is then emptied, so a
// message left from an earlier attempt ("stale") can't be taken for a new one.
TEST(LslLibrary, LoadsEveryFunctionOfAUsableLibrary) {
    StubLsl stub;
    std::string error = "stale";
    auto library = LslLibrary::load(stub.path(), error);
    ASSERT_TRUE(library) << error;
    EXPECT_EQ(error, "");
    // Major version times 100 plus minor: 116 is liblsl 1.16.
    EXPECT_EQ(library->version(), 116);
    const LslApi& api = library->api();
    for (const void* fn : {(const void*)api.library_version, (const void*)api.local_clock,
                           (const void*)api.create_streaminfo, (const void*)api.destroy_streaminfo,
                           (const void*)api.get_desc, (const void*)api.append_child,
                           (const void*)api.append_child_value, (const void*)api.create_outlet,
                           (const void*)api.destroy_outlet, (const void*)api.push_chunk_dtnp,
                           (const void*)api.push_sample_strt, (const void*)api.last_error})
        EXPECT_NE(fn, nullptr);
    // Non-null pointers alone could still lead to the wrong function. Setting the stub's clock and
    // reading it back through the table shows that local_clock reaches this very library.
    stub.set_clock(42.5);
    EXPECT_EQ(api.local_clock(), 42.5);
}

TEST(LslLibrary, AMissingLibraryIsOneErrorNamingThePath) {
    std::string error;
    EXPECT_FALSE(LslLibrary::load("/nonexistent/liblsl.so", error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("liblsl could not be loaded from /nonexistent/liblsl.so")));
}

// The stub lacks a single function. The message names that one and leaves out those that were
// found, and it can state the version because the version is read even from an incomplete library.
TEST(LslLibrary, ALibraryLackingAFunctionNamesIt) {
    StubLsl stub(LSL_STUB_WITHOUT_CHUNKS_PATH);
    std::string error;
    EXPECT_FALSE(LslLibrary::load(stub.path(), error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("(liblsl 1.16) lacks lsl_push_chunk_dtnp."),
                             Not(HasSubstr("lsl_local_clock"))));
}

// Tries both sides of the limit: 113 (1.13) is refused and 114 (1.14) is accepted. The message
// gives the version found and the one needed.
TEST(LslLibrary, AnOlderLibraryIsRefusedWithItsVersion) {
    StubLsl stub;
    stub.set_version(113);
    std::string error;
    EXPECT_FALSE(LslLibrary::load(stub.path(), error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("is liblsl 1.13, older than the 1.14 the kit needs")));
    stub.set_version(114);  // the oldest accepted
    EXPECT_TRUE(LslLibrary::load(stub.path(), error)) << error;
}

// liblsl's own log lines would land in the tool's table: unless the user configured liblsl,
// it is told to keep them to itself before anything else is called. A configuration of the
// user's (here the file LSLAPICFG names, or one in the home folder) is left to decide.
TEST(LslLibrary, QuietsTheLibrarysLogUnlessTheUserConfiguredIt) {
    namespace fs = std::filesystem;
    // A configuration in the working directory or under /etc applies whatever this test does to
    // the environment, so the case without any configuration couldn't be set up.
    if (fs::exists("lsl_api.cfg") || fs::exists("/etc/lsl_api/lsl_api.cfg"))
        GTEST_SKIP() << "this machine configures liblsl for every program";
    // An empty home folder of its own keeps a configuration in the real one from deciding the
    // result, and the process id keeps runs at the same time apart.
    const fs::path home = fs::temp_directory_path() / ("kelvana_lsl_home_" + std::to_string(::getpid()));
    fs::create_directories(home);
    // Copied into a string before HOME is changed, as the pointer getenv returns may not stay
    // valid after setenv.
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv(kLslConfigEnv);
    struct Case {
        const char* name;
        std::function<void()> configure;
        bool quieted;
    };
    // The order matters. The file written for the home folder case stays there until the end, so
    // that case comes last, while the variable is unset after each round. The file LSLAPICFG names
    // is never created: setting the variable is enough to count as the user's configuration.
    const Case cases[] = {
        {"no configuration", [] {}, true},
        {"LSLAPICFG", [&] { ::setenv(kLslConfigEnv, (home / "mine.cfg").c_str(), 1); }, false},
        {"home folder",
         [&] {
             fs::create_directories(home / "lsl_api");
             std::ofstream(home / "lsl_api" / "lsl_api.cfg") << "[log]\nlevel = 0\n";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.configure();
        // A new stub for each case, so that its journal holds the calls of this load.
        StubLsl stub;
        std::string error;
        ASSERT_TRUE(LslLibrary::load(stub.path(), error)) << error;
        const Json journal = stub.journal();
        if (c.quieted) {
            ASSERT_FALSE(journal.empty());
            // The first entry, not just one among others: the configuration has to be in place
            // before any other call could make the library write a log line.
            EXPECT_EQ(journal[0]["call"], "lsl_set_config_content");
            EXPECT_EQ(journal[0]["content"], kQuietLogConfig);
        } else {
            EXPECT_TRUE(stub.calls("lsl_set_config_content").empty());
        }
        ::unsetenv(kLslConfigEnv);
    }
    ::setenv("HOME", saved_home.c_str(), 1);
    fs::remove_all(home);
}

// The maths library exists and loads, so this isn't the missing file case. It is turned away
// because it has no lsl_library_version, and the message says so instead of listing every absent
// function.
TEST(LslLibrary, ALibraryThatIsNotLiblslIsRefused) {
    std::string error;
    EXPECT_FALSE(LslLibrary::load("libm.so.6", error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("libm.so.6 is not liblsl: it lacks lsl_library_version")));
}

}  // namespace
}  // namespace sensor::lsl::testing
