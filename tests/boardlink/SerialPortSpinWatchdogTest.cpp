// The temperature watchdog against the simulated board: when it polls, what it keeps, its log and how it ends.
#include "devices/SerialPortSpin.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "BoardLinkFixture.h"

namespace {

using iqs::SerialPort;
using iqs::test::BoardLinkTest;
using iqs::test::loopbackOptions;
using namespace std::chrono_literals;

// Each test connects a link to the simulated board in board_ and drives its temperature watchdog;
// polls are seen by counting the GetTemperature commands the board has received.
class WatchdogTest : public BoardLinkTest {
protected:
    // The watchdog polls only after the link has been idle for idle; the fixed 10 ms period is
    // short against the idle times used here (20 ms to 60 s), so a poll that is due follows soon.
    iqs::SerialPortSpinOptions options(std::chrono::milliseconds idle) {
        auto o = loopbackOptions(*board_);
        o.watchdogIdle = idle;
        o.watchdogPeriod = 10ms;
        return o;
    }

    // Each watchdog reading sends one GetTemperature to the board, so counting those entries in
    // the board's record gives the polls so far, including earlier ones in the same test.
    size_t polls() const {
        const auto commands = board_->ReceivedCommands();
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), "GetTemperature"));
    }

    // Rechecks condition every 5 ms; the condition is tested before the deadline, so one already
    // true returns at once, and false comes only after more than limit has passed with it still
    // false.
    template <typename Condition>
    static bool eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(WatchdogTest, PollsAnIdleLinkAndKeepsTheTemperature) {
    auto& link = connect(options(50ms));
    // Before any poll the link reports -1.0.
    EXPECT_EQ(link.GetTemperature(), "-1.0");
    link.StartTemperatureThread();
    ASSERT_TRUE(eventually([&] { return polls() >= 3; }));
    // After three polls the kept value is the board's whole reply line, prefix included.
    EXPECT_EQ(link.GetTemperature(), "Temperature=41.5");
    EXPECT_FALSE(link.GetOverheated());
    EXPECT_TRUE(link.Running());
}

TEST_F(WatchdogTest, LinkWithoutCommandsIsPolledAtOnce) {
    // With a 60 s idle time, the single poll can only come from the link having carried no command
    // yet; the 200 ms wait shows that no second poll follows.
    auto& link = connect(options(60s));
    link.StartTemperatureThread();
    ASSERT_TRUE(eventually([&] { return polls() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(polls(), 1u);
}

TEST_F(WatchdogTest, StartReturnsWithTheBoardsTemperature) {
    // The value is changed before connecting so the reading can be told apart from the default
    // 41.5.
    board_->SetValue("Temperature", "38.5");
    auto& link = connect(options(60s));
    // A busy link: the idle poll would not come for a minute.
    ASSERT_EQ(link.SendSpecial(SerialPort::SetLEDOn, "").status, SerialPort::Ok);
    // There is no eventually here: the first reading is taken before StartTemperatureThread
    // returns, so the value and the single poll are checked at once.
    link.StartTemperatureThread();
    EXPECT_EQ(link.GetTemperature(), "Temperature=38.5");
    EXPECT_EQ(polls(), 1u);
}

TEST_F(WatchdogTest, NoPollWhileCommandsKeepArriving) {
    auto& link = connect(options(500ms));
    ASSERT_EQ(link.SendSpecial(SerialPort::SetLEDOn, "").status, SerialPort::Ok);
    link.StartTemperatureThread();
    // The first reading is taken at the start; after it, none while the link is busy.
    EXPECT_EQ(polls(), 1u);
    // Twenty commands 50 ms apart keep the link busy for about a second, twice the 500 ms idle
    // time, without ever leaving a 500 ms gap.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(link.SendSpecial(SerialPort::SetLEDOn, "").status, SerialPort::Ok);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(polls(), 1u);
    // Once the commands stop, the idle time runs out and a second poll follows.
    EXPECT_TRUE(eventually([&] { return polls() >= 2; }));
}

TEST_F(WatchdogTest, OverheatedFollowsEveryPoll) {
    auto& link = connect(options(20ms));
    // The fault plan makes the board report a high temperature, and an empty plan restores the
    // normal reply; the flag must follow both changes while the link keeps running.
    corvane_sim::FaultPlan plan;
    plan.highTemperature = true;
    board_->SetFaultPlan(plan);
    link.StartTemperatureThread();
    EXPECT_TRUE(eventually([&] { return link.GetOverheated(); }));
    board_->SetFaultPlan({});
    EXPECT_TRUE(eventually([&] { return !link.GetOverheated(); }));
    EXPECT_TRUE(link.Running());
}

TEST_F(WatchdogTest, LogGetsAtMostOneTemperatureLinePerPeriod) {
    auto o = options(20ms);
    // Polls run every 20 ms of idle, but the log may take at most one line per 300 ms period.
    o.temperatureLogPeriod = 300ms;
    auto& link = connect(o);
    link.setTemperatureLoggingEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    link.StartTemperatureThread();
    // A trigger's time stamp must never reach the temperature log.
    ASSERT_EQ(link.SendSpecial(SerialPort::SetTriggerSoftware, "").status, SerialPort::Ok);
    std::this_thread::sleep_for(1000ms);
    link.Stop();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The log is read from the working directory only after Stop has ended the link.
    std::ifstream in("temperatureLog.txt");
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_EQ(line, "Temperature=41.5");
    }
    EXPECT_GE(lines, 1u);
    // Dividing one duration by another gives a whole count: 1,040 ms elapsed allows at most 3
    // lines.
    EXPECT_LE(lines, static_cast<size_t>(elapsed / 300ms));
}

TEST_F(WatchdogTest, NoLogWhileLoggingIsOff) {
    auto& link = connect(options(20ms));
    link.StartTemperatureThread();
    ASSERT_TRUE(eventually([&] { return polls() >= 3; }));
    link.Stop();
    // Polling alone, with logging never enabled, must not create the log file.
    EXPECT_FALSE(std::filesystem::exists("temperatureLog.txt"));
}

TEST_F(WatchdogTest, DisablingEndsItWithoutStoppingTheLink) {
    auto& link = connect(options(20ms));
    link.StartTemperatureThread();
    ASSERT_TRUE(eventually([&] { return polls() >= 1; }));
    // Disabling ends the watchdog; the 100 ms wait lets a poll already under way reach the board
    // before the count is taken, and the next 300 ms must add none.
    link.SetTemperatureThreadEnabled(false);
    std::this_thread::sleep_for(100ms);
    const size_t after = polls();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(polls(), after);
    EXPECT_TRUE(link.Running());
    link.StartTemperatureThread();  // disabled: nothing starts
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(polls(), after);
    // Only after re-enabling does StartTemperatureThread start a new watchdog.
    link.SetTemperatureThreadEnabled(true);
    link.StartTemperatureThread();
    EXPECT_TRUE(eventually([&] { return polls() > after; }));
}

TEST_F(WatchdogTest, SilentBoardEndsTheWatchdogAndStopsTheLink) {
    corvane_sim::FaultPlan plan;
    // The board ignores GetTemperature, so each poll waits out the 200 ms timeout; the failed poll
    // ends the watchdog and stops the link, and the temperature stays at -1.0.
    plan.silentCommands = {"GetTemperature"};
    board_->SetFaultPlan(plan);
    auto o = options(20ms);
    o.defaultTimeout = 200ms;
    auto& link = connect(o);
    link.StartTemperatureThread();
    EXPECT_TRUE(eventually([&] { return !link.Running(); }));
    EXPECT_EQ(link.GetTemperature(), "-1.0");
    // The link can be started again, and with it a new watchdog.
    board_->SetFaultPlan({});
    // Start brings the link back, and a new watchdog then reads the normal value.
    link.Start();
    link.StartTemperatureThread();
    EXPECT_TRUE(eventually([&] { return link.GetTemperature() == "Temperature=41.5"; }));
}

}  // namespace
