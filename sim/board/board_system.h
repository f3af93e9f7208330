// Starting the simulated ZAVL a board image carries: its guest library goes to
// a private folder the system loads it from, and the image's name picks the
// generation, which the library must match.
#pragma once

#include "zavl_image.h"

#include <zavl/zavl.h>

#include <memory>

namespace trovix::sim {

std::unique_ptr<zavl::Zavl> StartSystem(const uint8_t* main, const image::MainHeader& header);

}  // namespace trovix::sim
