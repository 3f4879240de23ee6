// A simulated Lumetra sensor inside this process: camera, board, settings documents and sensor database.
#include "SimulatedSensor.h"

#include <charconv>
#include <variant>

#include "sim/OfflineMeasurement.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimSensor.h"

namespace pellwick {

namespace {

constexpr int kGcOffset = 52;  // the Gray-code offset ("gc_offset") a sensor's settings carry by default
constexpr int kLedPower = 200;  // the LED power of the user document, at which the camera sees the scene as rendered
constexpr int kLiveSequence = 28;  // the sequence of the live picture's single frames
constexpr int kExposureUs = 5000;  // the exposure time of the user document

/// "%.17g" of \p value in the "C" form, whatever the process locale.
std::string number(double value) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
    return std::string(text, written.ptr);
}

std::string element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

}  // namespace

SimulatedSensor::SimulatedSensor(Options options) : options_(std::move(options)) {
    const sim::SimSensor sensor = sim::SimSensor::standard().resampled(options_.width, options_.height);
    sim::SimCameraConfig config;
    config.sdk = sim::SimSdk::Spinnaker;
    config.model = "Oryx ORX-10G-51S5M";
    config.serial = options_.cameraSerial;
    config.interface = sim::SimInterface::GigE;
    config.sensorWidth = options_.width;
    config.sensorHeight = options_.height;
    sim::SimSceneSource source;
    source.sensor = sensor;
    // The projector's patterns carry the Gray-code offset that the sensor's settings give the processor.
    source.gcOffset = kGcOffset;
    config.source = source;
    camera_ = sim::SimCameraRegistry::instance().add(config);

    corvane_sim::SimProjectorBoard::Options boardOptions;
    boardOptions.address = options_.address;
    boardOptions.tcpPort = options_.boardPort;
    boardOptions.udpAddress = options_.address;
    boardOptions.nominalLedPower = kLedPower;
    board_ = std::make_unique<corvane_sim::SimProjectorBoard>(boardOptions);

    // The sensor keeps half widths as its measuring ranges, like the database's own document.
    const auto& volume = sensor.volume();
    // Every stack mode and the live picture read out the whole (small) sensor.
    const std::string size =
        element("width", std::to_string(options_.width)) + element("height", std::to_string(options_.height));
    std::string modes;
    for (int mode = 1; mode <= 6; ++mode) modes += element("mode" + std::to_string(mode), size);
    factory_ = "<?xml version=\"1.0\"?>\n<device><factory><camera>" +
               element("serialnumber", std::to_string(options_.cameraSerial)) + element("mode1", size) +
               element("mode2", size) + "</camera>" + element("stackacquisitionmode", modes) + "</factory><general>" +
               element("ordernumber", "SIM" + std::to_string(sensor.identity().sensorModel)) +
               element("productversion", "1.0") + element("producer", "Lumetra") +
               element("description", "Simulated Lumetra 3D sensor") +
               element("serialnumber", std::to_string(sensor.identity().serialNumber)) +
               element("mac", "02:00:00:00:00:01") + "<hardwareversion>" + element("general", "3.5.3") +
               "</hardwareversion>" + element("workingrange_z_start", number(volume.zStart)) +
               element("measuringrange_x", number(volume.halfWidthX)) +
               element("measuringrange_y", number(volume.halfWidthY)) +
               element("measuringrange_z", number(volume.depth)) +
               element("pixel_x_max", std::to_string(options_.width)) +
               element("pixel_y_max", std::to_string(options_.height)) + "</general></device>";
    // The region of interest is the whole camera image, as the sensor's own settings give it.
    const auto bounded = [](const std::string& name, int current, int max) {
        return element(name, element("current", std::to_string(current)) + element("default", std::to_string(current)) +
                                 element("min", "0") + element("max", std::to_string(max)));
    };
    const std::string roi = element(
        "roi", element("roi1", bounded("offsetx", 0, options_.width) + bounded("offsety", 0, options_.height) +
                                   bounded("width", options_.width, options_.width) +
                                   bounded("height", options_.height, options_.height)));
    user_ = "<?xml version=\"1.0\"?>\n<device><settings><ledpower>" + element("current", std::to_string(kLedPower)) +
            "</ledpower><gain>" + element("current", "0") + "</gain><exposuretime>" +
            element("current", std::to_string(kExposureUs)) +
            "</exposuretime>" + roi + "</settings></device>";
    board_->SetFactorySettings(factory_);
    board_->SetUserSettings(user_);
    const auto database = corvane_sim::DatabaseContent(sensor, true, options_.cameraSerial);
    board_->SetSensorDatabase(corvane_sim::SensorDatabaseWriter::Write(database).bytes);
    // The board streams single frames to the camera while a camera-image acquisition runs; each software trigger
    // fires a stack's frames, lit at the board's LED power whatever its LED switch says.
    board_->AttachCamera(camera_);
    board_->SetTriggerHook([camera = std::weak_ptr<sim::SimCameraModel>(camera_), board = board_.get(),
                            frames = options_.framesPerTrigger] {
        if (const auto model = camera.lock()) {
            model->setLedBrightness(static_cast<double>(board->LedPower()) / kLedPower);
            model->trigger(sim::SimTrigger(frames));
        }
    });
}

void SimulatedSensor::prepareFirstAcquisition() {
    // The board's trigger sets this brightness before each stack; the live picture keeps it.
    camera_->setLedBrightness(static_cast<double>(board_->LedPower()) / kLedPower);
    // The camera as an acquisition sets it up from this sensor's documents: the whole sensor unbinned, the user
    // document's exposure and gain, 12-bit packed pixels at full depth, no gamma, no black level.
    sim::SimCameraSettings settings = camera_->settings();
    settings.binningX = 1;
    settings.binningY = 1;
    settings.region = cv::Rect(0, 0, options_.width, options_.height);
    settings.pixelFormat = sim::SimPixelFormat::Mono12Packed;
    settings.adcBits = 12;
    settings.gamma = 1.0;
    settings.blackLevelDn = 0.0;
    settings.exposureMs = kExposureUs / 1000.0;
    settings.gainDb = 0.0;
    // One frame renders its whole sequence. A trigger's frames show its own sequence when it has 16 or 28 images,
    // else the 28 images the live picture shows too.
    for (const int images : {options_.framesPerTrigger, kLiveSequence})
        if (images == 16 || images == 28) camera_->frameBytes(settings, images, 0);
}

SimulatedSensor::~SimulatedSensor() {
    board_.reset();
    camera_.reset();
}

}  // namespace pellwick
