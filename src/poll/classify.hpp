#pragma once

#include <optional>

#include "types/types.hpp"

namespace tarvane_embed::poll {

struct Classification {
    ReadingStatus status;
    std::optional<double> value;
};

// Turns one register read into the status and value that a sensor reading carries.
Classification classify_register(const RegisterReading& reading);

}  // namespace tarvane_embed::poll
