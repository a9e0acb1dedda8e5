"""Rendezvous packets built and read by the pure-Python protobuf runtime, for cross-checks.

  rendezvous_peer.py generate SEED COUNT   one JSON line per packet: {"hex", "value"}
  rendezvous_peer.py decode FILE           per hex line of FILE: {"value"} or {"error"}

A value lists every field by name from the message descriptor (see listing()). Run it with
PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python and the generated modules on PYTHONPATH.
"""

import json
import random
import sys

from google.protobuf import descriptor as _descriptor
from google.protobuf.internal import api_implementation

import rendezvous_extra_pb2 as extra_pb2
import rendezvous_pb2 as pb2

FD = _descriptor.FieldDescriptor


def scalar(field, value):
    if field.type == FD.TYPE_BYTES:
        return value.hex()
    return value


def unknown_listing(message):
    out = []
    for u in message.UnknownFields():
        data = u.data.hex() if isinstance(u.data, bytes) else u.data
        out.append([u.field_number, u.wire_type, data])
    return out


def listing(message):
    """Known fields by name (defaults included), the set member of each oneof, unknown fields."""
    out = {}
    for field in message.DESCRIPTOR.fields:
        if field.containing_oneof is not None:
            continue
        value = getattr(message, field.name)
        if field.label == FD.LABEL_REPEATED:
            if field.type == FD.TYPE_MESSAGE:
                out[field.name] = [listing(v) for v in value]
            else:
                out[field.name] = [scalar(field, v) for v in value]
        elif field.type == FD.TYPE_MESSAGE:
            out[field.name] = listing(value) if message.HasField(field.name) else None
        else:
            out[field.name] = scalar(field, value)
    for oneof in message.DESCRIPTOR.oneofs:
        name = message.WhichOneof(oneof.name)
        if name is None:
            out[oneof.name] = None
        else:
            field = message.DESCRIPTOR.fields_by_name[name]
            value = getattr(message, name)
            out[oneof.name] = {
                name: listing(value) if field.type == FD.TYPE_MESSAGE else scalar(field, value)
            }
    out["unknown"] = unknown_listing(message)
    return out


INT32 = [0, 1, -1, 127, 128, 300, 2**31 - 1, -(2**31)]
INT64 = [0, 1, -1, 2**63 - 1, -(2**63), 2**40]
UINT32 = [0, 1, 127, 128, 2**32 - 1]
TEXTS = ["", "a", "POST", "h\u00e9", "\u20ac", "\U0001F600", "x" * 200, "\u0000", "/a?b=c"]
BLOBS = [b"", b"\x00", b"\xff\xfe", bytes(range(32)), b"\xc0\x80", bytes(300)]


class Builder:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def value(self, field):
        r = self.rng
        t = field.type
        if t == FD.TYPE_INT32:
            return r.choice(INT32)
        if t == FD.TYPE_INT64:
            return r.choice(INT64)
        if t == FD.TYPE_UINT32:
            return r.choice(UINT32)
        if t == FD.TYPE_BOOL:
            return r.random() < 0.5
        if t == FD.TYPE_STRING:
            return r.choice(TEXTS)
        if t == FD.TYPE_BYTES:
            return r.choice(BLOBS)
        raise ValueError(field.full_name)

    def add_unknown(self, message, low_extra=None):
        """Merges fields the schema does not define, of wire types 0, 1, 2 and 5."""
        r = self.rng
        if r.random() < 0.5:
            return
        high = extra_pb2.ExtraHigh()
        for _ in range(r.randint(1, 3)):
            kind = r.randrange(4)
            if kind == 0:
                high.varint.append(r.choice([0, 1, 2**64 - 1, 300]))
            elif kind == 1:
                high.fixed64.append(r.choice([0, 2**64 - 1, 0x0102030405060708]))
            elif kind == 2:
                high.delimited.append(r.choice(BLOBS))
            else:
                high.fixed32.append(r.choice([0, 2**32 - 1, 7]))
        message.MergeFromString(high.SerializeToString())
        if low_extra is not None and r.random() < 0.5:
            message.MergeFromString(low_extra.SerializeToString())

    def fill(self, message):
        r = self.rng
        for field in message.DESCRIPTOR.fields:
            if field.containing_oneof is not None:
                continue
            if field.label == FD.LABEL_REPEATED:
                for _ in range(r.choice([0, 1, 3])):
                    if field.type == FD.TYPE_MESSAGE:
                        self.fill(getattr(message, field.name).add())
                    else:
                        getattr(message, field.name).append(self.value(field))
            elif field.type == FD.TYPE_MESSAGE:
                if r.random() < 0.6:
                    sub = getattr(message, field.name)
                    sub.SetInParent()
                    if r.random() < 0.7:  # else present at its default
                        self.fill(sub)
            elif r.random() < 0.7:
                setattr(message, field.name, self.value(field))
        for oneof in message.DESCRIPTOR.oneofs:
            choice = r.randrange(3)
            if choice > 0:
                field = oneof.fields[choice - 1]
                # The set member is kept whatever its value: 0, false and empty included.
                default = {FD.TYPE_INT32: 0, FD.TYPE_BOOL: False, FD.TYPE_STRING: "",
                           FD.TYPE_BYTES: b""}[field.type]
                setattr(message, field.name,
                        default if r.random() < 0.4 else self.value(field))
        name = message.DESCRIPTOR.name
        low = None
        if name == "Alternative7":
            low = extra_pb2.ExtraAlternative7(fixed32=5)
        elif name == "Alternative19":
            low = extra_pb2.ExtraAlternative19(delimited=b"\xff")
        self.add_unknown(message, low)

    def packet(self, index):
        packet = pb2.RendezvousPacket()
        alternatives = packet.DESCRIPTOR.oneofs_by_name["union"].fields
        # Every alternative in turn, then an empty packet now and then.
        if index % (len(alternatives) + 1) != len(alternatives):
            field = alternatives[index % (len(alternatives) + 1)]
            member = getattr(packet, field.name)
            member.SetInParent()
            self.fill(member)
        low = extra_pb2.ExtraPacketLow(varint=2**63, fixed64=1, delimited=b"z", fixed32=9)
        self.add_unknown(packet, low)
        return packet


def generate(seed, count):
    builder = Builder(seed)
    for i in range(count):
        data = builder.packet(i).SerializeToString()
        parsed = pb2.RendezvousPacket.FromString(data)
        print(json.dumps({"hex": data.hex(), "value": listing(parsed)}))


def decode(path):
    with open(path, encoding="ascii") as lines:
        for line in lines:
            line = line.strip()
            try:
                packet = pb2.RendezvousPacket.FromString(bytes.fromhex(line))
                print(json.dumps({"value": listing(packet)}))
            except Exception as e:  # pylint: disable=broad-except
                print(json.dumps({"error": str(e)}))


def main():
    if api_implementation.Type() != "python":
        sys.exit("the pure-Python protobuf runtime is required")
    if sys.argv[1] == "generate":
        generate(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "decode":
        decode(sys.argv[2])
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
