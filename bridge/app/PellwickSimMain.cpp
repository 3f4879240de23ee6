// PellwickSim: Pellwick against a simulated Lumetra sensor that runs inside the same process (the simulated camera
// registry is per process). Give the sensor address as to Pellwick: -i 127.0.0.1.
#include <exception>
#include <iostream>

#include "PellwickShell.h"
#include "SimulatedSensor.h"

int main(int argc, char** argv) {
    try {
        pellwick::SimulatedSensor sensor(pellwick::SimulatedSensor::Options{});
        std::cout << "Simulated Lumetra 3D Sensor on " << sensor.options().address << ":" << sensor.board().TcpPort()
                  << std::endl;
        // The simulated camera renders its first images before the bridge announces itself online, not while a
        // client's first acquisition waits for them.
        pellwick::ShellEnvironment environment;
        environment.bridge.beforeOnline = [&sensor] { sensor.prepareFirstAcquisition(); };
        return pellwick::RunPellwick(argc, argv, environment);
    } catch (const std::exception& error) {
        std::cerr << "PellwickSim: " << error.what() << '\n';
        return 1;
    }
}
