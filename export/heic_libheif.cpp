/*
 * Converts a HEIC picture to a JPEG file, decoding with libheif and encoding with libjpeg.
 * Heic::toJpeg() reads the source into memory, checks its size, type and dimensions in that order,
 * decodes it to interleaved RGB, shrinks it if asked and passes the rows to encodeJpeg(). A failed
 * step sets *error and returns false; the target is written last, so an earlier failure leaves it
 * untouched. The libheif objects are held by unique_ptr, so early returns release them.
 */
#include "export/heic_p.h"

#include "export/export_writers_p.h"
#include "platform/fs/host_fs_p.h"

#include <QtCore/QFile>

#include <libheif/heif.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>

namespace userdb {

namespace {

// Bounds kept before libheif or the encoder sees a file: the device's
// pictures are a few MiB and 48 megapixels at most.
constexpr qint64 MaxFileBytes = 64 * 1024 * 1024;
constexpr int MaxSide = 16384;
// Needed besides MaxSide: 12000 x 9000 keeps both sides in bounds, yet its 108,000,000 pixels
// exceed the 67,108,864 allowed here.
constexpr qint64 MaxPixels = 64LL * 1024 * 1024;

struct ContextFree
{
    void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HandleFree
{
    void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
};
struct ImageFree
{
    void operator()(heif_image *i) const { heif_image_release(i); }
};

QString heifError(const heif_error &e)
{
    return QString::fromUtf8(e.message ? e.message : "unknown error");
}

// libjpeg reports an error by calling error_exit, which by default ends the
// process: this one jumps back to the encoder instead.
struct JpegError
{
    // Has to stay the first member: libjpeg hands back a pointer to manager, and jpegErrorExit()
    // casts it to the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

void jpegErrorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError *>(info->err)->back, 1);
}

// Encodes interleaved RGB rows as JPEG into *out (malloc'ed, freed by the
// caller). Only plain C objects live here, so the long jump back skips no
// destructor.
bool encodeJpeg(const unsigned char *rgb, int stride, int width, int height, unsigned char **out,
                unsigned long *size)
{
    jpeg_compress_struct info;
    JpegError error;
    // The handler is set before jpeg_create_compress(), which can itself fail. jpeg_std_error()
    // fills in the defaults, so error_exit is replaced after it.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    if (setjmp(error.back)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and reset the quality, so this call stands between the
    // two.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // Rows lie stride bytes apart, which may exceed width * 3 through padding: with a stride
        // of 3008, row 2 starts at byte 6016.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + qint64(info.next_scanline) * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

bool Heic::available()
{
    return true;
}

bool Heic::toJpeg(const QString &source, const QString &target, int maxSide, QString *error)
{
    QFile file;
    if (!HostFs::openNoFollow(&file, source, QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the file");
        return false;
    }
    if (file.size() > MaxFileBytes) {
        *error = QStringLiteral("the file is larger than %1 MiB").arg(MaxFileBytes >> 20);
        return false;
    }
    // One byte above the limit is asked for, so a file that grew after the size check shows itself
    // by its length and is refused instead of being cut short.
    const QByteArray bytes = file.read(MaxFileBytes + 1);
    if (bytes.isEmpty() || bytes.size() > MaxFileBytes) {
        *error = QStringLiteral("cannot read the file");
        return false;
    }
    // The file's own type first: libheif is given HEIF files only.
    const heif_filetype_result kind =
        heif_check_filetype(reinterpret_cast<const uint8_t *>(bytes.constData()),
                            int(std::min<qint64>(bytes.size(), 64)));
    if (kind != heif_filetype_yes_supported) {
        *error = QStringLiteral("not a HEIC picture this build reads");
        return false;
    }
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    // The context keeps pointing into bytes, which is declared before it and so destroyed after
    // it.
    heif_error e = heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                              size_t(bytes.size()), nullptr);
    if (e.code != heif_error_Ok) {
        *error = heifError(e);
        return false;
    }
    heif_image_handle *rawHandle = nullptr;
    e = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    std::unique_ptr<heif_image_handle, HandleFree> handle(rawHandle);
    if (e.code != heif_error_Ok || !handle) {
        *error = heifError(e);
        return false;
    }
    // The dimensions come from the handle, so an oversized picture is refused before it is
    // decoded.
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0 || width > MaxSide || height > MaxSide
        || qint64(width) * height > MaxPixels) {
        *error = QStringLiteral("a picture of %1 x %2 pixels is outside the bounds kept to")
                     .arg(width)
                     .arg(height);
        return false;
    }
    heif_image *rawImage = nullptr;
    e = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          nullptr);
    std::unique_ptr<heif_image, ImageFree> image(rawImage);
    if (e.code != heif_error_Ok || !image) {
        *error = heifError(e);
        return false;
    }
    int outWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
    int outHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (outWidth <= 0 || outHeight <= 0) {
        *error = QStringLiteral("the picture decoded to nothing");
        return false;
    }
    if (maxSide > 0 && (outWidth > maxSide || outHeight > maxSide)) {
        // The longer side becomes maxSide and the ratio is kept: 4000 x 3000 with maxSide 1000
        // gives scale 0.25 and 1000 x 750.
        const double scale = double(maxSide) / std::max(outWidth, outHeight);
        const int w = std::max(1, int(outWidth * scale));
        // A very flat picture would round to nothing: 10000 x 4 at scale 0.1 gives a height of
        // 0.4, raised to 1.
        const int h = std::max(1, int(outHeight * scale));
        heif_image *rawScaled = nullptr;
        e = heif_image_scale_image(image.get(), &rawScaled, w, h, nullptr);
        if (e.code != heif_error_Ok || !rawScaled) {
            *error = heifError(e);
            return false;
        }
        image.reset(rawScaled);
        outWidth = w;
        outHeight = h;
    }
    int stride = 0;
    const uint8_t *rgb =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // A row takes 3 bytes per pixel, so 1000 pixels need 3000; with a shorter stride encodeJpeg()
    // would read beyond the row's end.
    if (!rgb || stride < outWidth * 3) {
        *error = QStringLiteral("the picture decoded to no RGB plane");
        return false;
    }
    // Null and zero make libjpeg allocate the buffer itself, with malloc(), hence std::free() once
    // the bytes are copied.
    unsigned char *jpeg = nullptr;
    unsigned long jpegSize = 0;
    const bool encoded = encodeJpeg(rgb, stride, outWidth, outHeight, &jpeg, &jpegSize);
    const QByteArray out = encoded && jpeg
        ? QByteArray(reinterpret_cast<const char *>(jpeg), int(jpegSize))
        : QByteArray();
    std::free(jpeg);
    if (out.isEmpty()) {
        *error = QStringLiteral("the JPEG file could not be made");
        return false;
    }
    return writeExportFile(target, out, error);
}

} // namespace userdb
