#!/usr/bin/python3
"""An independent Modbus RTU peer for the link tests, built on pymodbus.

  modbus_peer.py tcp HOST PORT      RTU frames over plain TCP (PORT 0 picks one)
  modbus_peer.py serial DEVICE      RTU frames on a serial device (e.g. a socat pty)

Slaves 1 and 7 answer; every other id gets no answer. Registers (zero-based):
  holding  0: 251, 502    holding 10: 0xFF9C, 0xFFFF
  input    0: 123, 456
Addresses beyond 19 are answered with exception 02.
Prints "listening on HOST:PORT" or "serving DEVICE" once it answers.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

HOLDING = [251, 502] + [0] * 8 + [0xFF9C, 0xFFFF] + [0] * 8
INPUT = [123, 456] + [0] * 18


def context():
    def slave():
        return ModbusSlaveContext(
            di=ModbusSequentialDataBlock(0, [0] * 20),
            co=ModbusSequentialDataBlock(0, [0] * 20),
            hr=ModbusSequentialDataBlock(0, HOLDING),
            ir=ModbusSequentialDataBlock(0, INPUT),
            zero_mode=True,
        )

    return ModbusServerContext(slaves={1: slave(), 7: slave()}, single=False)


async def serve_tcp(host, port):
    server = await StartAsyncTcpServer(
        context(), address=(host, port), framer=ModbusRtuFramer, defer_start=True,
        ignore_missing_slaves=True, allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    bound = server.server.sockets[0].getsockname()
    print(f"listening on {bound[0]}:{bound[1]}", flush=True)
    await task


async def serve_serial(device):
    server = await StartAsyncSerialServer(
        context(), port=device, framer=ModbusRtuFramer, baudrate=9600, defer_start=True,
        ignore_missing_slaves=True)
    await server.start()
    print(f"serving {device}", flush=True)
    await server.serve_forever()


def main():
    logging.basicConfig(level=logging.ERROR)
    if len(sys.argv) == 4 and sys.argv[1] == "tcp":
        asyncio.run(serve_tcp(sys.argv[2], int(sys.argv[3])))
    elif len(sys.argv) == 3 and sys.argv[1] == "serial":
        asyncio.run(serve_serial(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
