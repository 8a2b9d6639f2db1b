#!/usr/bin/env python3
"""libtav.so from another language: Python loads it with ctypes, opens a
signed archive trusting its signer's certificate, lists it and reads an entry;
the same archive with one byte changed and a certificate of another key are
refused with messages.

    ctypes_test.py LIBRARY NSS_FIXTURE_DIR
"""
import ctypes
import os
import sys
import tempfile

library_path, fixture = sys.argv[1], sys.argv[2]
tav = ctypes.CDLL(library_path)

c_error_p = ctypes.c_void_p
tav.tav_error_new.restype = c_error_p
tav.tav_error_free.argtypes = [c_error_p]
tav.tav_error_count.restype = ctypes.c_uint64
tav.tav_error_count.argtypes = [c_error_p]
tav.tav_error_message.restype = ctypes.c_char_p
tav.tav_error_message.argtypes = [c_error_p, ctypes.c_uint64]
tav.tav_trust_new.restype = ctypes.c_void_p
tav.tav_trust_free.argtypes = [ctypes.c_void_p]
tav.tav_trust_add_certificate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64,
                                          c_error_p]
tav.tav_archive_open.argtypes = [ctypes.c_char_p, ctypes.c_void_p,
                                 ctypes.POINTER(ctypes.c_void_p), c_error_p]
tav.tav_archive_free.argtypes = [ctypes.c_void_p]
tav.tav_archive_entry_count.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64),
                                        c_error_p]
tav.tav_archive_read_entry.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p,
                                       ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint64),
                                       c_error_p]

failures = []


def messages(error):
    return [tav.tav_error_message(error, i).decode()
            for i in range(tav.tav_error_count(error))]


def open_archive(path, certificate_path):
    """(status, handle, messages) of opening path trusting the certificate."""
    error = tav.tav_error_new()
    trust = tav.tav_trust_new()
    with open(certificate_path, "rb") as f:
        pem = f.read()
    handle = ctypes.c_void_p()
    status = tav.tav_trust_add_certificate(trust, pem, len(pem), error)
    if status == 0:
        status = tav.tav_archive_open(path.encode(), trust, ctypes.byref(handle), error)
    said = messages(error)
    tav.tav_trust_free(trust)
    tav.tav_error_free(error)
    return status, handle, said


signer0 = os.path.join(fixture, "signing", "exports", "signer0.cert.pem")
signer1 = os.path.join(fixture, "signing", "exports", "signer1.cert.pem")
signed = os.path.join(fixture, "archives", "signed-one.tav")

status, handle, said = open_archive(signed, signer0)
if status != 0:
    failures.append("a signed archive did not open: %s" % said)
else:
    error = tav.tav_error_new()
    count = ctypes.c_uint64()
    if tav.tav_archive_entry_count(handle, ctypes.byref(count), error) != 0 or count.value != 3:
        failures.append("entry count %d: %s" % (count.value, messages(error)))
    buffer = ctypes.create_string_buffer(16)
    size = ctypes.c_uint64()
    if tav.tav_archive_read_entry(handle, b"c", buffer, 16, ctypes.byref(size), error) != 0:
        failures.append("reading c failed: %s" % messages(error))
    elif buffer.raw[:size.value] != b"0123456789":
        failures.append("c holds %r" % buffer.raw[:size.value])
    tav.tav_error_free(error)
    tav.tav_archive_free(handle)

with tempfile.TemporaryDirectory() as scratch:
    changed = os.path.join(scratch, "changed.tav")
    with open(signed, "rb") as f:
        data = f.read()
    with open(changed, "wb") as f:
        f.write(data.replace(b"hello", b"jello", 1))
    for label, path, certificate in [("changed content", changed, signer0),
                                     ("another key", signed, signer1)]:
        status, handle, said = open_archive(path, certificate)
        if status == 0:
            failures.append("%s: opened" % label)
            tav.tav_archive_free(handle)
        elif not said or said[-1] != "ERROR: the archive did not verify: " + path:
            failures.append("%s: messages %s" % (label, said))

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print("libtav verified an archive through ctypes")
