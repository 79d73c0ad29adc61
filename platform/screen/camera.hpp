#pragma once
// Copies an area of the X screen into memory on a connection of its own
// (the eye thread's): MIT-SHM when the server offers it, XGetImage otherwise.
// X errors on this connection fail the capture instead of ending the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/core/result.hpp"

namespace quorvel::platform {

// Pixels as bytes blue, green, red, unused; top row first. Valid until the
// camera's next capture or its end.
struct ScreenShot {
  const std::uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
};

class Camera {
 public:
  // Empty `display` takes $DISPLAY.
  static Result<std::unique_ptr<Camera>> open(const std::string& display = {});
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Root coordinates in physical pixels.
  Result<ScreenShot> capture(int x, int y, int width, int height);
  bool shared_memory() const { return shm_ok_; }

 private:
  Camera() = default;
  void drop_image();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool shm_ok_ = false;
};

}  // namespace quorvel::platform
