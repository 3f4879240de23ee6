// PellwickGrab: finds a Pellwick device with Aravis, takes point clouds from it by software trigger and writes the
// last one as cloud.asc with a depth picture depth.png, then prints its distance to the simulated sensor's scene.
//   PellwickGrab [-a address] [-o folder] [-n triggers] [-e exposure_us] [--plane z_mm] [--radius mm]
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "RangeClient.h"

namespace {

int usage() {
    std::cerr << "usage: PellwickGrab [-a address] [-o folder] [-n triggers] [-e exposure_us] [--plane z_mm] "
                 "[--radius mm]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address;
    std::string folder = ".";
    int triggers = 1;
    double exposure = 0.0;
    pellwick_client::Scene scene;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        char* end = nullptr;
        if (option == "-a") {
            address = value;
        } else if (option == "-o") {
            folder = value;
        } else if (option == "-n") {
            triggers = static_cast<int>(std::strtol(value, &end, 10));
            if (*end != '\0' || triggers < 1) return usage();
        } else if (option == "-e") {
            exposure = std::strtod(value, &end);
            if (*end != '\0' || exposure <= 0.0) return usage();
        } else if (option == "--plane") {
            scene.planeZ = std::strtod(value, &end);
            if (*end != '\0') return usage();
        } else if (option == "--radius") {
            scene.sphereRadius = std::strtod(value, &end);
            if (*end != '\0') return usage();
        } else {
            return usage();
        }
    }
    try {
        if (address.empty()) {
            const auto found = pellwick_client::Discover();
            for (const auto& device : found) std::cout << "found " << device.id << " (" << device.address << ")\n";
            if (found.empty()) {
                std::cerr << "PellwickGrab: no GigE Vision device found\n";
                return 1;
            }
            address = found.front().address;
        }
        pellwick_client::RangeClient client(address);
        std::cout << "opened " << client.Vendor() << " " << client.Model() << " serial " << client.Serial() << " at "
                  << address << ", GenICam XML " << client.Xml().size() << " bytes\n";
        client.SelectRange(true);
        std::cout << "range component selected as Coord3D_ABC32f with the intensity beside it, multi-part on, "
                     "payload "
                  << client.Integer("PayloadSize") << " bytes\n";
        if (exposure > 0.0) {
            client.SetExposure(exposure);
            std::cout << "ExposureTime set to " << client.Exposure() << " us\n";
        }
        client.Start();
        pellwick_client::Cloud cloud;
        for (int t = 0; t < triggers; ++t) {
            cloud = client.Trigger(60000);
            std::cout << "trigger " << t + 1 << ": " << cloud.parts << " parts, range " << cloud.width << " x "
                      << cloud.height << ", " << cloud.Measured() << " measured points\n";
        }
        client.Stop();

        std::filesystem::create_directories(folder);
        const std::string asc = folder + "/cloud.asc";
        const std::string png = folder + "/depth.png";
        if (!pellwick_client::WriteAsc(asc, cloud)) {
            std::cerr << "PellwickGrab: cannot write " << asc << '\n';
            return 1;
        }
        if (!cv::imwrite(png, pellwick_client::DepthPicture(cloud))) {
            std::cerr << "PellwickGrab: cannot write " << png << '\n';
            return 1;
        }
        std::cout << "wrote " << asc << " and " << png << '\n';
        const auto d = pellwick_client::CompareWithScene(cloud, scene);
        std::cout << "distance to the scene (plane z = " << scene.planeZ << " mm, sphere of radius "
                  << scene.sphereRadius << " mm on it) over " << d.measured << " points: median " << d.median
                  << " mm, 99 % within " << d.percentile99 << " mm, largest " << d.largest << " mm\n"
                  << "plane alone over " << d.planePoints << " points: largest " << d.planeLargest
                  << " mm (a good result is below 0.02 mm)\n";
        return d.measured > 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "PellwickGrab: " << error.what() << '\n';
        return 1;
    }
}
