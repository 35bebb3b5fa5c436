#!/usr/bin/env python3
"""Lists a vorlan launcher, written from docs/format.md alone.

Prints what `vorlan-pack list --json` prints but for the "installed" part,
checking every checksum and the index on the way. Needs Python's standard
library and the zstd program; uses nothing of vorlan's.
Usage: format_reader.py LAUNCHER [LISTING]
With LISTING, the output of `vorlan-pack list --json` for LAUNCHER, it
prints nothing but the first difference from it, and exits 1 if there is one.
"""
import json
import struct
import subprocess
import sys
import zlib

MACHINES = {62: "x86-64", 183: "aarch64"}
SIGNALS = ("HUP INT QUIT ILL TRAP ABRT BUS FPE KILL USR1 SEGV USR2 PIPE ALRM TERM "
           "STKFLT CHLD CONT STOP TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF WINCH IO PWR SYS").split()


def fail(message):
    sys.exit(f"format_reader: {message}")


def signal_name(number):
    if number <= len(SIGNALS):
        return SIGNALS[number - 1]
    if number == 34:
        return "RTMIN"
    if number == 64:
        return "RTMAX"
    return f"RTMIN+{number - 34}" if number <= 49 else f"RTMAX-{64 - number}"


def sections(data):
    if data[:6] != b"\x7fELF\x02\x01":
        fail("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    entsize, count, names_index = struct.unpack_from("<HHH", data, 0x3a)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * entsize) for i in range(count)]
    if count == 0 or names_index == 0xffff:
        count = count or headers and headers[0][5]
        headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * entsize) for i in range(count)]
        names_index = headers[0][6] if names_index == 0xffff else names_index
    names = headers[names_index]
    found = {}
    for name, _, _, _, offset, size, *_ in headers:
        start = names[4] + name
        found[data[start:data.index(b"\0", start)].decode()] = data[offset:offset + size]
    return found


def text(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("utf-8", "surrogateescape"), end + 1


def zstd(data):
    return subprocess.run(["zstd", "-dcq"], input=data, stdout=subprocess.PIPE, check=True).stdout


KINDS = {0: "file", 2: "link", 4: "directory", 8: "hardlink", 16: "copy"}


def check_source(entry, flags, seen):
    """A hard link's or copy's source: an earlier record of the same content."""
    source = seen.get(entry["source"])
    if source is None:
        fail(f"{entry['name']}: its source {entry['source']!r} is no earlier file")
    if entry["kind"] == "hardlink" and source[0]["kind"] == "hardlink":
        fail(f"{entry['name']}: its source {entry['source']!r} is a hard link itself")
    if entry["kind"] == "copy" and source[0]["kind"] not in ("file", "executable"):
        fail(f"{entry['name']}: its source {entry['source']!r} holds no content")
    if (source[0]["size"], source[0]["crc32"]) != (entry["size"], entry["crc32"]):
        fail(f"{entry['name']}: its source {entry['source']!r} has another size or checksum")
    if entry["kind"] == "hardlink" and (source[1] ^ flags) & 1:
        fail(f"{entry['name']}: its source {entry['source']!r} differs in its execute bit")


def records(stream, with_content):
    """The records up to the end record, the ordinal of each sized record
    by name, and the offset just past the end record."""
    out, seen, at = [], {}, 0
    while True:
        name, at = text(stream, at)
        if not name:
            return out, seen, at
        flags = stream[at]
        at += 1
        kind = flags & ~1
        if kind not in KINDS or flags & 1 and kind not in (0, 8, 16):
            fail(f"{name}: flags {flags:#04x} are of no one kind")
        if kind == 2:
            target, at = text(stream, at)
            out.append({"kind": "link", "name": name, "target": target})
            continue
        if kind == 4:
            out.append({"kind": "directory", "name": name})
            continue
        size, checksum = struct.unpack_from("<QI", stream, at)
        at += 12
        entry = {"kind": "executable" if flags == 1 else KINDS[kind], "size": size, "crc32": f"{checksum:08x}",
                 "name": name}
        if kind:
            entry["source"], at = text(stream, at)
            check_source(entry, flags, seen)
        elif with_content:
            crc = zlib.crc32(stream[at:at + size]) or 1
            if crc != checksum:
                fail(f"{name}: content CRC-32 {crc:08x}, stored {checksum:08x}")
            at += size
        seen[name] = (entry, flags, len(out))
        out.append(entry)


def check_index(index, identity, entries, seen, attached_size):
    size, = struct.unpack_from("<Q", index)
    if size == 0:
        return
    index = index[8:8 + size]
    if index[:4] != b"QVI1" or index[4:36] != identity:
        fail("the index is not this launcher's")
    if zlib.crc32(index[:-4]) != struct.unpack_from("<I", index, len(index) - 4)[0]:
        fail("the index's checksum does not match")
    at, blocks = 4 + 32, {}
    while at < len(index) - 4:
        magic = b"QVI1" if at == 36 else index[at:at + 4]
        at += 0 if at == 36 else 4
        encoding, decoded_size, body_size = struct.unpack_from("<BQQ", index, at)
        body = index[at + 17:at + 17 + body_size]
        blocks[magic] = zstd(body) if encoding == 1 else body
        if len(blocks[magic]) != decoded_size:
            fail(f"index block {magic} decodes to the wrong size")
        at += 17 + body_size
    if records(blocks[b"QVI1"], False)[0] != entries:
        fail("the index's records differ from the entry stream's")
    times = blocks.get(b"QVT1", b"")
    if times and len(times) != 12 * len(entries):
        fail("the index's times do not match the records")
    for k, entry in enumerate(entries if times else []):
        time = times[12 * k:12 * k + 12]
        if entry["kind"] in ("link", "directory") and time != bytes(12):
            fail(f"{entry['name']}: the index gives a {entry['kind']} a time")
        if entry["kind"] == "hardlink":
            source = seen[entry["source"]][2]
            if time != times[12 * source:12 * source + 12]:
                fail(f"{entry['name']}: the index's time differs from its source's")
    frames = [struct.unpack_from("<QQ", blocks.get(b"QVF1", b""), k) for k in range(0, len(blocks.get(b"QVF1", b"")), 16)]
    if frames and (frames[0] != (3, 0) or any(b[0] <= a[0] or b[1] < a[1] for a, b in zip(frames, frames[1:]))
                   or frames[-1][0] >= attached_size - 8):
        fail("the index's list of frames is out of order")


def command(section):
    """argv[0]'s mode, the fixed arguments and the variables."""
    size, = struct.unpack_from("<Q", section)
    if size > len(section) - 8:
        fail("the command section is shorter than its length")
    settings, at = section[8:8 + size], 1
    if not settings:
        return "launcher", [], []
    texts = []
    for _ in range(2):
        if at + 4 > len(settings):
            fail("the command section ends inside a count")
        count, = struct.unpack_from("<I", settings, at)
        at += 4
        texts.append([])
        for _ in range(count):
            if settings.find(b"\0", at) < 0:
                fail("a text of the command section has no end")
            one, at = text(settings, at)
            texts[-1].append(one)
    if at != len(settings):
        fail("bytes follow the command section's variables")
    return "program" if settings[0] == 1 else "launcher", texts[0], texts[1]


def main():
    data = open(sys.argv[1], "rb").read()
    found = sections(data)
    machine, = struct.unpack_from("<H", data, 0x12)
    if machine not in MACHINES:
        fail(f"ELF machine {machine} is neither EM_X86_64 nor EM_AARCH64")
    if ".vorlan.attached" not in found or ".vorlan.info" not in found:
        fail("not a vorlan launcher")
    info = found[".vorlan.info"]
    attached_size, = struct.unpack_from("<Q", info)
    spec, at = text(info, 8)
    version, at = text(info, at)
    reuse = ["checksum", "stat"][info[at]] if at < len(info) and info[at] < 2 else "checksum"
    identity = info[at + 1:at + 33]
    at += 33
    grace, forward, stop, progress = 5, 0, 0, 0
    if at + 12 <= len(info):
        grace, forward = struct.unpack_from("<IQ", info, at)
        stop = info[at + 12] if at + 12 < len(info) else 0
        progress = info[at + 13] if at + 13 < len(info) else 0
    name, keep, specs = "", 0xffffffff, [spec]
    if ".vorlan.targets" in found:
        targets = found[".vorlan.targets"]
        keep, = struct.unpack_from("<I", targets)
        name, at = text(targets, 4)
        specs = []
        while True:
            one, at = text(targets, at)
            if not one:
                break
            specs.append(one)

    argv0, arguments, environment = command(found.get(".vorlan.command", b"\0" * 8))

    attached = found[".vorlan.attached"][:attached_size]
    if attached[:3] != b"QVZ" or struct.unpack_from("<Q", attached, attached_size - 8)[0] != attached_size - 8:
        fail("the attached data's magic or trailer is wrong")
    stream = zstd(attached[3:-8])
    entries, seen, end = records(stream, True)
    if end != len(stream):
        fail("bytes follow the end record")
    check_index(found.get(".vorlan.index", b"\0" * 8), identity, entries, seen, attached_size)

    files = [e for e in entries if "size" in e]
    listing = {
        "name": name, "target_spec": spec, "target_specs": specs,
        "keep_builds": "all" if keep == 0xffffffff else keep, "version": version, "reuse": reuse,
        "stop_signal": ["interrupt", "same"][stop] if stop < 2 else "interrupt",
        "stop_grace_seconds": grace,
        "forward_signals": [signal_name(n) for n in range(1, 65) if forward >> (n - 1) & 1],
        "progress": ["terminal", "never"][progress] if progress < 2 else "terminal",
        "architecture": MACHINES[machine],
        "argv0": argv0, "arguments": arguments, "environment": environment,
        "entries": entries,
        "totals": {"entries": len(entries), "files": len(files), "links": sum(e["kind"] == "link" for e in entries),
                   "content_bytes": sum(e["size"] for e in files), "stream_bytes": len(stream),
                   "compressed_bytes": attached_size, "ratio": float(f"{len(stream) / attached_size:.2f}")},
    }
    if len(sys.argv) < 3:
        print(json.dumps(listing, indent=2))
        return
    theirs = json.load(open(sys.argv[2], encoding="utf-8", errors="surrogateescape"))
    theirs.pop("installed", None)
    for key in sorted(set(listing) | set(theirs)):
        if listing.get(key) != theirs.get(key):
            fail(f"{key}: read {listing.get(key)!r}, listed {theirs.get(key)!r}")


main()
