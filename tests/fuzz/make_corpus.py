#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are the short rows of the unit test tables (replies, settings
files, form lines). Run it again after changing a row; the files it writes
are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def ok(headers, body=""):
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body


CHUNKED = "Transfer-Encoding: chunked\r\n"

REPLIES = {
    "status200": ok("", "x"),
    "http10": "HTTP/1.0 200 OK\r\n\r\nx",
    "lf_only": "HTTP/1.0 200 OK\nContent-Length: 2\n\nOKAY",
    "no_second_field": "OK\r\n\r\nx",
    "code_not_number": "HTTP/1.1 abc\r\n\r\nx",
    "status204": "HTTP/1.1 204 No Content\r\n\r\nignored",
    "location": ok("Location: /other\r\n", "x"),
    "location_continued": ok("Location:\r\n /other\r\n", "x"),
    "status302": "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n",
    "status404_body": "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
    "status500_chunked": "HTTP/1.1 500 Error\r\n" + CHUNKED + "\r\n3\r\nerr\r\n0\r\n\r\n",
    "interim100": "HTTP/1.1 100 Continue\r\n\r\n" + ok("Content-Length: 1\r\n", "x"),
    "interim100_headers": "HTTP/1.1 100 Continue\r\nLocation: /x\r\nContent-Length: 5\r\n\r\n" + ok("", "abcdefg"),
    "first_occurrence": ok("Content-Length: 2\r\nContent-Length: 5\r\n", "abcdef"),
    "name_any_case": ok("content-LENGTH: 2\r\n", "abcdef"),
    "continuation_tab": ok("Content-Length:\r\n\t2\r\n", "abcdef"),
    "continuation_chunked": ok("Transfer-Encoding: gzip\r\n chunked\r\n", "2\r\nhi\r\n0\r\n\r\n"),
    "line_without_colon": ok("Odd line\r\nContent-Length: 1\r\n", "xy"),
    "closed_in_headers": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
    "length0": ok("Content-Length: 0\r\n", "extra"),
    "negative_length": ok("Content-Length: -1\r\n", "abc"),
    "length_not_number": ok("Content-Length: 3x\r\n", "abcdef"),
    "length_wins": ok("Content-Length: 3\r\n" + CHUNKED, "abcdef"),
    "length0_chunked": ok("Content-Length: 0\r\n" + CHUNKED, "5\r\nhello\r\n0\r\n\r\n"),
    "huge_length": ok("Content-Length: 99999999999999999999\r\n", "abc"),
    "until_close": ok("", "Wrong code"),
    "chunked": ok(CHUNKED, "5\r\nhello\r\n0\r\n\r\n"),
    "chunk_extension": ok(CHUNKED, "5;x=y\r\nhello\r\n0\r\n\r\n"),
    "chunk_hex": ok(CHUNKED, "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n"),
    "chunk_no_digit": ok(CHUNKED, "5\r\nhello\r\nzz\r\n\r\n"),
    "chunked_lf_only": ok(CHUNKED, "5\nhello\n0\n\n"),
    "chunked_closed": ok(CHUNKED, "5\r\nhel"),
    "chunk_over_limit": ok(CHUNKED, "100001\r\n"),
    "unused_headers": ok("Expires: 99999999\r\nContent-Range: bytes x-y/z\r\nDate: someday\r\n", "x"),
}

SETTINGS = {
    "as_saved": "domain=ABC123\r\ntime=60\r\noption=011\r\n",
    "tray_timer": "domain=ABC123\r\ntime=15\r\noption=101\r\n",
    "one_option": "option=1",
    "option_no_equals": "1option",
    "any_order": "time=30\r\ndomain=X\r\n",
    "comments": "# my settings\r\n[general]\r\ndomain=X\r\n",
    "exact_case": "Domain=X\r\nTIME=abc\r\nOption=111\r\n",
    "domain_equals": "domain==x=y",
    "cyrillic": "domain=\xC6\x92",
    "hex_interval": "time=$0F\r\ntime=0x10\r\ntime=-$FFFFFFFF",
    "lower_limit": "time=-2147483648",
    "over_limit": "time=2147483648",
    "timeless": "domain=timeless",
    "both_words": "domain=time option=111\r\ntime=5\r\noption=000\r\n",
    "lone_cr": "domain=A\rB\r\ntime=1\r2\n",
    "ctrl_z": "domain=A\r\n\x1Atime=xx\r\n",
    "nul": "domain=A\x00B",
    "bad_time": "domain=A\r\ntime=abc\r\noption=111\r\n",
    "cyrillic_bad_time": "time=\xF5\xE2",
}

FORM_LINES = {
    "abc123": "ABC123",
    "blank": "a b",
    "punctuation": "x-y_z.1",
    "equals_amp": "a=b&c",
    "percent": "50%",
    "cyrillic": "\xC6\xF3\xEA",
    "controls": "\x00\x09\x0A\x0D\x1F\x7F",
    "high": "\x80\xAB\xFF",
    "line": "dmn=a b",
    "no_equals": "dmn",
}


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def latin1(text):
    return text.encode("latin-1")


def main():
    # The reply target's first byte: 0 reads the reply whole, 1 byte by byte,
    # 0x08 ends the source in an error instead of a close.
    for name, reply in REPLIES.items():
        write("fuzz_http_reply", name, b"\x00" + latin1(reply))
        write("fuzz_http_reply", name + "_bytewise", b"\x01" + latin1(reply))
    write("fuzz_http_reply", "until_close_reset", b"\x08" + latin1(REPLIES["until_close"]))
    # The settings target reads its input as a file, and its first five bytes
    # as the interval and the options of settings to save.
    for name, text in SETTINGS.items():
        write("fuzz_settings", name, latin1(text))
    write("fuzz_settings", "save_60_011", struct.pack("<iB", 60, 6) + b"ABC123")
    write("fuzz_settings", "save_negative_time", struct.pack("<iB", -5, 1) + b" time option=1 ")
    for name, line in FORM_LINES.items():
        write("fuzz_form_encoding", name, latin1(line))


if __name__ == "__main__":
    main()
