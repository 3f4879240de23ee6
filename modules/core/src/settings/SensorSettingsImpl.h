// The settings object: internal, user and factory trees, typed reads, device binding and the mappings between
// the trees.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <pugixml.hpp>

#include "corvane/IDevice.h"
#include "corvane/ISettings.h"
#include "devices/CameraModeRecords.h"
#include "settings/SensorSection.h"

namespace iqs {

class SensorDB;

namespace test {
struct SensorSettingsPeer;
}

/// The one implementation of ISettings. Holds the device only weakly; the device holds the settings object.
/// Keeps the camera records of its factory stack acquisition modes (CameraModeRecords): the device bound to it looks
/// its modes up here, and building or previewing a settings object changes no other object's records. Owns its
/// sensor database, whose back reference it clears when it is destroyed.
/// Thread safety: any operation from any host thread. Each path operation takes the tree lock; a "CameraSettings"
/// value reaches the device under the device lock, taken after the tree lock is released. A device setter may read
/// the settings object that calls it, but must not call its Set or ApplySettings. The user and factory documents
/// (SetUserSettings, SetFactorySettings, the two buffers) are serialised by the document lock.
class SensorSettingsImpl : public ISettings, private boost::noncopyable {
public:
    /// The default trees with the user and factory settings applied.
    SensorSettingsImpl();
    ~SensorSettingsImpl() override;

    std::string Get(const std::string& path) const override;
    void Set(const std::string& path, const std::string& value) override;
    void SetDefaults() override;
    std::shared_ptr<ISettings> Copy() override;
    /// \brief Reads the internal settings from the "SensorSettings" document at \p path, or else from the file of
    /// that name in the executable's folder; values the document lacks stay, elements the tree lacks are ignored.
    /// Afterwards the device bound to this object takes the built-in camera records. Throws ExceptionImpl
    /// CannotOpenSensorParameters when neither file exists, InvalidFileStructure when the file cannot be read, does
    /// not parse or is not one "SensorSettings" document element (nothing changed).
    void Load(const std::string& path) override;
    /// \brief Writes the internal settings into the document last loaded (foreign elements stay) and saves it to
    /// \p path, tab-indented and without declaration. Throws ExceptionImpl (Generic) when the file cannot be
    /// written.
    void Save(const std::string& path) override;
    std::shared_ptr<ISensorDB> SensorDatabase() override;
    const std::shared_ptr<ISensorDB> SensorDatabase() const;
    std::string GetUserSetting(const std::string& path, const std::string& name, bool factory) const override;
    void SetUserSetting(const std::string& path, const std::string& name, const std::string& value,
                        bool factory) override;
    void ApplySettings(bool factory) override;
    void SetSensorDatabasePath(const std::string& path) override;
    std::string GetSensorDatabasePath() const override;

    /// \brief Get, read as std::stoi reads (base 10, trailing text ignored), in the "C" form.
    int GetInt(const std::string& path) const;
    /// \brief Get, read as a 32-bit std::stoul ("-1" gives 4294967295).
    unsigned int GetUInt(const std::string& path) const;
    /// \brief Get, read as std::stod with the "C" decimal point.
    double GetDouble(const std::string& path) const;
    /// \brief Get: "on" and "1" are true, "off" and "0" false; any other text throws ExceptionImpl
    /// (SettingNotFound) with the text.
    bool GetBool(const std::string& path) const;

    /// \brief Reads the "device" document \p xml (up to its first NUL) into the user tree and applies it to the
    /// internal settings. Throws ExceptionImpl (InvalidFileStructure) when it does not parse or has no "device"
    /// element; the trees are then unchanged.
    void SetUserSettings(const std::string& xml);
    /// \return a detached settings object whose user and factory trees are copies of this one's with \p xml read over
    /// the user tree, as SetUserSettings would leave it; its internal settings are the defaults and no device is
    /// bound. This object is not changed. Throws as SetUserSettings for a document it refuses.
    std::shared_ptr<SensorSettingsImpl> PreviewUserSettings(const std::string& xml) const;
    /// \brief The same for the factory tree; a text without a "device" element changes no value, and the factory
    /// settings are applied in every case but a parse error.
    void SetFactorySettings(const std::string& xml);
    /// The sensor a factory document names in its "general" section (order and serial number), each empty when it
    /// names none.
    struct NamedSensor {
        std::string orderNumber;
        std::string serialNumber;
    };
    /// \return what the newest factory document taken by SetFactorySettings named (a connected sensor's board, a
    /// sensor database loaded with its settings); both empty before the first: the built-in defaults name no sensor.
    NamedSensor FactoryDocumentSensor() const;
    /// \brief Takes the user tree of \p source (a PreviewUserSettings result) in place of this one's and applies it
    /// to the internal settings. When that fails (a connected device refuses a value), this object's previous user
    /// tree is put back and applied again, and the failure passes on.
    void TakeUserSettings(const SensorSettingsImpl& source);
    /// \return the sensor's XML descriptor: the user settings, refreshed from the internal ones, as a "device"
    /// document with the factory "general" element as its last child.
    const std::string GetSensorSettingsBuffer();
    /// \return the factory settings as a "device" document.
    const std::string GetFactorySettingsBuffer();

    /// \brief Binds \p device weakly; an empty pointer unbinds.
    void SetDevice(std::shared_ptr<IDevice> device);
    /// \return the bound device, empty when none is bound or it is gone.
    std::shared_ptr<IDevice> GetDevice() const;
    /// \return the processing mask (shares its pixels): ones of the size of the last factory stack mode.
    cv::Mat GetProcessingMask();

    /// \return the camera record of acquisition mode \p mode: the one the factory settings (or a device's region)
    /// gave this object, else the built-in one of \p cameraModel. Throws as CameraModeRecords::Get.
    CameraSettings GetCamSettings(const std::string& mode, const std::string& cameraModel) const;
    /// \brief Stores \p record as this object's camera record of \p mode.
    void SetCamSettings(const std::string& mode, const CameraSettings& record);
    /// \return whether this object's own camera records serve (false after Load, which lets the built-in ones serve).
    bool CamSettingsSetExternally() const;

private:
    friend struct test::SensorSettingsPeer;

    void ParseSettingPath(const std::string& path, std::vector<std::string>& sections, std::string& name) const;
    const boost::shared_ptr<SensorSetting> FindSetting(const std::string& path) const;
    const boost::shared_ptr<SensorSetting> FindUserSetting(const std::string& path,
                                                           boost::shared_ptr<SensorSection> section) const;
    std::string GetSensorSetting(const std::string& path, boost::shared_ptr<SensorSection> section) const;
    /// \return the number of child sections of the factory section at the colon-separated \p path, in decimal.
    const std::string GetNumberOfNodes(const std::string& path) const;

    /// \return the file Load reads: \p path when it names something, else the file of that name in the
    /// executable's folder. Throws ExceptionImpl (CannotOpenSensorParameters) when that does not exist either.
    boost::filesystem::path ConstructSensorParametersPath(const std::string& path) const;
    /// Writes and reads the subtree below \p section in the internal form (sections as elements, settings as
    /// attributes), taking or appending the elements and attributes of the tree's names.
    void CreateXMLStruct(boost::shared_ptr<SensorSection> section, pugi::xml_node& node);
    void ReadXMLStruct(boost::shared_ptr<SensorSection> section, pugi::xml_node& node);
    /// Writes and reads the subtree below \p section in the "device" form (settings as text elements).
    void createSensorSettingsXMLStruct(boost::shared_ptr<SensorSection> section, pugi::xml_node& node);
    void readSensorSettingsXMLStruct(boost::shared_ptr<SensorSection> section, pugi::xml_node& node);
    /// Parses \p xml into \p document and reads its "device" element into the factory or user tree;
    /// \p deviceRequired says whether a document without one is an error. Runs under the document lock.
    void ReadDeviceDocument(const std::string& xml, pugi::xml_document& document, bool factory,
                            bool deviceRequired);

    void CopyUserSettingsToInternal();
    void CopyInternalToUserSettings();
    void CopyFactorySettingsToInternal();
    /// \return whether \p ledPower differs from the last LED power passed on; then it becomes that one.
    bool TakeChangedLedPower(const std::string& ledPower);

    void SetUserSettingsDefaults();
    void SetFactorySettingsDefaults();
    void addUserSettings(boost::shared_ptr<SensorSection> parent);

    pugi::xml_document internalDocument_;  // guarded by treeMutex_
    pugi::xml_document factoryDocument_;   // guarded by documentMutex_
    pugi::xml_document userDocument_;      // guarded by documentMutex_
    std::shared_ptr<SensorDB> sensorDatabase_;

    // Lock order: documentMutex_ first, and only from outside every other lock; inside it this object takes
    // treeMutex_ and deviceMutex_ one after the other, never both together, and never deviceMutex_ while holding
    // treeMutex_ (a device setter may read settings, taking treeMutex_ inside deviceMutex_). stateMutex_ is a leaf:
    // taken alone or inside any of the others, and nothing is called while it is held. cameraRecords_' lock is
    // a leaf too. The sensor database's owner lock comes before all of these: a database load calls in here while
    // holding it, and the destructor takes it while holding none of them.
    mutable boost::mutex treeMutex_;  // the three roots and every value below them
    boost::mutex documentMutex_;      // held while a user or factory document is read, applied or written
    boost::mutex deviceMutex_;        // held while a "CameraSettings" value reaches the device
    mutable boost::mutex stateMutex_; // device_, processingMask_, sensorDatabasePath_, lastLedPower_, factorySensor_

    boost::shared_ptr<SensorSection> internalRoot_;  // guarded by treeMutex_
    boost::shared_ptr<SensorSection> userRoot_;      // guarded by treeMutex_
    boost::shared_ptr<SensorSection> factoryRoot_;   // guarded by treeMutex_

    std::weak_ptr<IDevice> device_;    // guarded by stateMutex_
    cv::Mat processingMask_;           // guarded by stateMutex_
    std::string sensorDatabasePath_;   // guarded by stateMutex_
    std::string lastLedPower_ = "10";  // guarded by stateMutex_
    NamedSensor factorySensor_;        // guarded by stateMutex_
    CameraModeRecords cameraRecords_;  // its own leaf lock
};

}  // namespace iqs
