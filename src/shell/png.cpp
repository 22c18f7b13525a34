/*
 * Decodes a PNG held in memory through libpng's simplified API, header first and pixels second,
 * and returns the image or an error carrying libpng's message.
 */
#include "shell/png.h"

#include <png.h>

#include <cstring>

namespace zirv::shell {

Result<Image> decode_png_rgba(std::string_view png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return err(std::string("PNG: ") + image.message);
    image.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = image.width;
    out.height = image.height;
    // The size follows from the format set above: four bytes a pixel, so 16 by 16 needs 1024.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string msg = std::string("PNG: ") + image.message;
        png_image_free(&image);
        return err(msg);
    }
    return out;
}

}  // namespace zirv::shell
