// Reconstructs one structured-light measurement into a point cloud and writes it with a picture of its depth.
//
//   ReconstructionDemo <output folder>
//       renders a sphere on a plane with the simulated sensor, saves the measurement (stack, sensor database,
//       settings) into the folder, reconstructs it and compares the cloud with the scene;
//   ReconstructionDemo <output folder> <file.stack> <database.sdb> <settings.xml>
//       reconstructs a saved measurement.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "corvane/IException.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISensorDB.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

namespace {

namespace fs = std::filesystem;

constexpr double kPlaneDistance = 480.0;  // mm
constexpr double kSphereRadius = 60.0;    // mm

// A point the cloud files hold (the writers' own test): everything else has no measurement.
bool Measured(const iqs::Point3d& p) { return p.z >= 0.0f; }

long long MeasuredPoints(const iqs::IPointCloud& cloud) {
    const long long count = static_cast<long long>(cloud.GetWidth()) * cloud.GetHeight();
    long long measured = 0;
    for (long long i = 0; i < count; ++i) measured += Measured(cloud.GetPoint(i)) ? 1 : 0;
    return measured;
}

// Depth as a colour picture with a scale in millimetres beside it: near is red, far is blue (OpenCV's turbo colour
// map), and pixels without a measurement are grey, a colour the map never gives.
cv::Mat DepthPicture(const iqs::IPointCloud& cloud) {
    const int width = static_cast<int>(cloud.GetWidth()), height = static_cast<int>(cloud.GetHeight());
    float nearest = std::numeric_limits<float>::max(), farthest = 0.0f;
    for (long long i = 0; i < static_cast<long long>(width) * height; ++i) {
        const iqs::Point3d p = cloud.GetPoint(i);
        if (Measured(p) && std::isfinite(p.z)) nearest = std::min(nearest, p.z), farthest = std::max(farthest, p.z);
    }
    if (farthest < nearest) nearest = farthest = 0.0f;  // nothing measured
    const float span = std::max(farthest - nearest, 1e-3f);
    const auto level = [&](float z) { return cv::saturate_cast<uchar>(255.0f * (farthest - z) / span); };
    cv::Mat levels(height, width, CV_8U, cv::Scalar(0));
    cv::Mat measured(height, width, CV_8U, cv::Scalar(0));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const iqs::Point3d p = cloud.GetPoint(static_cast<long long>(r) * width + c);
            if (!Measured(p) || !std::isfinite(p.z)) continue;
            levels.at<uchar>(r, c) = level(p.z);
            measured.at<uchar>(r, c) = 255;
        }
    const cv::Scalar noMeasurement(128, 128, 128);
    cv::Mat depth;
    cv::applyColorMap(levels, depth, cv::COLORMAP_TURBO);
    depth.setTo(noMeasurement, measured == 0);

    // The scale: a colour bar from the nearest (top) to the farthest depth, ticks in millimetres, and the colour of
    // "no measurement" below it.
    const double text = std::max(0.4, height / 1200.0);
    const int thickness = std::max(1, static_cast<int>(std::lround(text * 2)));
    const int margin = static_cast<int>(std::lround(20 * text));
    const int barWidth = static_cast<int>(std::lround(40 * text));
    const int legendWidth = barWidth + static_cast<int>(std::lround(330 * text));
    const int barTop = margin * 4, barBottom = height - margin * 6;
    cv::Mat picture(height, width + legendWidth, CV_8UC3, cv::Scalar(255, 255, 255));
    depth.copyTo(picture(cv::Rect(0, 0, width, height)));
    const int x0 = width + margin;
    if (barBottom > barTop) {
        cv::Mat bar(barBottom - barTop, 1, CV_8U);
        for (int r = 0; r < bar.rows; ++r) bar.at<uchar>(r) = cv::saturate_cast<uchar>(255.0 - 255.0 * r / std::max(1, bar.rows - 1));
        cv::Mat colours;
        cv::applyColorMap(bar, colours, cv::COLORMAP_TURBO);
        cv::resize(colours, colours, cv::Size(barWidth, bar.rows), 0, 0, cv::INTER_NEAREST);
        colours.copyTo(picture(cv::Rect(x0, barTop, barWidth, bar.rows)));
        cv::putText(picture, "depth (mm)", {x0, barTop - 2 * margin}, cv::FONT_HERSHEY_SIMPLEX, text, {0, 0, 0},
                    thickness);
        constexpr int kTicks = 6;
        for (int t = 0; t < kTicks; ++t) {
            const int y = barTop + (barBottom - barTop - 1) * t / (kTicks - 1);
            const double mm = nearest + (farthest - nearest) * t / (kTicks - 1);
            char label[32];
            *std::to_chars(label, label + sizeof label - 1, mm, std::chars_format::fixed, 1).ptr = '\0';
            cv::line(picture, {x0 + barWidth, y}, {x0 + barWidth + margin / 2, y}, {0, 0, 0}, thickness);
            cv::putText(picture, label, {x0 + barWidth + margin, y + static_cast<int>(8 * text)},
                        cv::FONT_HERSHEY_SIMPLEX, text, {0, 0, 0}, thickness);
        }
    }
    const int swatch = std::max(barBottom, barTop) + margin * 2;
    if (swatch + barWidth <= height) {
        cv::rectangle(picture, cv::Rect(x0, swatch, barWidth, std::min(barWidth, height - swatch)), noMeasurement,
                      cv::FILLED);
        cv::putText(picture, "no measurement", {x0 + barWidth + margin / 2, swatch + barWidth - margin / 2},
                    cv::FONT_HERSHEY_SIMPLEX, text * 0.8, {0, 0, 0}, thickness);
    }
    return picture;
}

struct SceneError {
    double rms = 0.0;
    double median = 0.0;      // of the distances
    double percentile99 = 0.0;
    double largest = 0.0;
    long long compared = 0;
};

// The 3-D distance of each measured point to the nearest surface of the scene: the plane z = kPlaneDistance and
// the sphere resting on it.
SceneError CompareWithScene(const iqs::IPointCloud& cloud) {
    SceneError error;
    std::vector<double> distances;
    const cv::Vec3d centre(0.0, 0.0, kPlaneDistance - kSphereRadius);
    const long long count = static_cast<long long>(cloud.GetWidth()) * cloud.GetHeight();
    for (long long i = 0; i < count; ++i) {
        const iqs::Point3d p = cloud.GetPoint(i);
        if (!Measured(p) || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
        const cv::Vec3d point(p.x, p.y, p.z);
        const double toPlane = std::abs(point[2] - kPlaneDistance);
        const double toSphere = std::abs(cv::norm(point - centre) - kSphereRadius);
        distances.push_back(std::min(toPlane, toSphere));
    }
    error.compared = static_cast<long long>(distances.size());
    if (distances.empty()) return error;
    double sum = 0.0;
    for (const double d : distances) sum += d * d;
    error.rms = std::sqrt(sum / static_cast<double>(distances.size()));
    auto at = [&distances](double share) {
        const auto n = static_cast<std::ptrdiff_t>(share * static_cast<double>(distances.size() - 1));
        std::nth_element(distances.begin(), distances.begin() + n, distances.end());
        return distances[static_cast<size_t>(n)];
    };
    error.median = at(0.5);
    error.percentile99 = at(0.99);
    error.largest = *std::max_element(distances.begin(), distances.end());
    return error;
}

// What the sensor database's load results mean.
std::string DatabaseResultText(int result) {
    switch (result) {
        case -105: return "the file cannot be opened (missing, not a file, or not readable)";
        case -106: return "its contents are refused (too short, damaged, or not a sensor database)";
        default: return "result " + std::to_string(result);
    }
}

// Runs one step of reading or reconstructing; a failure is reported with what was being done, because the
// library's own texts ("Stack not found", "Invalid file structure (...)") need not name the file.
template <typename Step>
void During(const std::string& what, Step step) {
    try {
        step();
    } catch (const iqs::IException& e) {
        throw std::runtime_error(what + ": " + e.description());
    } catch (const std::exception& e) {
        throw std::runtime_error(what + ": " + e.what());
    }
}

// Makes the output folder when it is missing and checks that files can be created in it (by creating and removing
// one), before any work whose results would have nowhere to go.
void RequireWritableFolder(const fs::path& folder) {
    const auto fail = [&folder](const std::string& cause) {
        throw std::runtime_error("cannot write into the output folder " + folder.string() + ": " + cause);
    };
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail(error.message());
    if (!fs::is_directory(folder, error)) fail("not a folder");
    std::string probe = (folder / ".ReconstructionDemo-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) fail(std::generic_category().message(errno));
    ::close(fd);
    ::unlink(probe.c_str());
}

// A saved measurement: the stack, then the sensor database, then the settings document over it.
corvane_sim::OfflineMeasurement LoadMeasurement(const std::string& stackPath, const std::string& databasePath,
                                                const std::string& settingsPath) {
    corvane_sim::OfflineMeasurement measurement;
    std::cout << "Reading the image stack " << stackPath << "\n";
    auto stack = std::make_shared<iqs::ImageStackImpl>();
    During("cannot read the image stack " + stackPath, [&] { stack->Load(stackPath); });
    std::cout << "  " << stack->Size() << " images of " << stack->Width() << " x " << stack->Height() << " pixels, "
              << stack->BPP() << " bits\n";
    measurement.stack = stack;
    std::cout << "Reading the sensor database " << databasePath << "\n";
    auto settings = std::make_shared<iqs::SensorSettingsImpl>();
    int result = 0;
    During("cannot read the sensor database " + databasePath,
           [&] { result = settings->SensorDatabase()->Load(databasePath, true); });
    if (result != 0)
        throw std::runtime_error("cannot read the sensor database " + databasePath + ": " + DatabaseResultText(result));
    std::cout << "Reading the settings " << settingsPath << "\n";
    During("cannot read the settings " + settingsPath, [&] { settings->Load(settingsPath); });
    measurement.settings = settings;
    measurement.databasePath = databasePath;
    return measurement;
}

int Run(int argc, char** argv) {
    if (argc != 2 && argc != 5) {
        std::cerr << "usage: " << argv[0] << " <output folder> [<file.stack> <database.sdb> <settings.xml>]\n";
        return 2;
    }
    const fs::path folder = argv[1];
    RequireWritableFolder(folder);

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
        measurement = LoadMeasurement(argv[2], argv[3], argv[4]);
    }

    const std::shared_ptr<iqs::IPointCloudProcessor> processor = std::make_shared<iqs::PointCloudProcessor>();
    std::shared_ptr<iqs::IPointCloud> cloud;
    During("cannot reconstruct the measurement",
           [&] { cloud = processor->Process(measurement.stack, measurement.settings); });

    const std::string asc = (folder / "cloud.asc").string();
    const std::string tif = (folder / "cloud.tif").string();
    const std::string png = (folder / "depth.png").string();
    During("cannot write " + asc, [&] { cloud->Save(asc, iqs::PointCloudFormat::ASCValidOnly); });
    During("cannot write " + tif, [&] { cloud->Save(tif, iqs::PointCloudFormat::TIF); });
    During("cannot write " + png, [&] {
        if (!cv::imwrite(png, DepthPicture(*cloud))) throw std::runtime_error("OpenCV could not write it");
    });

    // Counted in the cloud as written, after the filters.
    const long long points = static_cast<long long>(cloud->GetWidth()) * cloud->GetHeight();
    std::cout << "Point cloud: " << cloud->GetWidth() << " x " << cloud->GetHeight() << ", " << MeasuredPoints(*cloud)
              << " measured points of " << points << "\n";
    if (argc == 2) {
        const SceneError error = CompareWithScene(*cloud);
        std::cout << "3-D distance to the scene's surface over " << error.compared << " points: median "
                  << error.median << " mm, 99 % within " << error.percentile99 << " mm, RMS " << error.rms
                  << " mm, largest " << error.largest << " mm\n"
                  << "A good result: median below 0.01 mm and 99 % within 0.05 mm; the RMS and the largest distances\n"
                  << "come from a few points at the sphere's silhouette, where a pixel sees both sphere and plane.\n";
    }
    std::cout << "Written: " << (folder / "cloud.asc").string() << ", " << (folder / "cloud.tif").string() << ", "
              << (folder / "depth.png").string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::cout.imbue(std::locale::classic());  // numbers in the "C" form, whatever the global locale
    try {
        return Run(argc, argv);
    } catch (const iqs::IException& e) {
        std::cerr << "error: " << e.description() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    return 1;
}
