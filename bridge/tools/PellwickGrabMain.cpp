// PellwickGrab: finds a Pellwick device with Aravis, takes point clouds from it by software trigger and writes the
// last one as cloud.asc with a depth picture depth.png, then prints its distance to the simulated sensor's scene.
//   PellwickGrab [-a address] [-o folder] [-n triggers] [-e exposure_us] [--plane z_mm] [--radius mm]
#include <exception>
#include <iostream>
#include <locale>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "GrabOptions.h"
#include "RangeClient.h"

int main(int argc, char** argv) {
    std::cout.imbue(std::locale::classic());  // numbers in the "C" form, whatever the global locale
    pellwick_client::GrabOptions options;
    try {
        options = pellwick_client::ParseGrabOptions(argc, argv);
    } catch (const pellwick_client::GrabUsageError& error) {
        std::cerr << "PellwickGrab: " << error.what() << '\n' << pellwick_client::GrabUsage() << '\n';
        return 2;
    }
    if (options.help) {
        std::cout << pellwick_client::GrabUsage() << '\n';
        return 0;
    }
    std::string address = options.address;
    const std::string& folder = options.folder;
    const pellwick_client::Scene& scene = options.scene;
    try {
        // Before any grabbing: a folder that cannot take the files would waste the run.
        pellwick_client::PrepareOutputFolder(folder);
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
        if (options.exposure > 0.0) {
            client.SetExposure(options.exposure);
            std::cout << "ExposureTime set to " << client.Exposure() << " us\n";
        }
        client.Start();
        pellwick_client::Cloud cloud;
        for (int t = 0; t < options.triggers; ++t) {
            cloud = client.Trigger(60000);
            std::cout << "trigger " << t + 1 << ": " << cloud.parts << " parts, range " << cloud.width << " x "
                      << cloud.height << ", " << cloud.Measured() << " measured points\n";
        }
        client.Stop();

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
