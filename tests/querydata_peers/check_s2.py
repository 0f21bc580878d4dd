"""Decodes each S2 stream with the reference reader: the output must equal
the uncompressed object, and a stream with one flipped CRC bit must be
refused."""
import subprocess
import sys


def decode(decoder, data):
    return subprocess.run([decoder], input=data, capture_output=True)


def main():
    decoder, folder, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False
    for name in names:
        with open("%s/%s.native" % (folder, name), "rb") as f:
            plain = f.read()
        with open("%s/%s.native.s2" % (folder, name), "rb") as f:
            stream = f.read()
        got = decode(decoder, stream)
        if got.returncode != 0 or got.stdout != plain:
            print("%s: decoded %d bytes (exit %d, %s), want %d" %
                  (name, len(got.stdout), got.returncode, got.stderr.decode().strip(), len(plain)))
            failed = True
            continue
        if len(stream) > 10:
            # Byte 14 is in the CRC of the first data chunk (after the 10-byte
            # stream identifier and the chunk's 4-byte header).
            bad = bytearray(stream)
            bad[14] ^= 0x01
            got = decode(decoder, bytes(bad))
            if got.returncode == 0 or b"crc" not in got.stderr.lower():
                print("%s: flipped CRC bit not refused (exit %d, %s)" %
                      (name, got.returncode, got.stderr.decode().strip()))
                failed = True
                continue
        print("%s: %d bytes ok" % (name, len(plain)))
    sys.exit(1 if failed else 0)


main()
