// The bridge's single object: construction, shutdown, output and the interface list.
#include "CMainClass.h"

#include <iostream>
#include <utility>

#include "corvane/CorvaneApi.h"

#include "Callbacks.h"
#include "HostInterfaces.h"

namespace pellwick {

// The camera comes from environment.cameraFactory when one is set, so tests can replace it. Every
// callback below gets this object as its context and casts it back, so the object must outlive the
// camera's callbacks.
CMainClass::CMainClass(BridgeEnvironment env) : environment(std::move(env)) {
    descriptorText.assign(kDescriptorSize, '\0');
    // Stamps the copy's read time now, so due() counts its age from construction: within the first
    // kDescriptorMaxAge (1000 ms) a refresh fetches only if a marked change raised the generation.
    descriptorCache.renew();
    camera = environment.cameraFactory ? environment.cameraFactory() : createCamera();
    camera->setOptionD(true);
    camera->setOptionA(true);
    camera->setOptionF(true, 0);
    camera->setOptionE(10000, 10000);
    camera->setReadCallback(this, ReadFeatureCallback);
    camera->setWriteCallback(this, WriteFeatureCallback);
    camera->setConnectionCallback(this, OnClientConnection);
    camera->setOptionB(true);
    camera->setOptionC(true, 0);
    // Writes the library refuses itself (a lock, a range) reach no write handler: the bridge logs why.
    camera->setWriteRefusedCallback(this, OnWriteRefused);
}

// The teardown order matters. Waits are answered and the server goes offline first. Then the stop
// flags and events wake every thread's wait, the threads are joined, and only then are the camera
// and sensor handle released.
CMainClass::~CMainClass() {
    if (camera) {
        // A client's stop waiting for the acquisition is answered, so the server can end its request.
        EndAcquisitionWaits();
        if (camera->isOnline()) camera->goOffline();
        threadsStop.exchange(true);
        acquisitionStopRequest.exchange(true);
        acquisitionStopped.exchange(true);
        AcquisitionStartEvent.Set();
        SoftwareTriggerEvent.Set();
        stopEvent.Set();
        {
            // The flags above were set without lockMutex. Taking and releasing it means any waiter
            // in acquisitionChanged has either not yet tested its predicate or is already asleep,
            // so the notify_all below is not lost.
            std::lock_guard lock(lockMutex);
        }
        acquisitionChanged.notify_all();
        if (acquisitionThread.joinable()) acquisitionThread.join();
        if (statusThread.joinable()) statusThread.join();
        std::lock_guard workers(workerMutex);
        // RunAutoExposure sends its end event through camera and its command through sensorHandle,
        // so this join must come before either is released.
        if (autoExposureThread && autoExposureThread->joinable()) autoExposureThread->join();
        autoExposureThread.reset();
        camera.reset();
    }
    if (sensorHandle != nullptr) {
        // The sensor link closes only after every thread that sends commands has been joined.
        Corvane_Disconnect(sensorHandle);
        sensorHandle = nullptr;
    }
    std::lock_guard lock(outputMutex);
    if (debugFileOpen) {
        debugFileOpen = false;
        debugFile.close();
    }
}

// A null stream in the environment falls back to the process's standard stream.
std::ostream& CMainClass::out() const { return environment.out ? *environment.out : std::cout; }
std::ostream& CMainClass::err() const { return environment.err ? *environment.err : std::cerr; }

void CMainClass::Say(const std::string& text) {
    std::lock_guard lock(outputMutex);
    out() << text << std::flush;
}

void CMainClass::SayError(const std::string& text) {
    std::lock_guard lock(outputMutex);
    err() << text << std::flush;
}

void CMainClass::Debug(const std::string& text) {
    std::lock_guard lock(outputMutex);
    // The file and console writes happen under one lock, so lines from different threads never
    // interleave in either.
    if (debugFileOpen) debugFile << text << std::flush;
    if (consoleDebug) out() << text << std::flush;
}

void CMainClass::DebugFileOnly(const std::string& text) {
    std::lock_guard lock(outputMutex);
    if (debugFileOpen) debugFile << text << std::flush;
}

int CMainClass::SendCommand(const std::string& text, bool staleWhenRefused) {
    const int code = Corvane_WriteData(sensorHandle, text.c_str());
    // A result of 0 means the sensor took the command. For example, RunAutoExposure passes true,
    // so even a refused run makes the next read fetch the values again.
    if (code == 0 || staleWhenRefused) MarkDescriptorStale();
    if (code != 0) Debug("WARNING: Failed WriteData [" + text + "]. Error code " + std::to_string(code) + "\n");
    return code;
}

bool CMainClass::MultiExposureMayBeOn() const {
    // A copy that holds every write answered before tells; the value is read after it is found so.
    if (!descriptorCache.holdsWrites()) return true;
    std::lock_guard lock(stateMutex);
    return descriptor.multiExposureEnabled;
}

std::uint32_t CMainClass::Ticks() const {
    if (environment.tickCount) return environment.tickCount();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Truncating to 32 bits wraps about every 49.7 days. DescriptorCache::due subtracts in
    // uint32_t, so an age measured across the wrap still comes out right.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

SensorDescriptor CMainClass::Descriptor() const {
    // A copy taken under stateMutex lets the caller read a consistent set of values without
    // holding the lock.
    std::lock_guard lock(stateMutex);
    return descriptor;
}

void CMainClass::CollectInterfaces() {
    interfaceIps = environment.interfaceList ? environment.interfaceList() : HostInterfaceIps();
}

void CMainClass::PrintHelp() {
    Say("The Pellwick is an application that makes the Lumetra 3D Sensor compatible with any GigE compatible client. "
        "The application is terminal-based.\n\n"
        "Available options:\n\n"
        " -i [3D_SENSOR_IP] the IP address of the Lumetra 3D Sensor.\n\n"
        " -s [GigE_SERVER_IP] the IP address of the server, to which the application connects.\n\n"
        " -n [X] the Netwrok Interface Card index, thorugh which the application connects.\n"
        "If the GigE_SERVER_IP given by the option -s is not registered in the system, the application does not add "
        "it:\nit says so and serves on the IP of interface X instead.\n\n"
        " -d print out in the console debug messages. The debug messages are the comands sent and received from the "
        "client.\n\n"
        " -f [FILENAME] print the debug messages into an external file. The debug messages are the commands sent and "
        "received from the client.\n\n"
        " -h print out the help text.\n\n"
        "For more Info, please refer to the Pellwick user manual\n\n"
        "Below is a list of inteface indeces and their main IPs in this system:\n");
}

void CMainClass::PrintInterfaces() {
    std::string text;
    // Each position i is the index the -n option takes.
    for (std::size_t i = 0; i < interfaceIps.size(); ++i) {
        text += "Interface " + std::to_string(i) + "  IP: " + interfaceIps[i] + "\n";
    }
    Say(text);
}

}  // namespace pellwick
