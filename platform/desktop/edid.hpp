#pragma once
// The display identity a monitor's EDID block carries.
#include <cstddef>
#include <string>

namespace quorvel::platform {

// "<PNP id><product code, 4 upper hex>:<serial number, 8 upper hex>", or empty
// when the block is shorter than 128 bytes, lacks the EDID header or names no
// valid manufacturer.
std::string edid_device_id(const unsigned char* edid, std::size_t size);

}  // namespace quorvel::platform
