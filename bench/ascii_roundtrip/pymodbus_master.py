"""pymodbus' own ASCII master for ascii_roundtrip: `pymodbus_master.py COMMANDS RESULTS`.

Reads commands "PATH COUNT SECONDS" from the FIFO COMMANDS, one a line, until it closes. For each
it opens PATH, reads COUNT holding registers from slave 1 back to back for SECONDS, closes the
port and writes one line to the FIFO RESULTS: "requests wall_seconds cpu_seconds failures". An
error or an answer with another number of registers than asked for is a failure.
"""
import sys
import time

from pymodbus.client import ModbusSerialClient
from pymodbus.transaction import ModbusAsciiFramer


def measure(port, count, seconds):
    client = ModbusSerialClient(port, framer=ModbusAsciiFramer, baudrate=115200, parity="N", timeout=1)
    if not client.connect():
        sys.exit("cannot open " + port)
    for _ in range(20):
        client.read_holding_registers(0, count, slave=1)
    done = failures = 0
    cpu0 = time.process_time()
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        answer = client.read_holding_registers(0, count, slave=1)
        if answer.isError() or len(answer.registers) != count:
            failures += 1
        done += 1
    wall, cpu = time.monotonic() - start, time.process_time() - cpu0
    client.close()
    return done, wall, cpu, failures


def main():
    commands, results = sys.argv[1], sys.argv[2]
    with open(commands, encoding="ascii") as inp, open(results, "w", encoding="ascii") as out:
        for line in inp:
            port, count, seconds = line.split()
            done, wall, cpu, failures = measure(port, int(count), float(seconds))
            print(done, wall, cpu, failures, file=out, flush=True)


if __name__ == "__main__":
    main()
