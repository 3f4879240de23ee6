// The console program's main logic: options, help, start-up, console wait and shutdown.
#include "PellwickShell.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <memory>
#include <sstream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "ShellOptionParser.h"

namespace pellwick {

namespace {

// Runs the console program from start to exit. It collects the interfaces first, so help can list
// them and -n can be checked. It parses the options and rejects a missing sensor address or an
// out-of-range interface before connecting. It then connects the sensor, builds the model and
// polls the console until Enter, end of input or an exit request. Finally it maps sensorLost and
// threadFailed to the exit code. pauseFor uses the environment's pause hook when one is set and
// sleeps otherwise.
void pauseFor(const ShellEnvironment& env, std::chrono::milliseconds duration) {
    if (env.pause) {
        env.pause(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// Waits for one character of console input (or its end).
void waitForCharacter(int fd) {
    char c = 0;
    // Retries only reads interrupted by a signal; any character, end of input or other error ends
    // the wait.
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// One console poll: true when Enter was pressed or the input has ended.
bool consoleEnded(const ShellEnvironment& env) {
    pollfd input{env.inputFd, POLLIN, 0};
    // A zero timeout makes poll return at once. The pause happens only when nothing was ready, so
    // typed characters are drained without delay.
    const int ready = ::poll(&input, 1, 0);
    if (ready > 0) {
        char c = 0;
        const auto count = ::read(env.inputFd, &c, 1);
        if (count == 0) return true;
        if (count == 1 && c == '\n') return true;
        // Other characters are consumed and ignored; a read error other than EINTR or EAGAIN
        // counts as the end of input.
        if (count < 0 && errno != EINTR && errno != EAGAIN) return true;
        return false;
    }
    pauseFor(env, env.consolePoll);
    return false;
}

std::string formatted(const char* format, int value) {
    char text[64] = {};
    // Output longer than 63 characters is cut off.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

int RunPellwick(int argc, const char* const* argv, const ShellEnvironment& env) {
    auto main = std::make_unique<CMainClass>(env.bridge);
    main->Say("Version: 2.1.0");
    main->Say("\n\n\n");
    main->CollectInterfaces();

    // With no arguments the program shows help and the interfaces, waits for a key and exits with
    // the start-failure code, while -h exits with 0.
    if (argc < 2) {
        main->PrintHelp();
        main->PrintInterfaces();
        main->Say("press ENTER to exit.\n");
        waitForCharacter(env.inputFd);
        return kExitStartFailed;
    }

    std::string sensorIp;
    std::string serverIp;
    std::string userName;
    int interfaceIndex = -1;
    std::ostringstream parserErrors;
    ShellOptionParser parser("f:u:n:s:i:hda", parserErrors);
    for (int option = parser.next(argc, argv); option != ShellOptionParser::kEnd; option = parser.next(argc, argv)) {
        switch (option) {
        case 'i': sensorIp = parser.optionArgument(); break;
        case 's': serverIp = parser.optionArgument(); break;
        case 'u': userName = parser.optionArgument(); break;
        case 'f': main->SetDebugFilePath(parser.optionArgument()); break;
        case 'n': {
            const auto value = leadingInteger(parser.optionArgument());
            // A value with no leading integer, or one outside int, becomes 0; for example, -n abc
            // selects interface 0.
            interfaceIndex = value && *value >= INT_MIN && *value <= INT_MAX ? static_cast<int>(*value) : 0;
            break;
        }
        case 'd': main->EnableConsoleDebug(); break;
        case 'a': break;
        case 'h':
            main->PrintHelp();
            main->PrintInterfaces();
            waitForCharacter(env.inputFd);
            return kExitOk;
        default: {
            main->SayError(parserErrors.str());
            parserErrors.str({});
            const int letter = parser.lastOption();
            // These letters take an argument in the option string, so reaching here with one of
            // them means its argument was missing.
            if (letter == 'f' || letter == 'u' || letter == 'n' || letter == 's' || letter == 'i') {
                main->SayError(formatted("Option -%c requires an argument.\n", letter));
            } else if (std::isprint(letter)) {
                main->SayError(formatted("Unknown option `-%c'.\n", letter));
            } else {
                main->SayError(formatted("Unknown option character `\\x%x'.\n", letter));
            }
            pauseFor(env, std::chrono::milliseconds(3000));
            return kExitStartFailed;
        }
        }
    }
    // Any argument left after the options ends the program.
    if (parser.nextIndex() < argc) {
        main->SayError(std::string("Non-option argument ") + argv[parser.nextIndex()] + "\n");
        pauseFor(env, std::chrono::milliseconds(3000));
        return kExitStartFailed;
    }
    if (sensorIp.empty()) {
        main->Say("ERROR: scanner IP address is not valid\nCheck Help for more Info\n");
        pauseFor(env, std::chrono::milliseconds(3000));
        return kExitStartFailed;
    }
    if (interfaceIndex != -1 &&
        (interfaceIndex < 0 || static_cast<std::size_t>(interfaceIndex) >= main->interfaceIps.size())) {
        main->Say("ERROR: network interface index " + std::to_string(interfaceIndex) +
                  " is not in the interface list\nCheck Help for more Info\n");
        pauseFor(env, std::chrono::milliseconds(3000));
        return kExitStartFailed;
    }
    if (!main->ConnectSensor(sensorIp, userName)) {
        pauseFor(env, std::chrono::milliseconds(3000));
        return kExitStartFailed;
    }
    if (!main->BuildFeatureModel(serverIp, interfaceIndex)) {
        pauseFor(env, std::chrono::milliseconds(5000));
        return kExitStartFailed;
    }
    while (!main->IsExitRequested()) {
        if (consoleEnded(env)) break;
    }
    // Both flags are read before main is destroyed; a lost sensor takes priority over a failed
    // thread.
    const bool lost = main->sensorLost;
    const bool failed = main->threadFailed;
    main.reset();
    if (lost) return kExitSensorLost;
    return failed ? kExitStartFailed : kExitOk;
}

}  // namespace pellwick
