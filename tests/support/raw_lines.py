"""A bare line client for the mail servers' tests: commands and reply lines over a plain socket, every read
bounded by the socket's time-out."""
import socket


class Raw:
    def __init__(self, port, timeout=10):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def cmd(self, text):
        self.s.sendall(text.encode("latin-1") + b"\r\n")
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

    def close(self):
        self.s.close()
