"""A pymodbus slave (id 1) on a serial device: `pymodbus_slave.py PATH [rtu|ascii]` (default rtu).

Coils: 1,0,1,1 from 0; discrete inputs: 0,1 from 0; holding registers: 100+i at i;
input registers: 200+i at i (i from 0 to 99).
"""
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def main():
    port = sys.argv[1]
    framer = ModbusAsciiFramer if len(sys.argv) > 2 and sys.argv[2] == "ascii" else ModbusRtuFramer
    slave = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [1, 0, 1, 1] + [0] * 96),
        di=ModbusSequentialDataBlock(0, [0, 1] + [0] * 98),
        hr=ModbusSequentialDataBlock(0, [100 + i for i in range(100)]),
        ir=ModbusSequentialDataBlock(0, [200 + i for i in range(100)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={1: slave}, single=False)
    # Parity "N": pyserial sets ISTRIP with parity on, which breaks bytes above 0x7F on a pty.
    StartSerialServer(context=context, framer=framer, port=port, baudrate=9600, parity="N",
                      ignore_missing_slaves=True)


if __name__ == "__main__":
    main()
