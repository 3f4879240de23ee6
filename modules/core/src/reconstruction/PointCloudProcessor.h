// The point-cloud processor: runs the reconstruction pipeline of one measurement and the configured filter chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <boost/core/noncopyable.hpp>

#include "core/PointCloudImpl.h"
#include "corvane/IPointCloudProcessor.h"
#include "reconstruction/FilterContext.h"
#include "reconstruction/PhaseDecoding.h"
#include "settings/CalibrationDataImpl.h"

namespace iqs {

class SensorDB;
class SensorSettingsImpl;
class XCalProcessor;

namespace test {
struct PointCloudProcessorPeer;
}

/// Turns an image stack, its settings and their sensor database into a point cloud: masks, Gray-code and phase
/// decoding, triangulation and the filters named by "Processing:FilterOrder".
/// Thread safety: every public member takes runMutex_, so runs and the image accessors are serialised; a run is
/// synchronous on the caller's thread, which also makes the cloud. During a run the steps run one after the other
/// (the phase step before the Gray-code decoding, which takes pixels out of the mask), each with OpenMP loops of the
/// run's thread count, and the triangulation and some filters start workers of their own; every thread is joined
/// before the run returns or fails, and an exception of any of them is rethrown on the caller.
/// The filter registry refers to members of this object, so it is neither copied nor moved.
class PointCloudProcessor : public IPointCloudProcessor, private boost::noncopyable {
public:
    /// What a filter was given by the settings of the last run.
    struct FilterParams {
        std::map<std::string, std::string> parameters;  ///< parameter name -> the setting's text
        bool enabled = false;
    };

    /// What the triangulation reads of the calibration record.
    struct ComputeParams {
        const double* rotation = nullptr;     ///< nine doubles, row by row, followed by the translation
        const double* translation = nullptr;  ///< three doubles
        const SCalibrationParameterBlock* projector = nullptr;
    };

    PointCloudProcessor();
    ~PointCloudProcessor() override;

    std::shared_ptr<IFrame> GetGCImage() override;
    void GetGCImageBuf(void* destination, unsigned long long count, unsigned int elementSize) const override;
    std::shared_ptr<IFrame> GetMaskImage() override;
    void GetMaskImageBuf(void* destination, unsigned long long count, unsigned int elementSize) const override;
    void LoadMaskImage(const std::string& path, int width, int height) override;
    void SetConfidenceComputation(bool on) override;
    /// Before the first run, and after a run whose phase image has no positive value, the frame holds zeros.
    std::shared_ptr<IFrame> GetPhaseImage() override;
    void GetPhaseImageBuf(void* destination, unsigned long long count, unsigned int elementSize) const override;
    std::shared_ptr<IPointCloud> Process(std::shared_ptr<IImageStack> stack, std::shared_ptr<ISettings> settings,
                                         std::shared_ptr<IFrame> mask) override;
    std::shared_ptr<IPointCloud> Process(std::shared_ptr<IImageStack> stack,
                                         std::shared_ptr<ISettings> settings) override;

    /// Refuses (Generic, with both counts and the mode's name) a stack whose image count does not fit the
    /// acquisition mode of \p settings ("StackAcquisition:Mode"), or, without a mode that names its count, is
    /// neither 16 nor 28. A caller may check a stack with it before a run.
    static void RequireImageCount(const IImageStack& stack, const SensorSettingsImpl* settings);
    /// \return the resize factor a run with \p settings takes ("Processing:ResizeFactor"); refuses 0, a negative
    /// and a text without digits.
    static unsigned ResizeFactor(const ISettings& settings);

private:
    friend struct test::PointCloudProcessorPeer;

    using InternalStack = std::shared_ptr<decoding::ImageList>;

    /// The pipeline of one run, with runMutex_ held.
    std::shared_ptr<IPointCloud> Process(std::shared_ptr<IImageStack> stack, SensorSettingsImpl& settings,
                                         cv::Mat mask);
    /// Reads "Processing:ResizeFactor" and sets the processing size of \p stack; refuses a factor of 0 and one
    /// that leaves no rows or columns.
    void SetProcessingSize(const ISettings& settings, const IImageStack& stack);
    static constexpr unsigned kShortStackImages = 16;
    static constexpr unsigned kFullStackImages = 28;
    void CreateFiltersOrderMap(const SensorSettingsImpl& settings);
    void Filter3d(const std::map<std::string, FilterParams>& filterParameters);
    /// Applies the inverse of the model-6 pose to the cloud under construction; a singular pose fails the run.
    void ApplyInversePose(const CalibrationDataImpl& calibration);

    // Steps of the pipeline, on the members.
    InternalStack MakeInternalStack(std::shared_ptr<IImageStack> stack, int resizeFactor);
    void SetMaskByConfidence(cv::Mat& confidence, float threshold);
    void SetMaskByIntesity(const InternalStack& stack, int selector, unsigned short threshold);
    void ErodeMask(cv::Mat image, int radius);
    void SetMaskByContrastComparision(const InternalStack& stack, double minimum);
    std::shared_ptr<decoding::ImageList> ThreatBinaryImage(const InternalStack& stack);
    void GenerateGCImage(std::shared_ptr<decoding::ImageList> binary, int offset, int threads);
    void computeConfidence(cv::Mat& confidence, const InternalStack& stack);
    void calcPhiSerial3(const InternalStack& stack, const cv::Mat& phaseMask, int threads);
    void AddPhaseSerialC2(const std::shared_ptr<decoding::ImageList>& binary, cv::Mat& projectorCoordinates);
    void AvoidNegativeSlopes(cv::Mat projectorCoordinates);
    void NormalizePixelandPorjectorLines(cv::Mat projectorCoordinates, const SCalibrationParameterBlock& camera,
                                         const SCalibrationParameterBlock& projector, int skipCameraModel);
    void Compute3d_N(const CalibrationDataImpl& calibration, cv::Mat& projectorCoordinates, unsigned threads,
                     const XCalProcessor& grid);
    /// The two steps above in one pass over projector lines (CV_32FC1, z alone).
    void NormalizeAndCompute3d_N(const CalibrationDataImpl& calibration, const cv::Mat& projectorLines,
                                 unsigned threads, const XCalProcessor& grid);

    /// Rounds half away from zero.
    static double round(double value);
    // Debug dumps, for a developer's session.
    void DumpMat(cv::Mat matrix, const std::string& path) const;
    void DumpMask() const;
    void DumpPointCloud() const;
    void DumpPhaseImage() const;
    void DumpXPP(cv::Mat projectorCoordinates, const std::string& path) const;
    void DumpGCImage() const {}

    /// Copies at most count * elementSize bytes, and never more than \p image holds, into \p destination.
    static void CopyImageBytes(const cv::Mat& image, void* destination, unsigned long long count,
                               unsigned int elementSize);

    // Every member below is guarded by runMutex_ (the atomics are read by the triangulation's workers, the filter
    // context by the filters, all within a run).
    cv::Mat mask_;          // 8-bit; non-zero: the pixel is still measurable
    cv::Mat gcImage_;       // 16-bit stripe codes
    cv::Mat phaseImage_;    // 32-bit float phase
    std::unique_ptr<PointCloudImpl> cloud_;  // the cloud under construction; null between runs
    std::vector<uint16_t> grayToBinary_;
    uint32_t rows_ = 0;
    uint32_t columns_ = 0;
    int32_t pixelCount_ = 0;
    int32_t phasePrefilter_ = 0;
    int32_t phasePrefilterKernel_ = 3;
    cv::Mat confidence_;  // 32-bit float; a new matrix every run that computes it, shared with that run's cloud
    bool postMedianErosion_ = false;
    bool confidenceFilter_ = false;
    bool confidenceComputation_ = false;
    float confidenceThreshold_ = 0.0f;
    int32_t postMedianErosionKernel_ = 0;
    uint32_t resizeFactor_ = 1;
    bool hardwareAcceleration_ = false;
    int32_t patternMode_ = 2;  // 2: eight Gray-code images, 3: nine
    int32_t offsetMode_ = 1;
    bool correction_ = true;
    bool boundingBox_ = true;  // the run's "Processing:BoundingBox", applied with the correction grid
    int32_t fadingCompensation_ = 0;
    std::map<std::string, FilterOperation> filterRegistry_;
    std::vector<std::string> filterOrder_;
    std::map<std::string, FilterParams> filterParameters_;
    std::map<std::string, std::vector<std::string>> filterParameterNames_;
    std::atomic<uint32_t> repetitionCount_{2};
    std::atomic<int32_t> validPointCounter_{0};
    std::atomic<bool> projectorDistortion_{true};
    std::atomic<bool> model6_{false};
    cv::Mat loadedMask_;
    bool loadedMaskSet_ = false;
    decoding::PhaseTables phaseTables_;  // sin(k pi / 8) and cos(k pi / 8)
    unsigned int threadCount_ = 1;       // the run's thread count, 1..100

    // Lock order: runMutex_ first; a run takes the settings object's and the sensor database's locks inside it.
    mutable std::mutex runMutex_;
};

}  // namespace iqs
