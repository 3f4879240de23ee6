// No-op answers to the device operations a test fake does not care about.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane/IDevice.h"

namespace iqs::test {

/// \brief Derives from \p Base (IDevice or one of its implementations) and answers every operation except
/// connecting, the connection state and the exposure-time limits with nothing.
template <class Base>
class DeviceStubs : public Base {
public:
    using Base::Base;

    unsigned int Serial() const override { return 0; }
    std::shared_ptr<ISettings> GetSettings() override { return nullptr; }
    void SetSettings(const std::shared_ptr<ISettings>&) override {}
    CamSettings GetCamSettings() override { return {}; }
    void SetCamSettings(const std::string&, const CamSettings&) override {}
    int GetInfo(std::string&, const std::string&) const override { return 0; }
    bool CheckBoardAddress(const std::string&, const std::string&, int&, int) override { return false; }
    void DownloadSensorDatabase(const std::string&) const override {}
    void DownloadSensorDatabase() const override {}
    void CancelSensorDatabaseDonwload() const override {}
    const std::string GetTemperature() const override { return {}; }
    void SetProgressCallback(std::function<void(unsigned short)>) const override {}
    bool UploadDatabase(std::string) override { return false; }
    void SetCameraHeartbeatTimeout(int) const override {}
    void SetCameraHeartbeatTimeoutEnable(bool) const override {}
    void SetDLPCExposureTime(const std::string&) override {}
    void StartCapture() override {}
    void StopCapture() override {}
    std::shared_ptr<IFrame> RetrieveFrame() override { return nullptr; }
    void SetTrigger() override {}
    void SetStrobe() override {}
    void ResetTrigger() override {}
    void SetImageCounter() const override {}
    void WriteCameraSettings() override {}
    void SetBandwidthLimit() override {}
    void SetOnStackFinished(const std::function<void(unsigned int)>&) override {}
    void SetupMode() override {}
    void GetStreamBufferStatistics(SpinStreamBufferDiagnostics&) override {}

private:
    void SendSpCommandWithValue(SerialPort::Command, unsigned char) override {}
};

}  // namespace iqs::test
