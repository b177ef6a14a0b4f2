"""What both ends of a gateway's uplink agree on, shared by tools/cloud-endpoint and the tests'
cloud peer (tests/support/cloud_peer.py): the lab PKI, the checks a renewal request passes, the
reading of device frames (and of their ids with acknowledged delivery), and the limits a device
port keeps.

Debian packages only: python3, python3-cryptography.
"""

import datetime
import ipaddress
import json
import math
import os
import socket
import ssl
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, SignatureAlgorithmOID

STREAM_PATH = "/devices/telemetry/stream"
RENEW_PATH = "/devices/renew"

# A client that connects and then says nothing must not hold a connection for long.
TLS_HANDSHAKE_TIMEOUT_S = 10.0


# --------------------------------------------------------------------------
# Text forms

def rfc3339(when):
    """UTC, whole seconds: a datetime or epoch seconds; None stays None."""
    if when is None:
        return None
    if isinstance(when, (int, float)):
        when = datetime.datetime.fromtimestamp(when, datetime.timezone.utc)
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def serial_hex(number):
    """Serial as upper-case hex, two digits per byte.

    This is the form Python's ssl module and `openssl x509 -serial` print, so serials seen on a
    connection and serials of signed certificates compare directly.
    """
    if number == 0:
        return "00"
    return number.to_bytes((number.bit_length() + 7) // 8, "big").hex().upper()


def split_pem_certs(text):
    marker_end = "-----END CERTIFICATE-----"
    certs = []
    for block in text.split(marker_end):
        start = block.find("-----BEGIN CERTIFICATE-----")
        if start >= 0:
            certs.append(block[start:] + marker_end + "\n")
    return certs


# --------------------------------------------------------------------------
# Files

def write_private(path, data):
    """Write a file only its owner can read, replacing any old one in one step."""
    path = Path(path)
    tmp = path.with_name(".%s.tmp-%d" % (path.name, os.getpid()))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def write_public(path, data):
    path = Path(path)
    tmp = path.with_name(".%s.tmp-%d" % (path.name, os.getpid()))
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


# --------------------------------------------------------------------------
# Certificates

def general_name(text):
    try:
        return x509.IPAddress(ipaddress.ip_address(text))
    except ValueError:
        return x509.DNSName(text)


def same_key(private_key, cert):
    def spki(public_key):
        return public_key.public_bytes(serialization.Encoding.DER,
                                       serialization.PublicFormat.SubjectPublicKeyInfo)
    return spki(private_key.public_key()) == spki(cert.public_key())


def sign_certificate(ca_cert, ca_key, subject, public_key, not_before, not_after,
                     server_names=None, serial=None):
    """A leaf certificate from the CA: a client certificate, or with server_names (DNS names
    and IP addresses as text) a server certificate naming them."""
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(ca_cert.subject)
        .public_key(public_key)
        .serial_number(serial if serial is not None else x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=False,
            crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
    )
    if server_names is None:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    else:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        builder = builder.add_extension(
            x509.SubjectAlternativeName([general_name(n) for n in server_names]), critical=False)
    builder = (
        builder
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_cert.public_key()),
                       critical=False)
    )
    return builder.sign(ca_key, hashes.SHA256())


def create_ca(common_name, days=3650):
    """A new P-256 CA: (certificate, key)."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    start = now_utc() - datetime.timedelta(minutes=5)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name).issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(start + datetime.timedelta(days=days))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=False, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True,
            crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                       critical=False)
        .sign(key, hashes.SHA256())
    )
    return cert, key


def names_in(cert):
    """The DNS names and IP addresses (as text) a server certificate is valid for."""
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return set()
    return {str(n.value) for n in san
            if isinstance(n, (x509.DNSName, x509.IPAddress))}


# --------------------------------------------------------------------------
# Renewal requests

class CsrProblem:
    """Why a renewal request is not signed: a short code with its detail for the test peer's
    events, and a sentence for people."""

    def __init__(self, code, message, detail=None):
        self.code = code
        self.detail = detail
        self.message = message

    def __str__(self):
        return self.code if self.detail is None else "%s: %s" % (self.code, self.detail)


def check_csr(csr_pem, client_cn):
    """Return (csr, None) when the request may be signed, else (csr or None, CsrProblem)."""
    try:
        csr = x509.load_pem_x509_csr(csr_pem.encode("utf-8"))
    except (ValueError, UnicodeError) as exc:
        return None, CsrProblem("csr_unparsable", "the CSR is not a PEM certificate request",
                                exc)
    try:
        key = csr.public_key()
    except (ValueError, TypeError) as exc:
        return None, CsrProblem("csr_key_unparsable", "the CSR's key cannot be read", exc)
    if not isinstance(key, ec.EllipticCurvePublicKey):
        return csr, CsrProblem("key_not_ec", "the CSR's key is not a P-256 key",
                               type(key).__name__)
    if not isinstance(key.curve, ec.SECP256R1):
        return csr, CsrProblem("wrong_curve", "the CSR's key is not a P-256 key", key.curve.name)
    if csr.signature_algorithm_oid != SignatureAlgorithmOID.ECDSA_WITH_SHA256:
        name = getattr(csr.signature_algorithm_oid, "_name", None)
        return csr, CsrProblem("wrong_signature_algorithm",
                               "the CSR is not signed with ECDSA-SHA256",
                               name or csr.signature_algorithm_oid.dotted_string)
    if not csr.is_signature_valid:
        return csr, CsrProblem("bad_signature", "the CSR's signature is wrong")
    rdns = list(csr.subject.rdns)
    attrs = list(csr.subject)
    if len(rdns) != 1 or len(attrs) != 1 or attrs[0].oid != NameOID.COMMON_NAME:
        return csr, CsrProblem("subject_not_single_cn",
                               "the CSR's subject is not a single common name",
                               csr.subject.rfc4514_string())
    if attrs[0].value != client_cn:
        return csr, CsrProblem("cn_mismatch",
                               "the CSR names another device than the client certificate",
                               "csr %r, client certificate %r" % (attrs[0].value, client_cn))
    return csr, None


def renewal_csr(body):
    """The CSR text of a renewal body, or (None, code, sentence) when there is none."""
    try:
        payload = json.loads(body)
    except (ValueError, RecursionError):
        return None, "body_not_json", "the body is not JSON"
    if not isinstance(payload, dict) or not isinstance(payload.get("csr"), str):
        return None, "no_csr_string", "the body is not a JSON object with a csr string"
    return payload["csr"], None, None


# --------------------------------------------------------------------------
# Device frames

def parse_frame(text):
    """Decode one device frame: (type, ts, channels or None, problem or None).

    Whatever a device sends, this returns: nesting too deep for the decoder, numbers too large
    for a float and anything else unreadable become a problem, never an exception.
    """
    return read_frame(text)[:4]


def read_frame(text):
    """parse_frame's answer and, last, the decoded JSON object (None when the text is not one),
    for the members parse_frame does not look at (the frame id)."""
    try:
        value = json.loads(text)
    except RecursionError:
        return None, None, None, "nested too deeply", None
    except ValueError as exc:
        # Also the integers longer than Python converts (ValueError since 3.11).
        return None, None, None, "not JSON" if isinstance(exc, json.JSONDecodeError) \
            else "not JSON: %s" % str(exc)[:100], None
    if not isinstance(value, dict):
        return None, None, None, "not a JSON object", None
    kind = value.get("type")
    if not isinstance(kind, str):
        return None, None, None, "no type", value
    ts = value.get("ts") if isinstance(value.get("ts"), str) else None
    if kind != "telemetry":
        return kind, ts, None, None, value
    channels = value.get("channels")
    if not isinstance(channels, dict):
        return kind, ts, None, "channels is not an object", value
    clean = {}
    for name, number in channels.items():
        if number is None:
            clean[name] = None
            continue
        if isinstance(number, bool) or not isinstance(number, (int, float)):
            return kind, ts, None, "channel value is not a number", value
        try:
            number = float(number)
        except OverflowError:
            return kind, ts, None, "channel value is too large for a number", value
        if not math.isfinite(number):
            return kind, ts, None, "channel value is not a finite number", value
        clean[name] = number
    return kind, ts, clean, None, value


# --------------------------------------------------------------------------
# Acknowledged delivery
#
# A client that offers ACK_SUBPROTOCOL on the upgrade and has it selected adds an "id" to every
# text frame; the server stores each frame once per (device, id) and answers, once its store has
# committed them, {"type":"ack","id":N}: every frame of that connection up to N is stored.

ACK_SUBPROTOCOL = "tarvane.ack.v1"
# Ids are whole numbers from 1 to below 2^53: exact in a double, so every JSON reader keeps them.
FRAME_ID_END = 2 ** 53


def frame_id(value):
    """The id a decoded frame carries: (id, None); (None, None) when it has none (also when the
    text was no JSON object: there is nothing to read one from); (None, problem) when its id is
    not one."""
    if not isinstance(value, dict) or "id" not in value:
        return None, None
    number = value["id"]
    if isinstance(number, bool) or not isinstance(number, int):
        return None, "id is not an integer"
    if not 1 <= number < FRAME_ID_END:
        return None, "id is not from 1 to 2^53 - 1"
    return number, None


def ack_text(number):
    return '{"type":"ack","id":%d}' % number


# --------------------------------------------------------------------------
# TLS

def server_tls_context(cert, key, ca, alpn=None):
    """A TLS 1.2/1.3 server context that requires a client certificate from ca."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(cafile=ca)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def handshake_refusal(exc):
    """A sentence for a failed server-side TLS handshake."""
    reason = getattr(exc, "reason", None)
    verify = getattr(exc, "verify_message", None)
    if reason == "PEER_DID_NOT_RETURN_A_CERTIFICATE":
        return "no client certificate"
    if reason == "CERTIFICATE_VERIFY_FAILED" or verify:
        return "client certificate refused: %s" % (verify or "verification failed")
    if reason == "HTTP_REQUEST":
        return "plain HTTP on the TLS port"
    if isinstance(exc, ssl.SSLError):
        return "TLS handshake failed: %s" % (reason or str(exc))[:200]
    if isinstance(exc, (ConnectionResetError, BrokenPipeError, EOFError)):
        return "closed during the TLS handshake"
    return "TLS handshake failed: %s" % (str(exc) or type(exc).__name__)[:200]


def host_names():
    """This host's name and fully qualified name, as far as they are known."""
    names = []
    for name in (socket.gethostname(), socket.getfqdn()):
        if name and name not in names and name != "localhost":
            names.append(name)
    return names


def peer_certificate(transport):
    """What the TLS layer proved about the client of one connection: its address ("ip:port") and
    its certificate's common name, serial, notBefore and notAfter (the ssl module's texts), each
    None when not known."""
    seen = dict(peer=None, cn=None, serial=None, not_before=None, not_after=None)
    if transport is None:
        return seen
    peer = transport.get_extra_info("peername")
    if peer:
        seen["peer"] = "%s:%s" % (peer[0], peer[1])
    cert = transport.get_extra_info("peercert") or {}
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                seen["cn"] = value
    seen["serial"] = cert.get("serialNumber")
    seen["not_before"] = cert.get("notBefore")
    seen["not_after"] = cert.get("notAfter")
    return seen
