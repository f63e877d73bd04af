#!/usr/bin/python3
"""Judges every Authenticode signature of a PE file, and every byte of it
outside them.

  signatures.py [--ca FILE] [--tsa-ca FILE] [--signer SHA256]... FILE

The certificate table and the signature's DER are read here (peinfo.py's
reader; nothing in the file is trusted for a bound): one entry, only zeros
after the DER to the next multiple of 8, nothing after the table, the PE
checksum the computed one; each signature (the primary and those nested in
it) with its signer's certificate, its timestamp and any other
unauthenticated attribute. osslsigncode verifies each signature against the
CAs; its result is read signature by signature (its count of verified
signatures and its exit code say "Succeeded" with one of them failed), and
the signatures it reports must be the very ones read here.

Prints KEY=VALUE lines: verdict (good, bad, unsigned or unknown), why (for
bad and unknown), count, and for each signature N from 1: N.kind (primary
or nested), N.subject, N.issuer, N.fingerprint (SHA-256 of the signer's
certificate, upper-case hex), N.timestamp (the time, empty where there is
none). Exit code 0 good, 2 bad or unsigned, 3 unknown (nothing could be
told), 4 bad usage.
"""

import hashlib
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peinfo  # noqa: E402

OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_NESTED = "1.3.6.1.4.1.311.2.4.1"
OID_RFC3161 = "1.3.6.1.4.1.311.3.3.1"
OID_COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
TIMESTAMPS = (OID_RFC3161, OID_COUNTERSIGNATURE)
# osslsigncode verify can fetch revocation lists; a server that never
# answers must not hold the verify for ever.
VERIFY_LIMIT = 120


class Bad(Exception):
    """A signature that does not hold, with what was found."""


class Unknown(Exception):
    """Nothing could be told."""


# --- DER, bounds-checked ---------------------------------------------------

class Element:
    """One DER element of DATA: tag, where its contents start and end."""

    def __init__(self, data, at, end):
        if at + 2 > end or data[at] & 0x1F == 0x1F:
            raise Bad("the signature's DER is cut short or not DER")
        self.data, self.start, self.tag = data, at, data[at]
        first = data[at + 1]
        if first < 0x80:
            header, length = 2, first
        else:
            count = first & 0x7F
            if count == 0 or count > 4 or at + 2 + count > end:
                raise Bad("the signature's DER has a length it cannot have")
            header, length = 2 + count, int.from_bytes(data[at + 2:at + 2 + count], "big")
        self.at = at + header
        self.end = self.at + length
        if self.end > end:
            raise Bad("the signature's DER has an element running past its parent")

    def raw(self):
        return bytes(self.data[self.start:self.end])

    def contents(self):
        return bytes(self.data[self.at:self.end])

    def children(self):
        at = self.at
        while at < self.end:
            child = Element(self.data, at, self.end)
            yield child
            at = child.end

    def expect(self, tag, what):
        if self.tag != tag:
            raise Bad("the signature's DER has %#x where %s should be" % (self.tag, what))
        return self


def oid_text(element):
    body = element.expect(0x06, "an object identifier").contents()
    if not body or body[-1] & 0x80:
        raise Bad("a malformed object identifier in the signature")
    parts, value = [], 0
    for byte in body:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    first = min(parts[0] // 40, 2)
    return ".".join(str(p) for p in [first, parts[0] - 40 * first] + parts[1:])


NAME_KEYS = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.10": "O",
             "2.5.4.11": "OU", "1.2.840.113549.1.9.1": "emailAddress"}


def name_text(name):
    """A Name as OpenSSL's one-line form writes it: /CN=.../O=..."""
    out = []
    for rdn in name.children():
        for pair in rdn.children():
            parts = list(pair.children())
            if len(parts) == 2:
                key = oid_text(parts[0])
                value = parts[1].contents().decode("utf-8", "replace")
                out.append("/%s=%s" % (NAME_KEYS.get(key, key), value))
    return "".join(out)


def serial_text(contents):
    return contents.lstrip(b"\0").hex().upper() or "00"


class Certificate:
    def __init__(self, element):
        self.der = element.raw()
        parts = list(element.expect(0x30, "a certificate").children())
        if not parts:
            raise Bad("an empty certificate in the signature")
        tbs = parts[0].expect(0x30, "a certificate's body")
        fields = list(tbs.children())
        if fields and fields[0].tag == 0xA0:  # [0] version
            fields = fields[1:]
        if len(fields) < 5:
            raise Bad("a certificate in the signature is cut short")
        self.serial = fields[0].expect(0x02, "a certificate's serial").contents()
        self.issuer = fields[2].expect(0x30, "a certificate's issuer").raw()
        self.subject = fields[4].expect(0x30, "a certificate's subject").raw()
        self.subject_text = name_text(fields[4])
        self.fingerprint = hashlib.sha256(self.der).hexdigest().upper()


class Signature:
    """One SignedData: its signer's certificate and unauthenticated
    attributes."""

    def subject_text(self):
        return self.certificate.subject_text if self.certificate else "a signer whose certificate it lacks"

    def __init__(self, content_info, kind):
        self.kind = kind
        parts = list(content_info.expect(0x30, "a ContentInfo").children())
        if len(parts) != 2 or oid_text(parts[0]) != OID_SIGNED_DATA:
            raise Bad("a %s signature that is not PKCS#7 signed data" % kind)
        signed_data = list(parts[1].expect(0xA0, "the signed data").children())
        if len(signed_data) != 1:
            raise Bad("a %s signature with more than its signed data" % kind)
        fields = list(signed_data[0].expect(0x30, "the signed data").children())
        # version, digest algorithms, the signed content, [0] certificates
        # (optional), then the signer infos and nothing else. Revocation
        # lists ([1]) and certificates of other kinds would be bytes nothing
        # checks: Authenticode signatures carry none.
        if len(fields) < 4 or [f.tag for f in fields[:3]] != [0x02, 0x31, 0x30]:
            raise Bad("a %s signature cut short or of another form" % kind)
        rest = fields[3:]
        certificates = []
        if rest and rest[0].tag == 0xA0:
            for child in rest[0].children():
                if child.tag != 0x30:
                    raise Bad("a %s signature carries a certificate of another kind (%#x)" % (kind, child.tag))
                certificates.append(Certificate(child))
            rest = rest[1:]
        if rest and rest[0].tag == 0xA1:
            raise Bad("a %s signature carries revocation lists, which nothing here checks" % kind)
        if len(rest) != 1 or rest[0].tag != 0x31:
            raise Bad("a %s signature with an unexpected part where its signer should be" % kind)
        signer_infos = list(rest[0].children())
        if len(signer_infos) != 1:
            raise Bad("a %s signature with %d signers, where Authenticode has one" % (kind, len(signer_infos)))
        info = list(signer_infos[0].expect(0x30, "the signer's info").children())
        # version, signer, digest algorithm, [0] signed attributes (optional),
        # signature algorithm, signature, [1] unsigned attributes (optional),
        # and nothing else: no part of it left unread.
        shape = [e.tag for e in info]
        if shape and shape[-1] == 0xA1:
            shape = shape[:-1]
        if len(shape) > 3 and shape[3] == 0xA0:
            shape = shape[:3] + shape[4:]
        if len(shape) != 5 or shape[0] != 0x02 or shape[2] != 0x30 or shape[3] != 0x30 or shape[4] != 0x04:
            raise Bad("a %s signature's signer info is not of the form it must have" % kind)
        self.certificate = None
        self.serial = ""
        if info[1].tag == 0x30:
            issuer_serial = list(info[1].children())
            if len(issuer_serial) != 2:
                raise Bad("a %s signature names its signer oddly" % kind)
            issuer = issuer_serial[0].expect(0x30, "the signer's issuer").raw()
            serial = issuer_serial[1].expect(0x02, "the signer's serial").contents()
            self.serial = serial_text(serial)
            for certificate in certificates:
                if certificate.issuer == issuer and certificate.serial == serial:
                    self.certificate = certificate
                    break
        self.issuer_present = bool(self.certificate) and any(
            c.subject == self.certificate.issuer for c in certificates if c is not self.certificate)
        # The certificates a signature carries are outside what it signs:
        # each must be on its signer's chain (by issuer and subject), so
        # that no certificate is a payload of its own.
        self.off_chain = []
        if self.certificate:
            reached = [self.certificate]
            rest = [c for c in certificates if c is not self.certificate]
            grown = True
            while grown:
                grown = False
                for c in list(rest):
                    # A copy of one already reached (a chain file holding
                    # the signer's own certificate, say) is no other.
                    if any(c.subject == r.issuer or c.der == r.der for r in reached):
                        reached.append(c)
                        rest.remove(c)
                        grown = True
            self.off_chain = ["%s (%d bytes)" % (c.subject_text, len(c.der)) for c in rest]
        self.timestamps = 0
        self.nested = []
        self.strays = []
        last = info[-1]
        if last.tag == 0xA1:  # [1] unauthenticated attributes
            for attribute in last.children():
                pair = list(attribute.expect(0x30, "an attribute").children())
                if len(pair) != 2:
                    raise Bad("an unauthenticated attribute of a %s signature is malformed" % kind)
                oid = oid_text(pair[0])
                values = list(pair[1].expect(0x31, "an attribute's values").children())
                if oid in TIMESTAMPS:
                    self.timestamps += len(values)
                elif oid == OID_NESTED and kind == "primary":
                    self.nested += [Signature(v, "nested") for v in values]
                elif oid == OID_NESTED:
                    # Verifiers check only the primary's nested signatures.
                    self.strays.append("%s (a signature nested in a nested one)" % oid)
                else:
                    size = sum(v.end - v.start for v in values)
                    self.strays.append("%s (%d bytes)" % (oid, size))


def read_signatures(der):
    """The primary signature, then those nested in it."""
    top = Element(der, 0, len(der))
    if top.end != len(der):
        raise Bad("bytes after the signature's DER element")
    primary = Signature(top, "primary")
    return [primary] + primary.nested


# --- osslsigncode's report, signature by signature ---------------------------

def run_verify(path, ca, tsa_ca):
    """osslsigncode verify's report in the order it wrote it (stdbuf: its
    standard output unbuffered, so that its lines on standard error fall
    where they belong)."""
    command = ["stdbuf", "-o0", "-e0", "osslsigncode", "verify", "-in", path,
               "-CAfile", ca, "-TSA-CAfile", tsa_ca]
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    except OSError as e:
        raise Unknown("cannot run osslsigncode: %s" % e)
    try:
        said, _ = process.communicate(timeout=VERIFY_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise Unknown("osslsigncode verify did not finish in %d s" % VERIFY_LIMIT)
    return said.decode("utf-8", "replace")


def blocks(report):
    """The report's part for each signature, by index."""
    parts = re.split(r"^Signature Index: (\d+)\b.*$", report, flags=re.M)
    return [(int(parts[k]), parts[k + 1]) for k in range(1, len(parts) - 1, 2)]


def first(pattern, text):
    match = re.search(pattern, text, flags=re.M)
    return match.group(1).strip() if match else ""


def lines(pattern, text):
    """The values of the lines of TEXT that match PATTERN (one group)."""
    return [m.group(1).strip() for m in re.finditer(pattern, text, flags=re.M)]


def one_line(pattern, text):
    """The value of the one line of TEXT matching PATTERN; None where there
    is none or more than one. A signer's own strings (its program name, say)
    are printed in the report as they are, new lines and all: a line of the
    report that a signature could have forged shows up twice."""
    found = lines(pattern, text)
    return found[0] if len(found) == 1 else None


def tool_reason(text):
    """osslsigncode's or OpenSSL's own words for what failed in TEXT."""
    for pattern in (r"^(Unsupported Signer's certificate purpose.*)$", r"^\s*Error: (.*)$", r":error:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:(.*)$",
                    r"^(Calculated message digest.*MISMATCH.*)$", r"^(.*failed.*)$"):
        found = first(pattern, text)
        if found:
            return found
    return ""


def why_failed(text, signature, name, ca):
    reason = tool_reason(text)
    said = " (osslsigncode: %s)" % reason if reason else ""
    if "MISMATCH" in text:
        return "%s: the file was changed after it was signed (digest mismatch)%s" % (name, said)
    if "Unsupported Signer's certificate purpose" in text:
        return "%s: the certificate is not for code signing%s" % (name, said)
    if "unable to get local issuer certificate" in text and signature and not signature.issuer_present:
        return ("%s: the signature does not carry the certificate that issued its signer, and the CAs of %s "
                "do not hold it: the chain lacks its intermediate certificate%s" % (name, ca, said))
    if "certificate has expired" in text:
        return "%s: the certificate has expired, and no valid timestamp vouches for the time of signing%s" % (name, said)
    if re.search(r"certificate verify error|unable to get local issuer|self-signed certificate", text):
        return "%s: the signer is not under the CAs of %s%s" % (name, ca, said)
    return "%s does not verify%s" % (name, said or " (osslsigncode said nothing of why)")


def judge(path, ca, tsa_ca, pins):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Unknown("cannot read %s: %s" % (path, e))
    try:
        pe = peinfo.PE(data)
    except peinfo.Unsound as e:
        raise Unknown("%s is not a Windows program (%s)" % (path, e))
    table = peinfo.Table(pe)
    if not table.signed:
        return None
    if table.problem:
        raise Bad(table.problem)
    signatures = read_signatures(table.der)
    for k, signature in enumerate(signatures):
        name = "signature %d (%s)" % (k + 1, signature.kind)
        if signature.strays:
            raise Bad("%s carries an unauthenticated attribute that is neither a timestamp nor a nested "
                      "signature: %s" % (name, ", ".join(signature.strays)))
        if signature.timestamps > 1:
            raise Bad("%s carries %d timestamps, where one is checked" % (name, signature.timestamps))
        if signature.certificate is None:
            raise Bad("%s does not carry its signer's certificate" % name)
        if signature.off_chain:
            raise Bad("%s carries certificates on no chain of its signer: %s"
                      % (name, ", ".join(signature.off_chain)))

    report = run_verify(path, ca, tsa_ca)
    if "No signature found" in report:
        raise Bad("osslsigncode finds no signature in it: %s" % tool_reason(report))
    parts = blocks(report)
    if [index for index, _ in parts] != list(range(len(signatures))):
        raise Bad("the file holds %d signatures, osslsigncode reports %d (%s)"
                  % (len(signatures), len(parts), tool_reason(report) or "no reason given"))
    # osslsigncode reports the nested signatures in an order of its own: each
    # of its parts is paired with the signature of the same signer (serial,
    # then subject) and the same presence of a timestamp, each signature
    # once. Its part 0 is the primary signature.
    unpaired = list(range(len(signatures)))
    paired = {}
    for index, text in parts:
        subject = first(r"^Signer's certificate:\n(?:.*\n)*?\s*Subject: (.*)$", text)
        serial = first(r"^Signer's certificate:\n(?:.*\n)*?\s*Serial : (.*)$", text).lstrip("0")
        stamped = "Timestamp is not available" not in text
        candidates = [k for k in unpaired if (k == 0) == (index == 0)
                      and signatures[k].serial.lstrip("0") == serial and bool(signatures[k].timestamps) == stamped]
        candidates.sort(key=lambda k: signatures[k].subject_text() != subject)
        k = candidates[0] if candidates else (0 if index == 0 else None)
        if k is None:
            name = "a nested signature by %s (osslsigncode's number %d)" % (subject or "a signer it does not name", index + 1)
        else:
            name = "signature %d (%s) by %s" % (k + 1, signatures[k].kind, subject or signatures[k].subject_text())
        ok = one_line(r"^Signature verification: (.*)$", text) == "ok"
        current = one_line(r"^Current message digest\s*: (\S+)", text)
        calculated = one_line(r"^Calculated message digest\s*: (\S+)", text)
        verdicts = lines(r"^Signature verification: (.*)$", text)
        if len(verdicts) != 1:
            raise Bad("%s: osslsigncode's report of it holds %d verdicts (%s): the signature's own strings, "
                      "its program name say, forge lines of the report" % (name, len(verdicts), ", ".join(verdicts)))
        if not ok or "MISMATCH" in text or not current or current != calculated:
            raise Bad(why_failed(text, signatures[k] if k is not None else None, name, ca))
        if not candidates:
            raise Bad("osslsigncode reports %s, serial %s, as no signature the file holds" % (name, serial))
        unpaired.remove(k)
        paired[k] = (text, subject)
    results = []
    for k, signature in enumerate(signatures):
        text, subject = paired[k]
        name = "signature %d (%s)" % (k + 1, signature.kind)
        issuer = first(r"^Signer's certificate:\n(?:.*\n)*?\s*Issuer : (.*)$", text)
        stamp = one_line(r"^\s*Timestamp time: (.*)$", text)
        stamp_said = lines(r"^Timestamp Server Signature verification: (.*)$", text)
        if signature.timestamps:
            if stamp_said != ["ok"] or not stamp:
                reason = tool_reason(text[text.find("Timestamp"):]) if "Timestamp" in text else ""
                raise Bad("%s by %s: its timestamp is not under the CAs of %s%s"
                          % (name, subject, tsa_ca, " (osslsigncode: %s)" % reason if reason else ""))
        elif stamp_said or lines(r"^\s*Timestamp time: (.*)$", text):
            raise Bad("%s by %s: osslsigncode reports a timestamp the signature does not carry" % (name, subject))
        fingerprint = signature.certificate.fingerprint
        if pins and fingerprint not in pins:
            raise Bad("%s is by %s, whose certificate's SHA-256 fingerprint %s is not a --signer given"
                      % (name, subject, fingerprint))
        results.append((signature.kind, subject, issuer, fingerprint, stamp or ""))
    # After the digests, so that a changed byte is told as such.
    computed = peinfo.pe_checksum(data, pe.checksum_at)
    if pe.checksum != computed:
        raise Bad("the PE checksum %08X is not the one computed over the file (%08X)" % (pe.checksum, computed))
    return results


def main(argv):
    ca = tsa_ca = "/etc/ssl/certs/ca-certificates.crt"
    pins = set()
    path = None
    args = argv[1:]
    while args:
        option = args.pop(0)
        if option in ("--ca", "--tsa-ca", "--signer") and args:
            value = args.pop(0)
            if option == "--ca":
                ca = value
            elif option == "--tsa-ca":
                tsa_ca = value
            else:
                pins.add(value.replace(":", "").upper())
        elif not option.startswith("-") and path is None:
            path = option
        else:
            print(__doc__, file=sys.stderr)
            return 4
    if path is None:
        print(__doc__, file=sys.stderr)
        return 4

    def say(key, value):
        print("%s=%s" % (key, str(value).replace("\n", " ").replace("\r", " ")))

    try:
        results = judge(path, ca, tsa_ca, pins)
    except Unknown as e:
        say("verdict", "unknown")
        say("why", e)
        return 3
    except (Bad, peinfo.Unsound) as e:
        say("verdict", "bad")
        say("why", e)
        return 2
    if results is None:
        say("verdict", "unsigned")
        return 2
    say("verdict", "good")
    say("count", len(results))
    for k, (kind, subject, issuer, fingerprint, stamp) in enumerate(results, 1):
        say("%d.kind" % k, kind)
        say("%d.subject" % k, subject)
        say("%d.issuer" % k, issuer)
        say("%d.fingerprint" % k, fingerprint)
        say("%d.timestamp" % k, stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
