#!/usr/bin/env python3
"""Every program text the user guide quotes is the program's own.

The guide sets the texts the technician sees in italics, ending as the program's sentences
end (".", "...", "?"). Each must stand in the sources, where a message is a C++ string,
perhaps split over several literals, or an installer text: each sentence, less the values a
message carries at run time (port names, paths, quoted names, numbers, the product name), is
looked for there.

    guide_quotes.py GUIDE SOURCE_ROOT
"""
import pathlib
import re
import sys

SOURCE_GLOBS = ["app/**/*.cpp", "app/**/*.h", "ports/*.cpp", "cli/*.cpp", "link/*.cpp",
                "packaging/windows/*.wxs"]
# What a message fills in at run time.
VALUES = re.compile(r'COM\d+|/dev/\S+|"[^"]*"|\[ProductName\]|TQR/VLX File Transfer Utility'
                    r'|\d[\d,.]*|\.\.\.')


def sources(root):
    text = ""
    for pattern in SOURCE_GLOBS:
        for path in sorted(root.glob(pattern)):
            text += path.read_text(encoding="utf-8", errors="replace") + "\n"
    # A C++ string split over literals, or joined with +, is one text; escaped quotes are
    # quotes.
    text = re.sub(r'"\s*(?:\+\s*)?"', "", text)
    return text.replace('\\"', '"').replace("\\n", " ")


def quotes(guide):
    for match in re.finditer(r"(?<![\w*])\*([^*\n][^*]*?)\*(?![\w*])", guide):
        text = " ".join(match.group(1).split()).replace("\\*", "*")
        if text.endswith((".", "?")):
            yield text


def main():
    guide = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
    src = " ".join(sources(pathlib.Path(sys.argv[2])).split())
    checked = 0
    missing = []
    for text in quotes(guide):
        checked += 1
        # A message may be made of sentences from several places: each sentence is looked for.
        pieces = [q for p in VALUES.split(text) for q in re.split(r"(?<=[.?;:])\s+", p)]
        parts = [p.strip() for p in pieces if len(p.strip()) >= 6]
        if not all(p in src for p in parts):
            missing.append(text)
    for text in missing:
        print(f"not a text of the program: {text}")
    print(f"{checked} quoted texts, {len(missing)} not found")
    return 1 if missing or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
