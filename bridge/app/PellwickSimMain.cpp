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
        return pellwick::RunPellwick(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "PellwickSim: " << error.what() << '\n';
        return 1;
    }
}
