#!/usr/bin/python3
"""python-can's socketcand interface against zuntal_gateway (docs/gateway.md).
Usage: socketcand_python.py GATEWAY MONITOR EXAMPLES_DIR"""
import re, socket, subprocess, sys, time, urllib.request

try:
    import can
except ImportError:
    sys.exit(77)  # python3-can is not installed (scripts/setup.sh --test): skipped

gw_exe, mon_exe, examples = sys.argv[1:4]


def check(cond, msg):
    if not cond:
        sys.exit("FAIL: " + msg)


def msg(can_id, data):
    return can.Message(arbitration_id=can_id, data=data, is_extended_id=False)


def recv_id(bus, can_id, secs=5):
    end = time.time() + secs
    while time.time() < end:
        m = bus.recv(0.2)
        if m is not None and m.arbitration_id == can_id:
            return m
    return None


def sdo_upload(bus, node, index, sub):
    bus.send(msg(0x600 + node, [0x40, index & 0xFF, index >> 8, sub, 0, 0, 0, 0]))
    m = recv_id(bus, 0x580 + node)
    check(m is not None and m.dlc == 8 and m.data[0] == 0x41, f"SDO initiate answer: {m}")
    size, text, toggle = int.from_bytes(m.data[4:8], "little"), b"", 0
    while len(text) < size:
        bus.send(msg(0x600 + node, [0x60 | toggle, 0, 0, 0, 0, 0, 0, 0]))
        m = recv_id(bus, 0x580 + node)
        check(m is not None and m.data[0] & 0xF0 == toggle, f"SDO segment: {m}")
        text += bytes(m.data[1:8 - ((m.data[0] >> 1) & 7)])
        toggle ^= 0x10
    return text.decode()


gw = subprocess.Popen([gw_exe, "--can-port", "0", "--http-port", "0", "--socketcand-port", "0",
                       "--restart-pause", "300", "--device", f"0:5:{examples}/zps48.eds"],
                      stdout=subprocess.PIPE, text=True)
mon = None
try:
    first = gw.stdout.readline()
    can_port, http_port, sc_port = (int(re.search(p + r"127\.0\.0\.1:(\d+)", first).group(1))
                                    for p in ("CAN service on ", "http://", "socketcand service on "))
    bus = can.Bus(interface="socketcand", host="127.0.0.1", port=sc_port, channel="zuntal0")
    # A driver client's frame reaches python-can as it was sent, and python-can's reaches it.
    mon = subprocess.Popen([mon_exe, "--gateway", f"127.0.0.1:{can_port}", "--net", "0",
                            "--send", "1AB#0102030405"], stdout=subprocess.PIPE, text=True)
    m = recv_id(bus, 0x1AB)
    check(m is not None and m.dlc == 5 and bytes(m.data) == bytes([1, 2, 3, 4, 5]), f"{m}")
    bus.send(msg(0x1AC, [0xAA, 0xBB]))
    time.sleep(0.5)
    mon.terminate()
    check("1AC#AABB" in mon.communicate(timeout=5)[0].split(), "the driver client missed 1AC")
    # The hosted device hears python-can and answers it, segment by segment.
    check(sdo_upload(bus, 5, 0x1008, 0) == "ZPS-48 Power Supply", "0x1008 of node 5")
    # The reset form drops the connection: python-can's recv answers None on a closed
    # connection as on a quiet bus, its send tells.
    req = urllib.request.Request(f"http://127.0.0.1:{http_port}/Forms/Firmware",
                                 data=b"FWUpdReset=1",
                                 headers={"Authorization": "Basic dGF2cm9hZG06a2l4N3Bhcmxv"})
    check(urllib.request.urlopen(req, timeout=5).status == 200, "reset form")
    for _ in range(50):
        try:
            bus.send(msg(0x1AD, [1]))
            time.sleep(0.1)
        except (OSError, can.CanError):
            break
    else:
        check(False, "python-can's connection was not dropped by the reset")
    bus.shutdown()
    # python-can's Bus retries a refused connection without end: made once the port listens.
    end = time.time() + 10
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", sc_port), 1).close()
            break
        except OSError:
            time.sleep(0.1)
    bus = can.Bus(interface="socketcand", host="127.0.0.1", port=sc_port, channel="zuntal0")
    check(sdo_upload(bus, 5, 0x1008, 0) == "ZPS-48 Power Supply", "0x1008 after the reset")
    bus.shutdown()
    print("python-can over socketcand: OK")
finally:
    for p in (mon, gw):
        if p and p.poll() is None:
            p.terminate()
            p.wait(5)
