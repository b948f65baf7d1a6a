#!/usr/bin/env python3
"""Writes the committed document fixtures of this folder once.

Needs 7zz (Debian package 7zip) for the Deflate64 entry, which no library here can write,
and qpdf for the password-protected PDF. The tests build every other fixture themselves.
"""
import os
import random
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def simple_pdf(lines):
    stream = "BT /F1 18 Tf 72 720 Td " + " 0 -28 Td ".join(f"({line}) Tj" for line in lines) + " ET"
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = "%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n{body}\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n"
    out += "".join(f"{offset:010d} 00000 n \n" for offset in offsets)
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
    return out.encode("latin-1")


def deflate64_document_xml():
    # A block of some 40 KB repeated, so matches reach back further than 32 KiB, which needs
    # Deflate64's own distance codes, and a run of 3,000 letters.
    rng = random.Random(64)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    block = "".join(
        "<w:p><w:r><w:t>" + " ".join(rng.choice(words) for _ in range(8)) + "</w:t></w:r></w:p>"
        for _ in range(500)
    )
    run = "<w:p><w:r><w:t>" + "z" * 3000 + "</w:t></w:r></w:p>"
    return (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
        "<w:body>" + block + run + block + "</w:body></w:document>"
    )


def main():
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "word"))
        with open(os.path.join(work, "[Content_Types].xml"), "w") as f:
            f.write('<?xml version="1.0"?><Types/>')
        with open(os.path.join(work, "word", "document.xml"), "w") as f:
            f.write(deflate64_document_xml())
        target = os.path.join(HERE, "deflate64.docx")
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(
            ["7zz", "a", "-tzip", "-mm=Deflate64", "-mx=9", target, "[Content_Types].xml",
             "word/document.xml"],
            cwd=work, check=True, stdout=subprocess.DEVNULL)

        plain = os.path.join(work, "plain.pdf")
        with open(plain, "wb") as f:
            f.write(simple_pdf(["Locked away"]))
        subprocess.run(
            ["qpdf", "--encrypt", "secret", "owner", "256", "--", plain,
             os.path.join(HERE, "encrypted.pdf")], check=True)
        # Only the owner password set: anyone may open and read it.
        subprocess.run(
            ["qpdf", "--encrypt", "", "owner", "256", "--", plain,
             os.path.join(HERE, "owner-password.pdf")], check=True)


if __name__ == "__main__":
    if shutil.which("7zz") is None or shutil.which("qpdf") is None:
        raise SystemExit("needs 7zz and qpdf")
    main()
