#include "raster.hpp"

#include "debug_format.hpp"

namespace kelvanto {

std::string debug_string(const RasterError& e) {
    if (const auto* enc = std::get_if<raster_error::Encode>(&e)) return debug_case("Encode", enc->text);
    return debug_case("Image", std::get<raster_error::Image>(e).text);
}

}  // namespace kelvanto
