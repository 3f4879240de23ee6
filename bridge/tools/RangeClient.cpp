// The libaravis client of PellwickGrab and of the end-to-end test.
#include "RangeClient.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

#include <arv.h>
#include <opencv2/imgproc.hpp>

namespace pellwick_client {

namespace {

constexpr std::uint32_t kCoord3DAbc32f = 0x026000C0;
constexpr std::uint32_t kMono16 = 0x01100007;

void check(const char* what, GError* error) {
    if (error == nullptr) return;
    std::string text = std::string(what) + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(text);
}

bool measured(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && p[2] > 0.0f;
}

// The range (and intensity) of one complete buffer; false when it holds no Coord3D_ABC32f image.
bool readBuffer(ArvBuffer* buffer, Cloud& cloud) {
    const auto copyRange = [&cloud](const void* data, std::size_t size, int width, int height) {
        const std::size_t points = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        if (data == nullptr || width <= 0 || height <= 0 || size < points * 12) return false;
        cloud.width = width;
        cloud.height = height;
        cloud.rangeFormat = kCoord3DAbc32f;
        const auto* values = static_cast<const float*>(data);
        cloud.xyz.assign(values, values + points * 3);
        return true;
    };
    if (arv_buffer_get_payload_type(buffer) == ARV_BUFFER_PAYLOAD_TYPE_MULTIPART) {
        bool range = false;
        cloud.parts = static_cast<int>(arv_buffer_get_n_parts(buffer));
        for (guint i = 0; i < static_cast<guint>(cloud.parts); ++i) {
            const auto type = arv_buffer_get_part_data_type(buffer, i);
            if (type < ARV_BUFFER_PART_DATA_TYPE_2D_IMAGE || type > ARV_BUFFER_PART_DATA_TYPE_3D_PLANE_QUADPLANAR)
                continue;
            std::size_t size = 0;
            const void* data = arv_buffer_get_part_data(buffer, i, &size);
            gint x = 0, y = 0, width = 0, height = 0;
            arv_buffer_get_part_region(buffer, i, &x, &y, &width, &height);
            const std::uint32_t format = arv_buffer_get_part_pixel_format(buffer, i);
            if (format == kCoord3DAbc32f) {
                range = copyRange(data, size, width, height) || range;
            } else if (format == kMono16 && data != nullptr && width > 0 && height > 0 &&
                       size >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2) {
                cloud.intensityWidth = width;
                cloud.intensityHeight = height;
                const auto* values = static_cast<const std::uint16_t*>(data);
                cloud.intensity.assign(values, values + static_cast<std::size_t>(width) * height);
            }
        }
        return range;
    }
    cloud.parts = 1;
    if (arv_buffer_get_image_pixel_format(buffer) != kCoord3DAbc32f) return false;
    std::size_t size = 0;
    const void* data = arv_buffer_get_data(buffer, &size);
    return copyRange(data, size, arv_buffer_get_image_width(buffer), arv_buffer_get_image_height(buffer));
}

using StreamCounts = std::map<std::string, std::uint64_t>;

StreamCounts streamCounts(ArvStream* stream) {
    StreamCounts counts;
    for (guint i = 0; i < arv_stream_get_n_infos(stream); ++i)
        if (arv_stream_get_info_type(stream, i) == G_TYPE_UINT64)
            counts[arv_stream_get_info_name(stream, i)] = arv_stream_get_info_uint64(stream, i);
    return counts;
}

const char* statusName(ArvBufferStatus status) {
    switch (status) {
        case ARV_BUFFER_STATUS_SUCCESS: return "success";
        case ARV_BUFFER_STATUS_CLEARED: return "cleared";
        case ARV_BUFFER_STATUS_TIMEOUT: return "timeout";
        case ARV_BUFFER_STATUS_MISSING_PACKETS: return "missing-packets";
        case ARV_BUFFER_STATUS_WRONG_PACKET_ID: return "wrong-packet-id";
        case ARV_BUFFER_STATUS_SIZE_MISMATCH: return "size-mismatch";
        case ARV_BUFFER_STATUS_FILLING: return "filling";
        case ARV_BUFFER_STATUS_ABORTED: return "aborted";
        default: return "unknown";
    }
}

// Which step lost a trigger's cloud, told by what the stream counted since the trigger and the buffers it gave.
std::string whereLost(const StreamCounts& before, const StreamCounts& after, const std::string& popped) {
    const auto grew = [&](const char* name) {
        const auto a = after.find(name);
        const auto b = before.find(name);
        return a == after.end() ? 0 : a->second - (b == before.end() ? 0 : b->second);
    };
    std::string cause;
    if (grew("n_received_packets") == 0)
        cause = "no packet came after the trigger: the device lost the trigger or its cloud before the stream";
    else if (grew("n_underruns") > 0)
        cause = "the client had no free buffer for the block";
    else if (grew("n_resend_requests") > grew("n_resent_packets"))
        cause = "the block lost packets that the device did not send again when asked (dropped from its history)";
    else if (grew("n_ignored_packets") > 0 && grew("n_timeouts") > 0)
        cause = "the client timed the block out while its packets were still coming (" +
                std::to_string(grew("n_ignored_packets")) + " came after and were ignored)";
    else if (grew("n_missing_packets") > 0 || grew("n_timeouts") > 0)
        cause = "the block lost packets and the client gave up on it";
    else
        cause = "packets came, but no buffer holding the range part";
    std::string text = cause + "; buffers without a cloud:" + (popped.empty() ? " none" : popped) +
                       "; stream counts since the trigger:";
    for (const auto& [name, value] : after)
        if (const auto change = grew(name.c_str()); change != 0) text += " " + name + " +" + std::to_string(change);
    return text;
}

}  // namespace

long long Cloud::Measured() const {
    long long count = 0;
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) count += measured(&xyz[i]) ? 1 : 0;
    return count;
}

SceneDistance CompareWithScene(const Cloud& cloud, const Scene& scene) {
    SceneDistance result;
    std::vector<double> distances;
    const cv::Vec3d centre(0.0, 0.0, scene.planeZ - scene.sphereRadius);
    // Away from the sphere's shadow and silhouette: the plane alone.
    const double clear = scene.sphereRadius * 1.5;
    for (std::size_t i = 0; i + 2 < cloud.xyz.size(); i += 3) {
        const float* p = &cloud.xyz[i];
        if (!measured(p)) continue;
        const cv::Vec3d point(p[0], p[1], p[2]);
        const double toPlane = std::abs(point[2] - scene.planeZ);
        const double toSphere = std::abs(cv::norm(point - centre) - scene.sphereRadius);
        distances.push_back(std::min(toPlane, toSphere));
        if (std::hypot(point[0], point[1]) > clear) {
            ++result.planePoints;
            result.planeLargest = std::max(result.planeLargest, toPlane);
        }
    }
    result.measured = static_cast<long long>(distances.size());
    if (distances.empty()) return result;
    const auto at = [&distances](double share) {
        const auto n = static_cast<std::ptrdiff_t>(share * static_cast<double>(distances.size() - 1));
        std::nth_element(distances.begin(), distances.begin() + n, distances.end());
        return distances[static_cast<std::size_t>(n)];
    };
    result.median = at(0.5);
    result.percentile99 = at(0.99);
    result.largest = *std::max_element(distances.begin(), distances.end());
    return result;
}

cv::Mat DepthPicture(const Cloud& cloud) {
    const int width = std::max(cloud.width, 1), height = std::max(cloud.height, 1);
    float nearest = 1e30f, farthest = -1e30f;
    for (std::size_t i = 0; i + 2 < cloud.xyz.size(); i += 3)
        if (measured(&cloud.xyz[i])) {
            nearest = std::min(nearest, cloud.xyz[i + 2]);
            farthest = std::max(farthest, cloud.xyz[i + 2]);
        }
    if (farthest < nearest) nearest = farthest = 0.0f;
    const float span = std::max(farthest - nearest, 1e-3f);
    cv::Mat levels(height, width, CV_8U, cv::Scalar(0));
    cv::Mat valid(height, width, CV_8U, cv::Scalar(0));
    for (int r = 0; r < cloud.height; ++r)
        for (int c = 0; c < cloud.width; ++c) {
            const float* p = &cloud.xyz[(static_cast<std::size_t>(r) * cloud.width + c) * 3];
            if (!measured(p)) continue;
            levels.at<uchar>(r, c) = cv::saturate_cast<uchar>(255.0f * (farthest - p[2]) / span);
            valid.at<uchar>(r, c) = 255;
        }
    const cv::Scalar noMeasurement(128, 128, 128);
    cv::Mat depth;
    cv::applyColorMap(levels, depth, cv::COLORMAP_TURBO);
    depth.setTo(noMeasurement, valid == 0);

    // Scale: nearest depth at the top of the bar, then the colour of "no measurement".
    // Legend sizes grow with the picture so that the scale stays readable.
    const double k = std::max(1.0, height / 600.0);
    const double text = 0.45 * k;
    const int thick = std::max(1, static_cast<int>(std::lround(k)));
    const int margin = static_cast<int>(10 * k), barWidth = static_cast<int>(24 * k),
              legend = static_cast<int>(190 * k);
    cv::Mat picture(std::max(height, 220), width + legend, CV_8UC3, cv::Scalar(255, 255, 255));
    depth.copyTo(picture(cv::Rect(0, 0, width, height)));
    const int x0 = width + margin, top = 3 * margin, bottom = std::max(top + 40, picture.rows - 6 * margin);
    cv::Mat bar(bottom - top, 1, CV_8U);
    for (int r = 0; r < bar.rows; ++r) bar.at<uchar>(r) = cv::saturate_cast<uchar>(255.0 - 255.0 * r / (bar.rows - 1));
    cv::Mat colours;
    cv::applyColorMap(bar, colours, cv::COLORMAP_TURBO);
    cv::resize(colours, colours, cv::Size(barWidth, bar.rows), 0, 0, cv::INTER_NEAREST);
    colours.copyTo(picture(cv::Rect(x0, top, barWidth, bar.rows)));
    cv::putText(picture, "depth (mm)", {x0, top - margin}, cv::FONT_HERSHEY_SIMPLEX, text, {0, 0, 0}, thick);
    for (int t = 0; t < 5; ++t) {
        const int y = top + (bar.rows - 1) * t / 4;
        char label[32];
        const double mm = nearest + (farthest - nearest) * t / 4.0;
        *std::to_chars(label, label + sizeof label - 1, mm, std::chars_format::fixed, 2).ptr = '\0';
        cv::line(picture, {x0 + barWidth, y}, {x0 + barWidth + margin / 2, y}, {0, 0, 0}, thick);
        cv::putText(picture, label, {x0 + barWidth + margin, y + margin / 2}, cv::FONT_HERSHEY_SIMPLEX, text, {0, 0, 0},
                    thick);
    }
    const int swatch = bottom + 2 * margin;
    cv::rectangle(picture, cv::Rect(x0, swatch, barWidth, barWidth), noMeasurement, cv::FILLED);
    cv::putText(picture, "no measurement", {x0 + barWidth + margin / 2, swatch + barWidth - margin / 2},
                cv::FONT_HERSHEY_SIMPLEX, text * 0.8, {0, 0, 0}, thick);
    return picture;
}

bool WriteAsc(const std::string& path, const Cloud& cloud) {
    std::ofstream out(path);
    // Numbers in the "C" form with four decimals, whatever the process locale.
    char line[1024];  // three floats in fixed form, each at most 39 integer digits
    for (std::size_t i = 0; i + 2 < cloud.xyz.size() && out; i += 3) {
        if (!measured(&cloud.xyz[i])) continue;
        char* end = line;
        for (std::size_t k = 0; k < 3; ++k) {
            if (k > 0) *end++ = ' ';
            end = std::to_chars(end, line + sizeof line - 1, cloud.xyz[i + k], std::chars_format::fixed, 4).ptr;
        }
        *end++ = '\n';
        out.write(line, end - line);
    }
    out.close();
    return static_cast<bool>(out);
}

std::vector<FoundDevice> Discover() {
    arv_update_device_list();
    std::vector<FoundDevice> found;
    for (unsigned i = 0; i < arv_get_n_devices(); ++i) {
        const char* id = arv_get_device_id(i);
        const char* address = arv_get_device_address(i);
        const char* model = arv_get_device_model(i);
        found.push_back({id ? id : "", address ? address : "", model ? model : ""});
    }
    return found;
}

RangeClient::RangeClient(const std::string& address) {
    GError* error = nullptr;
    camera_ = arv_camera_new(address.c_str(), &error);
    check("open", error);
    if (camera_ == nullptr) throw std::runtime_error("open: no device at " + address);
}

RangeClient::~RangeClient() {
    if (started_) arv_camera_stop_acquisition(camera_, nullptr);
    if (stream_ != nullptr) g_object_unref(stream_);
    g_object_unref(camera_);
}

std::string RangeClient::Vendor() { return Text("DeviceVendorName"); }
std::string RangeClient::Model() { return Text("DeviceModelName"); }
std::string RangeClient::Serial() { return Text("DeviceSerialNumber"); }

std::string RangeClient::Xml() {
    std::size_t size = 0;
    const char* xml = arv_device_get_genicam_xml(arv_camera_get_device(camera_), &size);
    return xml != nullptr ? std::string(xml, size) : std::string();
}

std::string RangeClient::Text(const char* feature) {
    GError* error = nullptr;
    const char* value = arv_camera_get_string(camera_, feature, &error);
    check(feature, error);
    return value != nullptr ? value : "";
}

std::int64_t RangeClient::Integer(const char* feature) {
    GError* error = nullptr;
    const gint64 value = arv_camera_get_integer(camera_, feature, &error);
    check(feature, error);
    return value;
}

void RangeClient::SelectRange(bool withIntensity) {
    GError* error = nullptr;
    arv_camera_gv_set_multipart(camera_, TRUE, &error);
    check("multi-part", error);
    arv_camera_set_string(camera_, "ComponentSelector", "Range", &error);
    check("ComponentSelector=Range", error);
    arv_camera_set_boolean(camera_, "ComponentEnable", TRUE, &error);
    check("ComponentEnable", error);
    arv_camera_set_string(camera_, "PixelFormat", "Coord3D_ABC32f", &error);
    check("PixelFormat=Coord3D_ABC32f", error);
    arv_camera_set_string(camera_, "ComponentSelector", "Intensity", &error);
    check("ComponentSelector=Intensity", error);
    arv_camera_set_boolean(camera_, "ComponentEnable", withIntensity ? TRUE : FALSE, &error);
    check("ComponentEnable", error);
}

void RangeClient::SetExposure(double microseconds) {
    GError* error = nullptr;
    arv_camera_set_float(camera_, "ExposureTime", microseconds, &error);
    check("ExposureTime", error);
}

double RangeClient::Exposure() {
    GError* error = nullptr;
    const double value = arv_camera_get_float(camera_, "ExposureTime", &error);
    check("ExposureTime", error);
    return value;
}

void RangeClient::Start(int buffers) {
    GError* error = nullptr;
    arv_camera_set_string(camera_, "TriggerSelector", "FrameStart", &error);
    check("TriggerSelector", error);
    arv_camera_set_string(camera_, "TriggerMode", "On", &error);
    check("TriggerMode", error);
    arv_camera_set_string(camera_, "TriggerSource", "Software", &error);
    check("TriggerSource", error);
    arv_camera_set_acquisition_mode(camera_, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
    check("AcquisitionMode", error);
    if (stream_ == nullptr) {
        stream_ = arv_camera_create_stream(camera_, nullptr, nullptr, &error);
        check("stream", error);
        // A block is kept open up to 2 s after its last packet (Aravis's default is 100 ms): on a loaded host the
        // rest of a large block may come that much later, and is then taken instead of ignored.
        if (ARV_IS_GV_STREAM(stream_)) g_object_set(stream_, "frame-retention", guint{2000000}, nullptr);
        const guint payload = arv_camera_get_payload(camera_, &error);
        check("PayloadSize", error);
        for (int i = 0; i < buffers; ++i) arv_stream_push_buffer(stream_, arv_buffer_new(payload, nullptr));
    }
    arv_camera_start_acquisition(camera_, &error);
    check("AcquisitionStart", error);
    started_ = true;
}

Cloud RangeClient::Trigger(int timeoutMs) {
    if (stream_ == nullptr) throw std::runtime_error("trigger: no acquisition started");
    const StreamCounts before = streamCounts(stream_);
    GError* error = nullptr;
    arv_camera_execute_command(camera_, "TriggerSoftware", &error);
    check("TriggerSoftware", error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string popped;  // the buffers that came without a cloud
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ArvBuffer* buffer = arv_stream_timeout_pop_buffer(stream_, static_cast<guint64>(left.count()));
        if (buffer == nullptr) break;
        Cloud cloud;
        const ArvBufferStatus status = arv_buffer_get_status(buffer);
        const bool complete = status == ARV_BUFFER_STATUS_SUCCESS && readBuffer(buffer, cloud);
        if (!complete) {
            popped += ' ';
            popped += status == ARV_BUFFER_STATUS_SUCCESS ? "without range" : statusName(status);
        }
        arv_stream_push_buffer(stream_, buffer);
        if (complete) return cloud;
    }
    throw std::runtime_error("trigger: no complete point cloud within " + std::to_string(timeoutMs) + " ms: " +
                             whereLost(before, streamCounts(stream_), popped));
}

void RangeClient::Stop() {
    if (!started_) return;
    GError* error = nullptr;
    started_ = false;
    arv_camera_stop_acquisition(camera_, &error);
    check("AcquisitionStop", error);
}

std::uint64_t RangeClient::Failures() {
    return stream_ != nullptr ? arv_stream_get_info_uint64_by_name(stream_, "n_failures") : 0;
}

}  // namespace pellwick_client
