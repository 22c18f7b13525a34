// PNG decoding to 8-bit RGBA, for the program's own icons.
#pragma once

#include <string_view>

#include "shell/app_config.h"
#include "util/result.h"

namespace zirv::shell {

Result<Image> decode_png_rgba(std::string_view png);

}  // namespace zirv::shell
