// Pellwick itself, running with its simulated sensor as the program PellwickSim, against unmodified Aravis tools:
// arv-tool-0.8 lists, reads and writes it, arv-camera-test-0.8 streams its camera images, arv-test-0.8 runs its
// conformance checks on it, and the GenICam document it serves validates against the GenApi 1.1 schema that
// arv-test carries.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/PrivateNetwork.h"
#include "support/RunCommand.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using corvane_test::kChildSkipped;
using namespace std::chrono_literals;

using corvane_test::CommandResult;

using corvane_test::runCommand;

bool installed(const char* tool) { return runCommand(std::string("command -v ") + tool).exitCode == 0; }

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// PellwickSim as a process of its own, started from a copy in the working directory so that the sensor database
/// it downloads next to itself stays there. Its console goes to "pellwick.log"; closing its input ends it.
class PellwickSimProcess {
public:
    explicit PellwickSimProcess(std::string& why) {
#ifdef PELLWICK_SIM
        const auto copy = std::filesystem::current_path() / "PellwickSim";
        std::filesystem::copy_file(PELLWICK_SIM, copy, std::filesystem::copy_options::overwrite_existing);
        int input[2];
        if (::pipe(input) != 0) {
            why = "no pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            const int log = ::open("pellwick.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::close(input[0]);
            ::close(input[1]);
            ::execl(copy.c_str(), "PellwickSim", "-i", "127.0.0.1", "-s", "127.0.0.1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        input_ = input[1];
        if (pid_ < 0) why = "no fork";
#else
        why = "PellwickSim is not built";
#endif
    }
    ~PellwickSimProcess() {
        if (pid_ > 0 && finish() < 0) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
    }

    /// Waits until the bridge says it is online; false when it ended or took too long.
    bool online() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (console().find("GigeServer is online") != std::string::npos) return true;
            if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return pid_ = -1, false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string console() const { return fileText("pellwick.log"); }

    /// Ends the console input and waits for the program. \return its exit code, -1 when it did not end in time.
    int finish() {
        if (input_ >= 0) ::close(std::exchange(input_, -1));
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

using corvane_test::expectPassed;

/// Runs \p scenario against an online PellwickSim in a private network; the program must end with code 0 after it.
template <class Scenario>
void runAgainstPellwick(const char* tool, Scenario scenario) {
    expectPassed(corvane_test::runInPrivateNetwork([&](std::string& why) {
        if (!installed(tool)) return why = std::string(tool) + " is not installed", kChildSkipped;
        PellwickSimProcess pellwick(why);
        if (!why.empty()) return kChildSkipped;
        if (!pellwick.online()) return why = "PellwickSim did not come online:\n" + pellwick.console(), kChildFailed;
        int code = scenario(why);
        const int exit = pellwick.finish();
        if (code == kChildPassed && exit != 0) why = "PellwickSim ended with " + std::to_string(exit), code = kChildFailed;
        if (code != kChildPassed) why += "\nPellwickSim console:\n" + pellwick.console().substr(0, 3000);
        return code;
    }));
}

TEST(PellwickAravisTest, ArvToolListsReadsAndWritesPellwick) {
    runAgainstPellwick("arv-tool-0.8", [](std::string& why) {
        // Discovery is one broadcast datagram and its answer within Aravis's wait: a listing without the device is
        // repeated.
        CommandResult list;
        for (int attempt = 0; attempt < 3; ++attempt) {
            list = runCommand("arv-tool-0.8");
            if (list.output.find("Lumetra-SIM9-") != std::string::npos) break;
        }
        if (list.exitCode != 0 || !std::regex_search(list.output, std::regex("^Lumetra-SIM9-\\S+ \\(127\\.0\\.0\\.1\\)")))
            return why = "listing: " + list.output, kChildFailed;
        const auto control = runCommand(
            "arv-tool-0.8 -a 127.0.0.1 control ExposureTime=4000 ExposureTime Width Height SensorWidth "
            "DeviceVendorName PixelFormat ComponentSelector=Range ComponentSelector");
        for (const char* expected : {"ExposureTime = 4000", "Width = 640", "Height = 512", "SensorWidth = 640",
                                     "DeviceVendorName = Lumetra", "PixelFormat = Mono8", "ComponentSelector = Range"})
            if (control.exitCode != 0 || control.output.find(expected) == std::string::npos)
                return why = std::string("control lacks ") + expected + ": " + control.output, kChildFailed;
        return kChildPassed;
    });
}

TEST(PellwickAravisTest, ArvToolWritesThatCannotBeAppliedAreRefused) {
    runAgainstPellwick("arv-tool-0.8", [](std::string& why) {
        const std::string read = "arv-tool-0.8 -a 127.0.0.1 control LightBrightness ExposureTime Width OffsetX GevSCPD";
        const auto before = runCommand(read);
        if (before.exitCode != 0 || before.output.find("Width = 640") == std::string::npos)
            return why = "reading: " + before.output, kChildFailed;
        // Outside the feature's bounds, refused by the sensor, a size the stream does not have, a packet delay that
        // would stretch a block over minutes: Aravis reports each write as failed.
        for (const char* write : {"LightBrightness=100000", "ExposureTime=1000000000", "Width=100", "OffsetX=8",
                                  "GevSCPD=1000000000"}) {
            const auto r = runCommand(std::string("arv-tool-0.8 -a 127.0.0.1 control ") + write + " 2>&1");
            const std::string name(write, std::strchr(write, '='));
            if (r.output.find(name + " write error") == std::string::npos)
                return why = std::string("the device took ") + write + ": " + r.output, kChildFailed;
        }
        const auto after = runCommand(read);
        if (after.output != before.output)
            return why = "the values changed from\n" + before.output + "to\n" + after.output, kChildFailed;
        return kChildPassed;
    });
}

/// The text after "<key>:" on the line of arv-tool's control output for feature; empty when missing.
std::string bound(const std::string& output, const std::string& feature, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("(^|\\n)" + feature + " = [^\\n]* " + key + ":(\\S+)"))) return {};
    return m[2].str();
}

TEST(PellwickAravisTest, ArvToolSeesTheRangesAndStepsTheDeviceTakes) {
    runAgainstPellwick("arv-tool-0.8", [](std::string& why) {
        const std::string read =
            "arv-tool-0.8 -a 127.0.0.1 control Width Height OffsetX OffsetY ExposureTime Gain GevSCPD PropertyValue";
        const auto before = runCommand(read);
        // The stream's geometry is the only one taken, and its range says so; exposure and gain take whole units.
        for (const char* expected : {"Width = 640 min:640 max:640", "Height = 512 min:512 max:512",
                                     "OffsetX = 0 min:0 max:0", "OffsetY = 0 min:0 max:0"})
            if (before.exitCode != 0 || before.output.find(expected) == std::string::npos)
                return why = std::string("no ") + expected + ": " + before.output, kChildFailed;
        if (bound(before.output, "ExposureTime", "inc") != "1" || bound(before.output, "Gain", "inc") != "1")
            return why = "no increment of 1 on ExposureTime and Gain: " + before.output, kChildFailed;
        // The packet delay's Max is what a 640 x 512 Mono8 image in 1500-byte packets keeps whole: 2 s over its
        // packets, below the 10 ms cap.
        const std::string maxDelay = bound(before.output, "GevSCPD", "max");
        const std::string minExposure = bound(before.output, "ExposureTime", "min");
        if (maxDelay.empty() || std::stoll(maxDelay) <= 0 || std::stoll(maxDelay) > 10000000 || minExposure.empty())
            return why = "no GevSCPD max or ExposureTime min: " + before.output, kChildFailed;
        // Refused with invalid-parameter before anything changes: a delay above the Max, an exposure below its
        // pMin, values between the steps, a fraction for the resize factor (the selected filter property, a whole
        // number), which the sensor refuses.
        const std::string writes[] = {"GevSCPD=" + std::to_string(std::stoll(maxDelay) + 1),
                                      "ExposureTime=" + std::to_string(std::stoll(minExposure) - 1),
                                      "ExposureTime=4000.5", "Gain=2.5", "PropertyValue=2.5"};
        for (const auto& write : writes) {
            const auto r = runCommand("arv-tool-0.8 -a 127.0.0.1 control " + write + " 2>&1");
            const std::string name = write.substr(0, write.find('='));
            if (r.output.find(name + " write error") == std::string::npos ||
                r.output.find("invalid-parameter") == std::string::npos)
                return why = "not refused as an invalid parameter: " + write + ": " + r.output, kChildFailed;
        }
        const auto after = runCommand(read);
        if (after.output != before.output)
            return why = "the values changed from\n" + before.output + "to\n" + after.output, kChildFailed;
        // The delay at the Max is taken and reads back as written.
        const auto atMax = runCommand("arv-tool-0.8 -a 127.0.0.1 control GevSCPD=" + maxDelay + " GevSCPD");
        if (atMax.output.find("GevSCPD = " + maxDelay + " ") == std::string::npos)
            return why = "GevSCPD at its Max: " + atMax.output, kChildFailed;
        return kChildPassed;
    });
}

TEST(PellwickAravisTest, ArvToolFindsTheStreamSettingsLockedWhileAcquiring) {
    runAgainstPellwick("arv-tool-0.8", [](std::string& why) {
        // One session: the acquisition runs from its start to its stop.
        const auto r = runCommand(
            "arv-tool-0.8 -a 127.0.0.1 control ComponentSelector=Range AcquisitionStart TLParamsLocked=0 "
            "TLParamsLocked ComponentEnable=1 AcquisitionStop TLParamsLocked 2>&1");
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // The unlock is refused as the locked features are, the lock stays until the stop, which ends it.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"ComponentSelector = Range", ""},
            {"AcquisitionStart executed", ""},
            {"TLParamsLocked write error", "(access-denied)"},
            {"TLParamsLocked = 1 ", ""},
            {"ComponentEnable write error", "(access-denied)"},
            {"AcquisitionStop executed", ""},
            {"TLParamsLocked = 0 ", ""}};
        if (lines.size() != expected.size()) return why = "arv-tool said:\n" + r.output, kChildFailed;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(expected[i].first, 0) != 0 || lines[i].find(expected[i].second) == std::string::npos)
                return why = "line " + std::to_string(i + 1) + " is not " + expected[i].first + " " +
                             expected[i].second + ":\n" + r.output,
                       kChildFailed;
        return kChildPassed;
    });
}

/// The value of the line "<name> = <value>" of Aravis's statistics; -1 when it is missing.
long long statistic(const std::string& output, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("(^|\\n)" + name + "\\s*=\\s*(\\d+)"))) return -1;
    return std::stoll(m[2].str());
}

TEST(PellwickAravisTest, ArvCameraTestStreamsCameraImages) {
    runAgainstPellwick("arv-camera-test-0.8", [](std::string& why) {
        const auto r = runCommand("arv-camera-test-0.8 -n 127.0.0.1 --duration=10");
        if (r.output.find("payload                = 327680 bytes") == std::string::npos)
            return why = "not a 640 x 512 Mono8 payload: " + r.output, kChildFailed;
        if (statistic(r.output, "n_completed_buffers") < 1 || statistic(r.output, "n_failures") != 0 ||
            statistic(r.output, "n_missing_packets") != 0 || statistic(r.output, "n_size_mismatch_errors") != 0)
            return why = "streaming: " + r.output, kChildFailed;
        return kChildPassed;
    });
}

TEST(PellwickAravisTest, ArvTestPassesEveryCheckItRuns) {
    runAgainstPellwick("arv-test-0.8", [](std::string& why) {
        // Discovery is one broadcast datagram and its answer within Aravis's wait: a run that found nothing is
        // repeated.
        CommandResult r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = runCommand(std::string("arv-test-0.8 -c ") + PELLWICK_ARV_TEST_CONFIG);
            if (r.output.find("Found 0 device") == std::string::npos) break;
        }
        // One line per check: "<test>:<check>", its result and a comment.
        std::map<std::string, std::string> results;
        const std::regex line("^(\\w+):(\\S+)\\s+(SUCCESS|FAILURE|IGNORED)(.*)$");
        std::istringstream lines(r.output);
        for (std::string text; std::getline(lines, text);) {
            std::smatch m;
            if (std::regex_match(text, m, line)) results[m[1].str() + ":" + m[2].str()] = m[3].str() + m[4].str();
        }
        if (r.output.find("Testing 'Lumetra:SIM9'") == std::string::npos)
            return why = "arv-test did not find Pellwick: " + r.output, kChildFailed;
        for (const auto& [check, result] : results)
            if (result.rfind("FAILURE", 0) == 0) return why = "arv-test: " + r.output, kChildFailed;
        const std::map<std::string, std::string> expected = {
            {"Genicam:Load", "SUCCESS"},
            {"Properties:SensorSizeReadout", "SUCCESS"},
            {"Properties:SensorSizeCheck", "SUCCESS 640x512"},
            {"Properties:GainAvailable", "SUCCESS"},
            {"Properties:GainReadout", "SUCCESS"},
            {"Properties:ExposureTimeAvailable", "SUCCESS"},
            {"Properties:ExposureTimeReadout", "SUCCESS"},
            {"GigEVision:NNetworkInterfaces", "SUCCESS 1"},
            {"GigEVision:NStreamChannels", "SUCCESS 1"},
            {"GigEVision:StreamChannel", "SUCCESS"},
        };
        for (const auto& [check, result] : expected) {
            const auto it = results.find(check);
            std::string got = it == results.end() ? "missing" : it->second;
            got.erase(got.find_last_not_of(' ') + 1);
            if (got != result) return why = check + " is " + got + ":\n" + r.output, kChildFailed;
        }
        return kChildPassed;
    });
}

TEST(PellwickAravisTest, ServedXmlValidatesAgainstTheGenApiSchema) {
    runAgainstPellwick("arv-test-0.8", [](std::string& why) {
        if (!installed("gresource") || !installed("xmllint")) return why = "gresource or xmllint missing", kChildSkipped;
        const auto schema = runCommand(
            "gresource extract \"$(command -v arv-test-0.8)\" /org/aravis/GenApiSchema_Version_1_1.xsd > genapi.xsd");
        if (schema.exitCode != 0) return why = "arv-test carries no GenApi 1.1 schema", kChildSkipped;
        const auto xml = runCommand("arv-tool-0.8 -a 127.0.0.1 genicam > served.xml");
        if (xml.exitCode != 0) return why = "genicam: " + xml.output, kChildFailed;
        // arv-tool prints the buffer as a C string, so bytes past the document may follow it.
        std::string text = fileText("served.xml");
        const std::string end = "</RegisterDescription>";
        const auto at = text.find(end);
        if (at == std::string::npos) return why = "no document", kChildFailed;
        std::ofstream("document.xml") << text.substr(0, at + end.size()) << '\n';
        const auto lint = runCommand("xmllint --noout --schema genapi.xsd document.xml");
        if (lint.exitCode != 0) return why = "xmllint: " + lint.output, kChildFailed;
        return kChildPassed;
    });
}

}  // namespace
