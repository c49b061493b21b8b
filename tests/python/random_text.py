"""Random documents for differential tests, drawn with fixed seeds.

Every code point used is assigned in the Unicode data of all oracles (ICU 72,
the `regex` package and Python's `unicodedata`), so the tests compare
scanners, not Unicode versions.
"""

import random
import unicodedata

WORDS = [
    "hello",
    "World",
    "a",
    "I",
    "the",
    "DON",
    "x",
    "naïve",
    "straße",
    "café",
    "привет",
    "Ωmega",
    "Zz",
    "tab",
    "ſ",
    "İstanbul",
    "ǅemal",
    "ʰa",
    "NASA",
]
CONTRACTIONS = [
    "'s",
    "'t",
    "'m",
    "'d",
    "'ll",
    "'ve",
    "'re",
    "'S",
    "'LL",
    "'Re",
    "'l",
    "'x",
    "'",
    "''",
    "'\u017f",
    "'ſs",
]
PUNCT = [
    "!",
    ".",
    ",",
    "?",
    "(",
    ")",
    '"',
    "#",
    "$",
    "_",
    "-",
    "--",
    "...",
    "@",
    "`",
    "~",
    "§",
    "€",
    "“",
    "”",
    "·",
    "—",
]
SPACES = [
    " ",
    " ",
    " ",
    " ",
    "\t",
    "\x0b",
    "\x0c",
    "\xa0",
    "\x85",
    "\u1680",
    "\u2000",
    "\u2007",
    "\u200a",
    "\u2028",
    "\u2029",
    "\u202f",
    "\u205f",
    "\u3000",
]
NEWLINES = ["\n", "\r\n", "\r", "\n\n", "\r\n\r\n"]
DIGITS = [
    "0",
    "1",
    "5",
    "9",
    "42",
    "1234567",
    "\u0660",
    "\u0669",
    "\u0966",
    "\uff10",
    "\uff13",
    "\uff19",
    "\u00b2",
    "\u2160",
    "\u00bd",
    "\U0001d7ce",
]
ODD = [
    "\u0301",
    "\u0308",
    "\u200b",
    "\ufeff",
    "\u180e",
    "\x1c",
    "\x00",
    "\x7f",
    "\u00ad",
    "\U0001f600",
    "\U0001f44d",
    "\u2764",
    "\ue000",
    "\u0e31",
    "\u093f",
]
CJK = [
    "\u4e00",
    "\u4f60\u597d",
    "\u9fa5",
    "\u9fa6",
    "\u3042",
    "\u3093",
    "\u30a2",
    "\u30fb",
    "\u30fc",
    "\u3001",
    "\u3002",
    "\uac00",
    "\U00020000",
    "\u65e5\u672c\u8a9e",
    "\u30ab\u30bf",
]
# Whitespace runs with line breaks inside them (where the patterns' whitespace
# alternatives differ), punctuation and other characters right before words,
# long and mixed-script digit runs, kana with marks, emoji sequences.
WS_RUNS = [
    "\n    ",
    "  \n",
    " \r\n\t",
    " \n \n",
    "\n\n  \n ",
    "\t\n",
    "\u3000\n",
    "\n\u00a0",
    "\r\r\n  ",
    "    ",
    "\r\n\r\n  ",
    "\x0b\n",
    "\u0085\n ",
]
PREFIXED = [
    "#tag",
    "!abc",
    "(x",
    "'abc",
    '"Word',
    "\u00bfQu",
    "\U0001f600ok",
    "\u200bz",
    "--a",
    "1234567890",
    "\uff11\uff12\uff13\uff14\uff15",
    "12\u0663\u06644",
    "x'\u017fs",
    "@\u00e9",
    "\u00a7\u00a7b",
    "\u0301x",
]
MORE_CJK = [
    "\u3001",
    "\u30fc\u30c8",
    "\u304b\u3099",
    "\u309b",
    "\u30a0",
    "\u3000\u3042",
    "\U0001f44d\U0001f3fd",
    "\U0001f468\u200d\U0001f469",
    "\u4e2d\u6587\uff0c\u6587",
]
GROUPS = [
    WORDS,
    WORDS,
    CONTRACTIONS,
    PUNCT,
    SPACES,
    SPACES,
    NEWLINES,
    DIGITS,
    ODD,
    CJK,
    WS_RUNS,
    PREFIXED,
    MORE_CJK,
]

for group in GROUPS:
    for item in group:
        for ch in item:
            assert unicodedata.category(ch) != "Cn", hex(ord(ch))


def random_document(rng, target):
    parts = []
    size = 0
    while size < target:
        group = rng.choice(GROUPS)
        repeat = rng.randint(1, 60) if rng.random() < 0.08 else 1
        piece = rng.choice(group) * repeat
        if rng.random() < 0.15:
            piece = chr(rng.randint(0x21, 0x7E))
        parts.append(piece)
        size += len(piece)
    return "".join(parts)


def random_documents(seed, count, max_len=300):
    rng = random.Random(seed)
    return [random_document(rng, rng.randint(0, max_len)) for _ in range(count)]
