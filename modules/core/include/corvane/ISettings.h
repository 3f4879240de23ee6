// Interface of a sensor's settings: internal settings by path, user and factory settings by address.
#pragma once

#include <memory>
#include <string>

#include "corvane/Instance.h"

namespace iqs {

class ISensorDB;

/// \brief Everything one sensor is configured with: the internal settings the SDK reads ("SensorSettings"), the
/// user settings ("device") and the factory settings ("factory"), and the sensor database.
/// Every value is text. An internal path is section names separated by "/" or "\", a colon and the setting name
/// ("Processing/SOR:Enabled"); a user or factory address is a colon-separated section path ("settings:gain"), a
/// setting name ("current") and the choice of tree.
/// Thread safety: any operation from any host thread.
class ISettings : public Instance {
public:
    ~ISettings() override = default;

    /// \return the value at the internal \p path. Throws ExceptionImpl: InvalidFileStructure for a malformed path,
    /// SettingNotFound for a section or setting that does not exist.
    virtual std::string Get(const std::string& path) const = 0;
    /// \brief Replaces the value at the internal \p path; a value of the section "CameraSettings" also reaches the
    /// bound device at once while it is connected. Throws as Get, and whatever the device's setter throws (the
    /// value stays stored).
    virtual void Set(const std::string& path, const std::string& value) = 0;
    /// \brief Resets the internal settings to the built-in defaults; user and factory settings are untouched.
    virtual void SetDefaults() = 0;
    /// \return a new settings object with a copy of the internal settings, default user and factory settings, an
    /// unloaded sensor database and no device.
    virtual std::shared_ptr<ISettings> Copy() = 0;
    /// \brief Reads the internal settings from the "SensorSettings" document at \p path. A later load of the sensor
    /// database with its settings (ISensorDB::Load with settingsFromFile) sets them anew from the user and factory
    /// settings: load this file after the database.
    virtual void Load(const std::string& path) = 0;
    /// \brief Writes the internal settings as a "SensorSettings" document to \p path. Links, hard links, owners
    /// and permissions: \ref savedFiles.
    virtual void Save(const std::string& path) = 0;
    /// \return the sensor database this object owns, the same object on every call.
    virtual std::shared_ptr<ISensorDB> SensorDatabase() = 0;
    /// \return the value of setting \p name under the section \p path of the factory tree (\p factory true) or
    /// the user tree. Throws as Get.
    virtual std::string GetUserSetting(const std::string& path, const std::string& name, bool factory) const = 0;
    /// \brief Replaces a user or factory value; the internal settings follow at ApplySettings. Throws as Get.
    virtual void SetUserSetting(const std::string& path, const std::string& name, const std::string& value,
                                bool factory) = 0;
    /// \brief Applies the factory settings (\p factory true) or the user settings to the internal settings.
    virtual void ApplySettings(bool factory) = 0;
    /// \brief The folder in which the sensor database file is looked for (and downloaded to), with or without its
    /// trailing separator.
    virtual void SetSensorDatabasePath(const std::string& path) = 0;
    virtual std::string GetSensorDatabasePath() const = 0;
};

}  // namespace iqs
