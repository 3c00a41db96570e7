"""pymodbus' own ASCII master for ascii_roundtrip: `pymodbus_master.py PATH SECONDS COUNT`.

Reads COUNT holding registers from slave 1 back to back for SECONDS and prints one line:
"requests wall_seconds cpu_seconds failures".
"""
import sys
import time

from pymodbus.client import ModbusSerialClient
from pymodbus.transaction import ModbusAsciiFramer


def main():
    port, seconds, count = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    client = ModbusSerialClient(port, framer=ModbusAsciiFramer, baudrate=115200, parity="N", timeout=1)
    if not client.connect():
        sys.exit("cannot open " + port)
    for _ in range(20):
        client.read_holding_registers(0, count, slave=1)
    done = failures = 0
    cpu0 = time.process_time()
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if client.read_holding_registers(0, count, slave=1).isError():
            failures += 1
        done += 1
    print(done, time.monotonic() - start, time.process_time() - cpu0, failures, flush=True)
    client.close()


if __name__ == "__main__":
    main()
