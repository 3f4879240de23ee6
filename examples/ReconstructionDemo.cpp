// Reconstructs one structured-light measurement into a point cloud and writes it with a picture of its depth.
//
//   ReconstructionDemo <output folder>
//       renders a sphere on a plane with the simulated sensor, saves the measurement (stack, sensor database,
//       settings) into the folder, reconstructs it and compares the cloud with the scene;
//   ReconstructionDemo <output folder> <file.stack> <database.sdb> <settings.xml>
//       reconstructs a saved measurement.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "corvane/IException.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "reconstruction/PointCloudProcessor.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

namespace {

namespace fs = std::filesystem;

constexpr double kPlaneDistance = 480.0;  // mm
constexpr double kSphereRadius = 60.0;    // mm

// Depth as an 8-bit picture: near is bright, points without a measurement are black.
cv::Mat DepthPicture(const iqs::IPointCloud& cloud) {
    const int width = static_cast<int>(cloud.GetWidth()), height = static_cast<int>(cloud.GetHeight());
    float nearest = std::numeric_limits<float>::max(), farthest = 0.0f;
    for (long long i = 0; i < static_cast<long long>(width) * height; ++i) {
        const float z = cloud.GetPoint(i).z;
        if (z > 0.0f) nearest = std::min(nearest, z), farthest = std::max(farthest, z);
    }
    cv::Mat picture(height, width, CV_8U, cv::Scalar(0));
    const float span = std::max(farthest - nearest, 1e-3f);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const float z = cloud.GetPoint(static_cast<long long>(r) * width + c).z;
            if (z > 0.0f) picture.at<uchar>(r, c) = cv::saturate_cast<uchar>(255.0f - 230.0f * (z - nearest) / span);
        }
    return picture;
}

struct SceneError {
    double rms = 0.0;
    double median = 0.0;      // of the absolute differences
    double percentile99 = 0.0;
    double largest = 0.0;
    long long compared = 0;
};

// Distance along each point's viewing ray between the point and the surface the camera sees there.
SceneError CompareWithScene(const iqs::IPointCloud& cloud, const sim::Scene& scene) {
    SceneError error;
    std::vector<double> differences;
    const long long count = static_cast<long long>(cloud.GetWidth()) * cloud.GetHeight();
    for (long long i = 0; i < count; ++i) {
        const iqs::Point3d p = cloud.GetPoint(i);
        if (!(p.z > 0.0f)) continue;
        const cv::Vec3d point(p.x, p.y, p.z);
        const double length = cv::norm(point);
        const std::optional<sim::SceneHit> hit = scene.intersect(cv::Vec3d(0, 0, 0), point / length, 0.0, 1e7);
        if (!hit) continue;
        differences.push_back(std::abs(length - hit->t));
    }
    error.compared = static_cast<long long>(differences.size());
    if (differences.empty()) return error;
    double sum = 0.0;
    for (const double d : differences) sum += d * d;
    error.rms = std::sqrt(sum / static_cast<double>(differences.size()));
    auto at = [&differences](double share) {
        const auto n = static_cast<std::ptrdiff_t>(share * static_cast<double>(differences.size() - 1));
        std::nth_element(differences.begin(), differences.begin() + n, differences.end());
        return differences[static_cast<size_t>(n)];
    };
    error.median = at(0.5);
    error.percentile99 = at(0.99);
    error.largest = *std::max_element(differences.begin(), differences.end());
    return error;
}

int Run(int argc, char** argv) {
    if (argc != 2 && argc != 5) {
        std::cerr << "usage: " << argv[0] << " <output folder> [<file.stack> <database.sdb> <settings.xml>]\n";
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);

    const sim::Scene scene = sim::Scene::sphereOnPlane(kPlaneDistance, kSphereRadius);
    corvane_sim::OfflineMeasurement measurement;
    if (argc == 2) {
        const sim::SimSensor sensor = sim::SimSensor::standard();
        corvane_sim::OfflineMeasurementOptions options;
        options.photometry = sim::Photometry::realistic();
        options.databasePath = (folder / "SimulatedSensor.sdb").string();
        std::cout << "Rendering a sphere of radius " << kSphereRadius << " mm on a plane at " << kPlaneDistance
                  << " mm: " << sensor.camera().width() << " x " << sensor.camera().height() << " pixels, "
                  << options.phaseSteps << "-step phase shift\n";
        measurement = corvane_sim::MakeOfflineMeasurement(sensor, scene, options);
        corvane_sim::SaveOfflineMeasurement(measurement, (folder / "measurement.stack").string(),
                                            (folder / "settings.xml").string());
    } else {
        measurement = corvane_sim::LoadOfflineMeasurement(argv[2], argv[3], argv[4]);
    }

    const std::shared_ptr<iqs::IPointCloudProcessor> processor = std::make_shared<iqs::PointCloudProcessor>();
    const std::shared_ptr<iqs::IPointCloud> cloud = processor->Process(measurement.stack, measurement.settings);

    cloud->Save((folder / "cloud.asc").string(), iqs::PointCloudFormat::ASCValidOnly);
    cloud->Save((folder / "cloud.tif").string(), iqs::PointCloudFormat::TIF);
    cv::imwrite((folder / "depth.png").string(), DepthPicture(*cloud));

    const long long points = static_cast<long long>(cloud->GetWidth()) * cloud->GetHeight();
    std::cout << "Point cloud: " << cloud->GetWidth() << " x " << cloud->GetHeight() << ", "
              << cloud->GetNumberOfValidPoints() << " valid points of " << points << "\n";
    if (argc == 2) {
        const SceneError error = CompareWithScene(*cloud, scene);
        std::cout << "Distance to the scene over " << error.compared << " points: median " << error.median
                  << " mm, 99 % within " << error.percentile99 << " mm, RMS " << error.rms << " mm, largest "
                  << error.largest << " mm\n";
    }
    std::cout << "Written: " << (folder / "cloud.asc").string() << ", " << (folder / "cloud.tif").string() << ", "
              << (folder / "depth.png").string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const iqs::IException& e) {
        std::cerr << "error: " << e.description() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    return 1;
}
