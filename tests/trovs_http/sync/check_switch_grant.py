#!/usr/bin/python3
"""Checks one switch-grant request body as our API server would, written from the format.

check_switch_grant.py CODE PUBLIC_KEY_BASE64 BODY
Prints "ok", or the first thing wrong with the body.
"""
import base64
import hashlib
import json
import sys

import nacl.exceptions
import nacl.signing

# Pinned here on their own: the service's labels must equal these bytes.
VERIFIER_LABEL = b"trov-switch-verifier-1"
SIGN_LABEL = b"trov-switch1\x00"
KEYS = ["id", "signature", "switch_code_verifier", "timestamp"]


def check(code, public_key, body):
    grant = json.loads(body)
    if list(grant.keys()) != KEYS:
        return "keys %s" % list(grant.keys())
    if json.dumps(grant, separators=(",", ":")) != body:
        return "not compact JSON"
    if not all(isinstance(grant[k], str) for k in KEYS):
        return "a member is not text"
    digest = base64.b64encode(hashlib.sha256(code.encode()).digest())
    verifier = base64.b64encode(hashlib.sha256(VERIFIER_LABEL + digest).digest()).decode()
    if grant["switch_code_verifier"] != verifier:
        return "verifier"
    signed = b"\x00".join(
        [SIGN_LABEL + grant["id"].encode(), verifier.encode(), grant["timestamp"].encode()])
    try:
        nacl.signing.VerifyKey(base64.b64decode(public_key)).verify(
            signed, base64.b64decode(grant["signature"], validate=True))
    except (nacl.exceptions.BadSignatureError, ValueError):
        return "signature"
    return "ok"


if __name__ == "__main__":
    print(check(sys.argv[1], sys.argv[2], sys.argv[3]))
