"""A pymodbus TCP server (unit 1) on 127.0.0.1:PORT: `pymodbus_tcp_slave.py PORT socket|rtu|ascii`.

"socket" speaks Modbus TCP; "rtu" and "ascii" carry RTU or ASCII frames over TCP, as a serial
device server does.
The data is that of pymodbus_slave.py: coils 1,0,1,1 from 0; discrete inputs 0,1 from 0; holding
registers 100+i at i; input registers 200+i at i (i from 0 to 99).
"""
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer


def main():
    port = int(sys.argv[1])
    framer = {"rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}.get(sys.argv[2], ModbusSocketFramer)
    slave = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [1, 0, 1, 1] + [0] * 96),
        di=ModbusSequentialDataBlock(0, [0, 1] + [0] * 98),
        hr=ModbusSequentialDataBlock(0, [100 + i for i in range(100)]),
        ir=ModbusSequentialDataBlock(0, [200 + i for i in range(100)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={1: slave}, single=False)
    StartTcpServer(context=context, framer=framer, address=("127.0.0.1", port), allow_reuse_address=True,
                   ignore_missing_slaves=True)


if __name__ == "__main__":
    main()
