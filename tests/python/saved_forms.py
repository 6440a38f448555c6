"""The two forms of a saved object, for tests that forge saved bytes.

An object saved now is its header (magic "SCVU"), then a checked section: the content's length (uint64), the
content, and a CRC-32 of header, content and length. An object saved before checksums were written is its header
(magic "XRVU") and the content alone; objects nested in another are still written that way, covered by the outer
checksum."""
import struct
import zlib

CHECKED, EARLIER = b"SCVU", b"XRVU"


def header_size(buf):
    (name_length,) = struct.unpack_from("<i", buf, 8)
    return 12 + name_length + 4


def content(buf):
    """The content of a saved object of either form."""
    size = header_size(buf)
    return buf[size + 8:-4] if buf[:4] == CHECKED else buf[size:]


def sealed(header, body):
    """A saved object of the current form from its header and content, its length and checksum written anew as a
    forger would, so that the load reaches the checks behind them."""
    header = CHECKED + header[4:]
    length = struct.pack("<Q", len(body))
    return header + length + body + struct.pack("<I", zlib.crc32(header + body + length))


def resealed(buf):
    """A saved object whose content a test changed, sealed again."""
    return sealed(buf[:header_size(buf)], content(buf))


def resealed_cuts_and_extension(buf):
    """The saved object with its content cut short by 1 and by 3 bytes, or followed by 5 bytes more, each sealed
    again: only parsing the content can refuse them."""
    head, body = buf[:header_size(buf)], content(buf)
    return [sealed(head, body[:-1]), sealed(head, body[:-3]), sealed(head, body + b"\x07" * 5)]


def class_name(buf):
    (name_length,) = struct.unpack_from("<i", buf, 8)
    return buf[12:12 + name_length].rstrip(b"\0").decode()


def _engine_object_end(buf, at):
    """Where the back end's saved object at `at` ends: its 24-byte header states its stored size at offset 16."""
    assert buf[at:at + 4] == b"ULVK", "not a SEAL_CKKS tile"
    (stored,) = struct.unpack_from("<Q", buf, at + 16)
    return at + 24 + stored


def _without_tile_marks(body, name):
    # A tile's mark (whether it holds complex data) follows its data in the checked form only.
    if name in ("CTile", "PTile"):
        return body[:-1]
    if name not in ("CTileTensor", "PTileTensor") or EARLIER not in body:
        return body
    at = body.index(EARLIER)
    out = body[:at]
    while at < len(body):
        end = _engine_object_end(body, at + header_size(body[at:]))
        out += body[at:end]
        at = end + 1
    return out


def earlier(buf):
    """The same object in the form without a checksum, as it is nested in another saved object. Its tiles keep the
    mark that follows their data within a checked section; a file saved before checksums is earlier_file."""
    return EARLIER + buf[4:header_size(buf)] + content(buf)


def earlier_file(buf):
    """The same object as a file saved before checksums wrote it: tiles, alone or in a tile tensor (SEAL_CKKS
    ones), without the mark that follows their data in the checked form."""
    return EARLIER + buf[4:header_size(buf)] + _without_tile_marks(content(buf), class_name(buf))
