"""A bare line client for the local servers' tests: commands, writes cut into pieces and reply lines over a plain
loopback socket. Every wait is bounded: each read by the socket's time-out, each line by the same time in all."""
import socket
import time


class Raw:
    def __init__(self, port, timeout=10):
        self.timeout = timeout
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def line_or_none(self):
        """The next reply line, or None when the server closed (or reset) the connection first."""
        deadline = time.monotonic() + self.timeout
        while b"\r\n" not in self.buf:
            if time.monotonic() > deadline:
                raise TimeoutError("no reply line: %r" % self.buf[:200])
            try:
                chunk = self.s.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def line(self):
        """The next reply line; EOFError when the server closed the connection first."""
        line = self.line_or_none()
        if line is None:
            raise EOFError(self.buf)
        return line

    def send(self, data, piece=0):
        """Sends the bytes, in writes of `piece` bytes a short pause apart when piece is given."""
        piece = piece or len(data)
        for at in range(0, len(data), piece):
            self.s.sendall(data[at:at + piece])
            if piece < len(data):
                time.sleep(0.005)

    def cmd(self, text):
        self.send(text.encode("latin-1") + b"\r\n")
        return self.line()

    def block(self):
        """The lines of a multi-line reply up to its "." line."""
        lines = []
        for _ in range(100000):
            line = self.line()
            if line == ".":
                return lines
            lines.append(line)
        raise AssertionError("no end of block")

    def closed(self):
        """True when the server ends the connection (within the time-out) after what it still sends."""
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            try:
                chunk = self.s.recv(65536)
            except ConnectionResetError:
                return True
            except socket.timeout:
                return False
            if not chunk:
                return True
        return False

    def close(self):
        self.s.close()
