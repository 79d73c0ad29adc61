#pragma once
// The spatial reference of the main window: device, screen and client area.
#include <functional>
#include <string>

#include "platform/webshell/app.hpp"
#include "platform/webshell/monitor.hpp"
#include "runtime/shell/core.hpp"
#include "runtime/shell/dispatcher.hpp"

namespace quorvel::runtime {

// The device identifier of the keyring, created on first use.
using DeviceIdentity = std::function<Result<std::string>(RuntimeCore&)>;

// "t_" + hex SHA-256 of device_id ":" screen_id.
std::string spatial_t_id(std::string_view device_id, std::string_view screen_id);

using platform::screen_identity;

Result<Json> device_spatial(platform::App& app, RuntimeCore& core, const DeviceIdentity& identity);

}  // namespace quorvel::runtime
