// TIF point-cloud files: x, y and z as three 32-bit float pages of a CImg image, written through libtiff.
#include "core/PointCloudTiffFile.h"

#include <cstdint>
#include <memory>

#include <tiffio.h>

#define cimg_display 0
#define cimg_verbosity 0
#include <CImg.h>

#include "core/ExceptionImpl.h"
#include "core/OutputFile.h"

namespace iqs {

namespace {

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct TiffBufferFree {
    void operator()(void* buffer) const { _TIFFfree(buffer); }
};

// One directory per slice, tagged as CImg tags a float image: grey, one sample, the value range of the whole
// image, default strips, no compression.
void writeSlice(TIFF* tiff, const cimg_library::CImg<float>& image, unsigned slice, double minimum, double maximum,
                const std::string& path) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height()));
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1});
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tiff, TIFFTAG_SMINSAMPLEVALUE, minimum);
    TIFFSetField(tiff, TIFFTAG_SMAXSAMPLEVALUE, maximum);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t{32});
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const uint32_t rowsPerStrip = TIFFDefaultStripSize(tiff, UINT32_MAX);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, "CImg");
    const std::unique_ptr<void, TiffBufferFree> buffer(_TIFFmalloc(TIFFStripSize(tiff)));
    if (!buffer) throw ExceptionImpl("Cannot write " + path + ": out of memory");
    auto* samples = static_cast<float*>(buffer.get());
    const unsigned width = static_cast<unsigned>(image.width());
    const unsigned height = static_cast<unsigned>(image.height());
    for (unsigned row = 0; row < height; row += rowsPerStrip) {
        const unsigned rows = row + rowsPerStrip > height ? height - row : rowsPerStrip;
        size_t i = 0;
        for (unsigned r = 0; r < rows; ++r)
            for (unsigned c = 0; c < width; ++c) samples[i++] = image(c, row + r, slice);
        if (TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, row, 0), samples,
                                  static_cast<tmsize_t>(i * sizeof(float))) < 0)
            throw ExceptionImpl("Cannot write " + path);
    }
    if (!TIFFWriteDirectory(tiff)) throw ExceptionImpl("Cannot write " + path);
}

}  // namespace

void PointCloudTiffFile::Write(const std::string& path, const PointGridView& cloud) {
    if (cloud.width == 0 || cloud.height == 0) throw ExceptionImpl("Cannot save an empty point cloud to " + path);
    // Depth 3, one channel: slice 0 holds x, slice 1 y, slice 2 z.
    cimg_library::CImg<float> image(cloud.width, cloud.height, 3, 1);
    const size_t plane = size_t{cloud.width} * cloud.height;
    float* xs = image.data(0, 0, 0);
    float* ys = image.data(0, 0, 1);
    float* zs = image.data(0, 0, 2);
    for (size_t i = 0; i < plane; ++i) {
        const Point3d& p = cloud.points[i];
        const Point3d& written = p.z == -1.0f ? kInvalidPoint : p;
        xs[i] = written.x;
        ys[i] = written.y;
        zs[i] = written.z;
    }
    double minimum = 0.0;
    const double maximum = image.max_min(minimum);

    // Every handle and buffer is released on every path; a failed write leaves the destination as it was.
    StagedFile staged(path, std::string(kCannotOpenFileText));
    {
        const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(staged.path().c_str(), "w4"));
        if (!tiff) throw ExceptionImpl(std::string(kCannotOpenFileText));
        for (unsigned slice = 0; slice < 3; ++slice) writeSlice(tiff.get(), image, slice, minimum, maximum, path);
    }
    staged.commit();
}

}  // namespace iqs
