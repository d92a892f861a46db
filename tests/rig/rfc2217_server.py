#!/usr/bin/python3
"""An RFC 2217 server in front of one serial device, built on python3-serial's
serial.rfc2217.PortManager: a second, independent server for the tests of the
network port besides ser2net.

    rfc2217_server.py DEVICE PORT

Listens on 127.0.0.1:PORT only. One client at a time: the device is opened
when a client connects and closed when it leaves; a client that comes while
another is served waits until that one has left. Ends on SIGTERM or SIGINT.
"""
import signal
import socket
import sys
import threading

import serial
import serial.rfc2217


class WithoutModemLines:
    """The serial port as PortManager sees it. A pseudo-terminal has no modem
    lines: setting one is ignored and every status line reads as off, as on a
    serial port with nothing wired to them."""

    _controls = ("dtr", "rts", "break_condition")
    _status = ("cts", "dsr", "ri", "cd")

    def __init__(self, port):
        object.__setattr__(self, "_port", port)

    def __getattr__(self, name):
        try:
            return getattr(self._port, name)
        except OSError:
            if name in self._status:
                return False
            raise

    def __setattr__(self, name, value):
        try:
            setattr(self._port, name, value)
        except OSError:
            if name not in self._controls:
                raise


class Connection:
    """The network side for PortManager: whole writes, from either thread."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            try:
                self.sock.sendall(data)
            except OSError:
                pass  # the client left; the reading side notices


def serve(client, device):
    port = serial.serial_for_url(device, baudrate=115200, timeout=None, do_not_open=True)
    port.open()
    connection = Connection(client)
    manager = serial.rfc2217.PortManager(WithoutModemLines(port), connection)
    running = True

    def device_to_network():
        while running:
            try:
                data = port.read(port.in_waiting or 1)
            except (serial.SerialException, OSError, TypeError):
                break
            if data:
                connection.write(b"".join(manager.escape(data)))

    reader = threading.Thread(target=device_to_network, daemon=True)
    reader.start()
    try:
        while True:
            try:
                data = client.recv(4096)
            except OSError:
                break
            if not data:
                break
            port.write(b"".join(manager.filter(data)))
    finally:
        running = False
        port.cancel_read()
        reader.join()
        port.close()
        client.close()


def main():
    device, tcp_port = sys.argv[1], int(sys.argv[2])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", tcp_port))
    listener.listen(4)
    try:
        while True:
            client, _ = listener.accept()
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                serve(client, device)
            except (serial.SerialException, OSError) as error:
                print("rfc2217_server: %s" % error, file=sys.stderr)
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
