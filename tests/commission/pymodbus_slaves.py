"""pymodbus RTU slaves on the serial device given first, as the JSON given second describes them:

{"slaves": [ids], "holding": {"OFFSET": VALUE, ...}, "identity": {"vendor": ..., "product": ...,
 "revision": ...}}

Every id gets the same holding registers (1000, zero unless listed). With "identity" every id
answers device identification (function 43 / MEI 14) with those objects; without it pymodbus
answers with empty objects.
"""
import json
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer


def main():
    port = sys.argv[1]
    layout = json.loads(sys.argv[2])
    registers = [0] * 1000
    for offset, value in layout.get("holding", {}).items():
        registers[int(offset)] = value
    slaves = {
        i: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(registers)), zero_mode=True)
        for i in layout.get("slaves", [1])
    }
    identity = None
    if "identity" in layout:
        identity = ModbusDeviceIdentification(info_name={
            "VendorName": layout["identity"].get("vendor", ""),
            "ProductCode": layout["identity"].get("product", ""),
            "MajorMinorRevision": layout["identity"].get("revision", ""),
        })
    context = ModbusServerContext(slaves=slaves, single=False)
    # Parity "N": pyserial sets ISTRIP with parity on, which breaks bytes above 0x7F on a pty.
    StartSerialServer(context=context, framer=ModbusRtuFramer, identity=identity, port=port, baudrate=9600,
                      parity="N", ignore_missing_slaves=True)


if __name__ == "__main__":
    main()
