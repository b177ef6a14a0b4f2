#pragma once

#include <memory>

#include <modbus.h>

namespace tarvane_embed::modbus {

struct ModbusCloser {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};

// A libmodbus context; releasing it closes the port first.
using ModbusHandle = std::unique_ptr<modbus_t, ModbusCloser>;

}  // namespace tarvane_embed::modbus
