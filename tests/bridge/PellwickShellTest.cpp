// Tests of the program's main logic: options and their messages, help, exit codes and pauses, the console wait,
// a lost sensor; and the program itself run with -h.
#include "PellwickShell.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "FakeCorvane.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;
using namespace std::chrono_literals;

const std::string kHelp =
    "The Pellwick is an application that makes the Lumetra 3D Sensor compatible with any GigE compatible client. "
    "The application is terminal-based.\n\n"
    "Available options:\n\n"
    " -i [3D_SENSOR_IP] the IP address of the Lumetra 3D Sensor.\n\n"
    " -s [GigE_SERVER_IP] the IP address of the server, to which the application connects.\n\n"
    " -n [X] the Netwrok Interface Card index, thorugh which the application connects.\n"
    "If the GigE_SERVER_IP given by the option -s is not registered in the system, the application does not add it:\n"
    "it says so and serves on the IP of interface X instead.\n\n"
    " -d print out in the console debug messages. The debug messages are the comands sent and received from the "
    "client.\n\n"
    " -f [FILENAME] print the debug messages into an external file. The debug messages are the commands sent and "
    "received from the client.\n\n"
    " -h print out the help text.\n\n"
    "For more Info, please refer to the Pellwick user manual\n\n"
    "Below is a list of inteface indeces and their main IPs in this system:\n";
const std::string kVersion = "Version: 2.1.0\n\n\n";
const std::string kInterfaces = "Interface 0  IP: 127.0.0.1\nInterface 1  IP: 10.7.0.2\n";

// Runs the main logic with a console fed from a pipe, pauses recorded, output captured.
class PellwickShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCorvane::instance().reset(fixtureDescriptor());
        FakeCorvane::instance().setStatusWord(kStatusConnected | kStatusDatabaseLoaded);
        ASSERT_EQ(::pipe(pipe_.data()), 0);
        env_.bridge = harness_.environment;
        env_.bridge.interfaceList = [] { return std::vector<std::string>{"127.0.0.1", "10.7.0.2"}; };
        env_.inputFd = pipe_[0];
        env_.pause = [this](std::chrono::milliseconds duration) {
            {
                std::lock_guard lock(mutex_);
                pauses_.push_back(duration);
            }
            std::this_thread::sleep_for(1ms);
        };
        env_.consolePoll = 1ms;
    }
    void TearDown() override {
        closeInput();
        ::close(pipe_[0]);
    }

    int run(std::vector<const char*> args) {
        args.insert(args.begin(), "Pellwick");
        return RunPellwick(static_cast<int>(args.size()), args.data(), env_);
    }
    void type(const std::string& text) { ASSERT_EQ(::write(pipe_[1], text.data(), text.size()), ssize_t(text.size())); }
    void closeInput() {
        if (pipe_[1] >= 0) ::close(pipe_[1]);
        pipe_[1] = -1;
    }
    // Long pauses only: the console poll's short ones are left out.
    std::vector<std::chrono::milliseconds> longPauses() {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::milliseconds> found;
        for (auto p : pauses_) {
            if (p >= 1000ms) found.push_back(p);
        }
        return found;
    }

    BridgeHarness harness_;
    ShellEnvironment env_;
    std::array<int, 2> pipe_{-1, -1};
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(PellwickShellTest, NoArgumentsShowsHelpAndWaitsForAKey) {
    type("x");
    EXPECT_EQ(run({}), kExitStartFailed);
    EXPECT_EQ(harness_.out(), kVersion + kHelp + kInterfaces + "press ENTER to exit.\n");
    EXPECT_TRUE(longPauses().empty());
    EXPECT_TRUE(FakeCorvane::instance().calls().empty());
}

TEST_F(PellwickShellTest, HelpAfterAddressExitsWithoutConnecting) {
    closeInput();
    EXPECT_EQ(run({"-i", "10.0.0.5", "-h", "-x"}), kExitOk);
    EXPECT_EQ(harness_.out(), kVersion + kHelp + kInterfaces);
    EXPECT_EQ(harness_.err(), "");
    EXPECT_TRUE(FakeCorvane::instance().calls().empty());
}

struct FailureCase {
    const char* name;
    std::vector<const char*> args;
    std::string err;
    std::string outTail;
    std::vector<std::string> calls;
    bool refuse = false;  // the sensor refuses the connection
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PellwickShellFailureTest : public PellwickShellTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PellwickShellFailureTest, EndsWithExitCodeOneAfterThreeSeconds) {
    const auto& c = GetParam();
    FakeCorvane::instance().setConnectFails(c.refuse);
    EXPECT_EQ(run(c.args), kExitStartFailed);
    EXPECT_EQ(harness_.err(), c.err);
    const auto out = harness_.out();
    ASSERT_GE(out.size(), c.outTail.size());
    EXPECT_EQ(out.substr(out.size() - c.outTail.size()), c.outTail);
    EXPECT_EQ(longPauses(), std::vector<std::chrono::milliseconds>{3000ms});
    EXPECT_EQ(FakeCorvane::instance().calls(), c.calls);
}

const std::string kRefused = "ERROR: failed to connect to Lumetra 3D Sensor\nPlease check the IP address\n";

INSTANTIATE_TEST_SUITE_P(
    Startup, PellwickShellFailureTest,
    ::testing::Values(
        FailureCase{"UnknownLetter", {"-i", "10.0.0.5", "-x"}, "Pellwick: illegal option -- xUnknown option `-x'.\n",
                    kVersion, {}},
        FailureCase{"UnprintableLetter", {"-\x01"},
                    "Pellwick: illegal option -- \x01Unknown option character `\\x1'.\n", kVersion, {}},
        FailureCase{"MissingFileName", {"-f"},
                    "Pellwick: option requires an argument -- fOption -f requires an argument.\n", kVersion, {}},
        FailureCase{"MissingUserName", {"-i", "10.0.0.5", "-u"},
                    "Pellwick: option requires an argument -- uOption -u requires an argument.\n", kVersion, {}},
        FailureCase{"MissingIndex", {"-n"},
                    "Pellwick: option requires an argument -- nOption -n requires an argument.\n", kVersion, {}},
        FailureCase{"MissingServerAddress", {"-s"},
                    "Pellwick: option requires an argument -- sOption -s requires an argument.\n", kVersion, {}},
        FailureCase{"MissingSensorAddress", {"-d", "-i"},
                    "Pellwick: option requires an argument -- iOption -i requires an argument.\n", kVersion, {}},
        FailureCase{"NonOptionArgument", {"-i", "10.0.0.5", "extra"}, "Non-option argument extra\n", kVersion, {}},
        FailureCase{"NoSensorAddress", {"-d", "-a"}, "",
                    "ERROR: scanner IP address is not valid\nCheck Help for more Info\n", {}},
        FailureCase{"InterfaceOutsideTheList", {"-i", "10.0.0.5", "-n", "2"}, "",
                    "ERROR: network interface index 2 is not in the interface list\nCheck Help for more Info\n", {}},
        FailureCase{"NegativeInterface", {"-i", "10.0.0.5", "-n", "-3"}, "",
                    "ERROR: network interface index -3 is not in the interface list\nCheck Help for more Info\n", {}},
        FailureCase{"SensorRefusesConnection", {"-i", "10.0.0.99", "-n", "x"}, "", kRefused,
                    {"Connect 10.0.0.99 32001 0"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PellwickShellTest, EnterEndsTheProgramInOrder) {
    std::thread typist([this] {
        std::this_thread::sleep_for(20ms);
        type("ab");
        std::this_thread::sleep_for(20ms);
        type("\n");
    });
    const int code = run({"-i", "10.0.0.5", "-s", "127.0.0.1", "-u", "bench-7", "-d"});
    typist.join();
    EXPECT_EQ(code, kExitOk);
    const auto out = harness_.out();
    EXPECT_NE(out.find("Lumetra 3D Sensor is connected\n"), std::string::npos);
    EXPECT_NE(out.find("GigeServer is online\n"), std::string::npos);
    EXPECT_TRUE(longPauses().empty());
    EXPECT_EQ(FakeCorvane::instance().calls().back(), "Disconnect");
    EXPECT_FALSE(FakeCorvane::instance().connected());
}

TEST_F(PellwickShellTest, EndOfInputEndsTheWaitLikeEnter) {
    closeInput();
    EXPECT_EQ(run({"-i", "10.0.0.5"}), kExitOk);
    EXPECT_EQ(FakeCorvane::instance().calls().back(), "Disconnect");
}

TEST_F(PellwickShellTest, LostSensorEndsWithNonZeroCode) {
    // The sensor goes once the model build has begun (the connect would set the connected bit again); should the
    // program miss it, the console input ends so the test fails instead of hanging.
    std::atomic<bool> finished{false};
    std::thread loser([this, &finished] {
        const auto building = [] {
            for (const auto& call : FakeCorvane::instance().calls()) {
                if (call == "ReadData GetFirmwareVersion 100") return true;
            }
            return false;
        };
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!building() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        FakeCorvane::instance().setStatusWord(0);
        deadline = std::chrono::steady_clock::now() + 10s;
        while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        if (!finished) closeInput();
    });
    const int code = run({"-i", "10.0.0.5"});
    finished = true;
    loser.join();
    EXPECT_EQ(code, kExitSensorLost);
    EXPECT_NE(harness_.out().find("Error: Connection to Lumetra 3D Sensor is lost\n"), std::string::npos);
}

// The program itself, linked with the fake sensor.
TEST(PellwickProgramTest, HelpOutputIsExact) {
    const std::string command = std::string(PELLWICK_WITH_FAKE) + " -h < /dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(out.rfind(kVersion + kHelp, 0), 0u) << out;
    const std::string list = out.substr(kVersion.size() + kHelp.size());
    const std::regex line(R"(Interface (\d+)  IP: (\d+\.\d+\.\d+\.\d+)\n)");
    int index = 0;
    bool loopback = false;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), line); it != std::sregex_iterator(); ++it, ++index) {
        EXPECT_EQ(std::stoi((*it)[1].str()), index);
        loopback = loopback || (*it)[2].str() == "127.0.0.1";
    }
    EXPECT_TRUE(loopback) << list;
}

}  // namespace
