// The four error classes the library throws for its own conditions. They carry
// only their message; the Python module's default translation turns each into
// RuntimeError.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

// Invalid setting, unknown objective name, or a call on the wrong kind of model.
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const char* msg) : std::runtime_error(msg) {}
  explicit ConfigError(const std::string& msg) : std::runtime_error(msg) {}
};

// Input data of the wrong shape or content.
class DataError : public std::runtime_error {
 public:
  explicit DataError(const char* msg) : std::runtime_error(msg) {}
  explicit DataError(const std::string& msg) : std::runtime_error(msg) {}
};

// A failure during training or an unusable trained state.
class TrainError : public std::runtime_error {
 public:
  explicit TrainError(const char* msg) : std::runtime_error(msg) {}
  explicit TrainError(const std::string& msg) : std::runtime_error(msg) {}
};

// A model file that cannot be written, opened or read.
class IOError : public std::runtime_error {
 public:
  explicit IOError(const char* msg) : std::runtime_error(msg) {}
  explicit IOError(const std::string& msg) : std::runtime_error(msg) {}
};

}  // namespace orvane
