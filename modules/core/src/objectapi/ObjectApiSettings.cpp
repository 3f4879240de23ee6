// Object API exports of the settings and sensor-database families.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/ExceptionImpl.h"
#include "corvane/ISensorDB.h"
#include "corvane/ISettings.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiCall.h"
#include "settings/SensorDB.h"

static_assert(sizeof(MeasuringRange) == 48);
static_assert(offsetof(MeasuringRange, maxX) == 8);
static_assert(offsetof(MeasuringRange, maxZ) == 40);

namespace {

using iqs::ISensorDB;
using iqs::ISettings;
using iqs::objectapi::handles;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::requireArgs;

/// Results of ISensorDB::Load.
constexpr int kDatabaseLoaded = 0;
constexpr int kDatabaseNotOpened = -105;

/// \brief A malloc'ed copy of \p text with its NUL, which the caller frees.
char* mallocCopy(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

/// \brief Turns a load's integer outcome into the SDK's errors.
void requireDatabaseLoaded(int outcome) {
    if (outcome == kDatabaseLoaded) return;
    if (outcome == kDatabaseNotOpened) throw iqs::ExceptionImpl(iqs::ErrorType::SensorDatabaseNotFound);
    throw iqs::ExceptionImpl("Sensor database refused: damaged, truncated or of another sensor (" +
                             std::to_string(outcome) + ")");
}

}  // namespace

extern "C" {

int SettingsGet(void* settings, const char* path, char** value) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings, path);
        const auto found = handles().get<ISettings>(settings);
        requireArgs(value);
        const std::string text = found->Get(path);
        *value = mallocCopy(text);
    });
}

int SettingsGetUserSetting(void* settings, const char* path, const char* name, char** value) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings, path, name);
        const auto found = handles().get<ISettings>(settings);
        requireArgs(value);
        const std::string text = found->GetUserSetting(path, name, false);
        *value = mallocCopy(text);
    });
}

int SettingsSet(void* settings, const char* path, const char* value) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings, path, value);
        handles().get<ISettings>(settings)->Set(path, value);
    });
}

int SettingsLoad(void* settings) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings);
        handles().get<ISettings>(settings)->Load("SensorSettings.xml");
    });
}

int SettingsLoadPath(void* settings, const char* path) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings, path);
        handles().get<ISettings>(settings)->Load(path);
    });
}

int SettingsSave(void* settings, const char* path) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings, path);
        handles().get<ISettings>(settings)->Save(path);
    });
}

int SettingsSetDefaults(void* settings) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings);
        handles().get<ISettings>(settings)->SetDefaults();
    });
}

int SettingsCopy(void* settings, void** out) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings);
        const auto found = handles().get<ISettings>(settings);
        requireArgs(out);
        *out = handles().add(found->Copy());
    });
}

int SettingsSensorDatabase(void* settings, void** out) {
    return objectApiCall(__func__, [&] {
        requireArgs(settings);
        const auto found = handles().get<ISettings>(settings);
        requireArgs(out);
        *out = handles().add(found->SensorDatabase());
    });
}

int SensorDBLoad(void* sensorDb) {
    return objectApiCall(__func__, [&] {
        requireArgs(sensorDb);
        requireDatabaseLoaded(handles().get<ISensorDB>(sensorDb)->Load());
    });
}

int SensorDBLoadPath(void* sensorDb, const char* path) {
    return objectApiCall(__func__, [&] {
        requireArgs(sensorDb, path);
        const auto found = handles().get<ISensorDB>(sensorDb);
        // The host named the file, and no export can set the checksum it would be compared with.
        found->setCheckCRC(false);
        int outcome = 0;
        try {
            outcome = found->Load(path, false);
        } catch (...) {
            found->setCheckCRC(true);
            throw;
        }
        found->setCheckCRC(true);
        requireDatabaseLoaded(outcome);
    });
}

int SensorDBGetMeasuringRange(void* sensorDb, MeasuringRange* range) {
    return objectApiCall(__func__, [&] {
        requireArgs(sensorDb, range);
        iqs::Point3d minimum{0.0f, 0.0f, 0.0f, 0};
        iqs::Point3d maximum{0.0f, 0.0f, 0.0f, 0};
        handles().get<ISensorDB>(sensorDb)->BoudingBox(minimum, maximum);
        MeasuringRange box{minimum.x, maximum.x, minimum.y, maximum.y, minimum.z, maximum.z};
        // The database's own reader: a regular file of bounded size, so that a FIFO or a device never holds the
        // API lock.
        if (const auto bounds = iqs::ReadMeasuringVolumeFile("volume.xml"))
            box = {(*bounds)[0], (*bounds)[1], (*bounds)[2], (*bounds)[3], (*bounds)[4], (*bounds)[5]};
        *range = box;
    });
}

}  // extern "C"
