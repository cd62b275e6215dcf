"""Archives for the extraction tests, made at test time.

raw_zip() writes an archive byte by byte, so that names, flags and methods
can be what no well-behaved tool would write. The rest uses zipfile.
"""
import struct
import zipfile
import zlib


def raw_zip(path, entries):
    """entries: (name bytes, data bytes, general-purpose flags[, method])."""
    local = b''
    central = b''
    for entry in entries:
        name, data, flags = entry[:3]
        method = entry[3] if len(entry) > 3 else 0
        stored = zlib.compress(data)[2:-4] if method == 8 else data
        crc = zlib.crc32(data)
        offset = len(local)
        local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flags, method, 0, 0,
                             crc, len(stored), len(data), len(name), 0) + name + stored
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 20, flags, method,
                               0, 0, crc, len(stored), len(data), len(name), 0, 0, 0, 0,
                               0o100644 << 16, offset) + name
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries),
                      len(central), len(local), 0)
    with open(path, 'wb') as archive:
        archive.write(local + central + end)


def python_zip(path, entries, method=zipfile.ZIP_DEFLATED, force_zip64=False):
    """entries: (name, data bytes[, method]); a name ending in / is a directory."""
    with zipfile.ZipFile(path, 'w', method) as archive:
        for entry in entries:
            name, data = entry[:2]
            info = zipfile.ZipInfo(name)
            info.compress_type = entry[2] if len(entry) > 2 else method
            if name.endswith('/'):
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b'')
                continue
            info.external_attr = 0o100644 << 16
            with archive.open(info, 'w', force_zip64=force_zip64) as stream:
                stream.write(data)


def flip_byte(path, offset):
    with open(path, 'r+b') as archive:
        archive.seek(offset)
        value = archive.read(1)[0]
        archive.seek(offset)
        archive.write(bytes([value ^ 0xFF]))


def central_directory_offset(path):
    with open(path, 'rb') as archive:
        return archive.read().rfind(b'PK\x01\x02')


def corrupt_crc(path, entry_name):
    """Changes the stored CRC-32 of one entry in both headers."""
    with open(path, 'rb') as archive:
        data = archive.read()
    name = entry_name.encode()
    local = data.find(b'PK\x03\x04')
    while local >= 0:
        name_length = struct.unpack_from('<H', data, local + 26)[0]
        if data[local + 30:local + 30 + name_length] == name:
            flip_byte(path, local + 14)
            break
        local = data.find(b'PK\x03\x04', local + 4)
    central = data.find(b'PK\x01\x02')
    while central >= 0:
        name_length = struct.unpack_from('<H', data, central + 28)[0]
        if data[central + 46:central + 46 + name_length] == name:
            flip_byte(path, central + 16)
            break
        central = data.find(b'PK\x01\x02', central + 4)


def truncate(path, keep):
    with open(path, 'r+b') as archive:
        archive.truncate(keep)
