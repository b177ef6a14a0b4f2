#!/usr/bin/python3
"""A Modbus TCP server of pymodbus on 127.0.0.1, for tests: prints "listening <port> ok" once it
accepts connections and serves until it is killed.

Holding register n holds 1000 + n, input register n holds 2000 + n, coil n is set when n is a
multiple of 3, discrete input n when n is odd (n the 0-based protocol address), so that a value
read from the wrong place shows."""

import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

SIZE = 200


async def main():
    # pymodbus's data blocks count from 1 beyond the protocol address (its "zero_mode" off).
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(1, [1 if n % 3 == 0 else 0 for n in range(SIZE)]),
        di=ModbusSequentialDataBlock(1, [n % 2 for n in range(SIZE)]),
        hr=ModbusSequentialDataBlock(1, [1000 + n for n in range(SIZE)]),
        ir=ModbusSequentialDataBlock(1, [2000 + n for n in range(SIZE)]),
    )
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True), address=("127.0.0.1", 0))
    serving = asyncio.ensure_future(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    port = server.server.sockets[0].getsockname()[1]
    print(f"listening {port} ok", flush=True)
    await serving


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
