"""The pretokenizer kinds as the `regex` package runs them: each kind's split
pattern, the oracle that gives a text's pieces under a kind, and a table of
texts with their expected pieces and the kinds they hold for.

Oracles: `regex.findall` with each kind's pattern (cl100k in its possessive
118-byte form); for deepseek_v3 its three patterns applied as successive
isolating splits, each re-splitting every piece of the one before and keeping
unmatched stretches as pieces. A new kind is a pattern here, a name in KINDS
and its rows in CASES.
"""

import regex

R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""

PATTERNS = {
    "r50k": R50K_PATTERN,
    "cl100k": r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+""",
    "qwen2": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "qwen3_5": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "olmo3": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
}
CL100K_SECOND_FORM = r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+"""
DEEPSEEK_STEPS = [
    r"\p{N}{1,3}",
    "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+",
]
assert [len(p.encode()) for p in PATTERNS.values()] == [71, 118, 110, 122, 115]
assert [len(p.encode()) for p in DEEPSEEK_STEPS] == [10, 24, 126]


KINDS = ["r50k", "cl100k", "olmo3", "qwen2", "qwen3_5", "deepseek_v3"]
COMPILED = {kind: regex.compile(p) for kind, p in PATTERNS.items()}
DEEPSEEK = [regex.compile(p) for p in DEEPSEEK_STEPS]


def isolate(pieces, pattern):
    """One isolating split: matches and the stretches between them."""
    out = []
    for piece in pieces:
        pos = 0
        for m in pattern.finditer(piece):
            if m.start() > pos:
                out.append(piece[pos : m.start()])
            out.append(m.group())
            pos = m.end()
        if pos < len(piece):
            out.append(piece[pos:])
    return out


def oracle_pieces(kind, text):
    if kind == "deepseek_v3":
        pieces = [text] if text else []
        for step in DEEPSEEK:
            pieces = isolate(pieces, step)
        return pieces
    return COMPILED[kind].findall(text)


EVERY = tuple(KINDS)


def all_but(*left_out):
    return tuple(k for k in KINDS if k not in left_out)


# (text, kinds, expected pieces): the cases that tell the kinds apart.
CASES = [
    ("Hello world", EVERY, ["Hello", " world"]),
    ("Hello  world", EVERY, ["Hello", " ", " world"]),
    ("Hello \tworld", ("r50k",), ["Hello", " ", "\t", "world"]),
    ("a\n\nb", ("r50k",), ["a", "\n", "\n", "b"]),
    ("a\n\n", EVERY, ["a", "\n\n"]),
    ("   ", EVERY, ["   "]),
    ("don't", EVERY, ["don", "'t"]),
    ("DON'T", ("r50k",), ["DON", "'", "T"]),
    ("we'll", EVERY, ["we", "'ll"]),
    ("x'l", ("r50k",), ["x", "'", "l"]),
    ("!'s", EVERY, ["!'", "s"]),
    (" 's", EVERY, [" '", "s"]),
    ("'", EVERY, ["'"]),
    (" 123abc", ("r50k",), [" 123", "abc"]),
    ("1\uff132", all_but("qwen2", "qwen3_5"), ["1\uff132"]),
    ("a\u3000b", ("r50k",), ["a", "\u3000", "b"]),
    ("\u3000\u3000b", ("r50k",), ["\u3000", "\u3000", "b"]),
    ("e\u0301", all_but("qwen3_5", "deepseek_v3"), ["e", "\u0301"]),
    ("", EVERY, []),
    ("a\n ", ("r50k", "cl100k"), ["a", "\n "]),
    ("a\n ", all_but("r50k", "cl100k"), ["a", "\n", " "]),
    ("a \n ", ("r50k", "cl100k"), ["a", " \n "]),
    ("a \n ", all_but("r50k", "cl100k"), ["a", " \n", " "]),
    (" 123", ("cl100k", "olmo3", "deepseek_v3"), [" ", "123"]),
    (" 123", ("qwen2", "qwen3_5"), [" ", "1", "2", "3"]),
    ("1234567", ("cl100k", "olmo3", "deepseek_v3"), ["123", "456", "7"]),
    ("1234567", ("qwen2", "qwen3_5"), ["1", "2", "3", "4", "5", "6", "7"]),
    (
        "\uff11\uff12\uff13\uff14",
        ("cl100k", "olmo3", "deepseek_v3"),
        ["\uff11\uff12\uff13", "\uff14"],
    ),
    ("!!abc", EVERY, ["!!", "abc"]),
    ("DON'T", all_but("r50k"), ["DON", "'T"]),
    ("'STRING", all_but("r50k", "deepseek_v3"), ["'S", "TRING"]),
    ("x'\u017f", all_but("r50k", "deepseek_v3"), ["x", "'\u017f"]),
    ("x!\n\nabc", all_but("r50k"), ["x", "!\n\n", "abc"]),
    ("a\n\n b", EVERY, ["a", "\n\n", " b"]),
    ("\u3000abc", all_but("r50k"), ["\u3000abc"]),
    ("e\u0301x", ("cl100k", "olmo3", "qwen2"), ["e", "\u0301x"]),
    ("e\u0301x", ("qwen3_5", "deepseek_v3"), ["e\u0301x"]),
    ("!\u0301!", all_but("qwen3_5", "deepseek_v3"), ["!\u0301!"]),
    ("!\u0301!", ("qwen3_5",), ["!\u0301", "!"]),
    ("12345", ("cl100k", "olmo3", "deepseek_v3"), ["123", "45"]),
    ("a  1", ("deepseek_v3",), ["a", "  ", "1"]),
    ("a  \u3042", ("deepseek_v3",), ["a", "  ", "\u3042"]),
    ("\u4f60\u597dworld", ("deepseek_v3",), ["\u4f60\u597d", "world"]),
    ("\u30a2\u30fb\u30a4", ("r50k", "deepseek_v3"), ["\u30a2", "\u30fb", "\u30a4"]),
    ("!\xe9", ("r50k", "deepseek_v3"), ["!", "\xe9"]),
    (" 'll", EVERY, [" '", "ll"]),
    ("a\u200b\u200bb", ("deepseek_v3",), ["a", "\u200b", "\u200bb"]),
    ("1\u0301", EVERY, ["1", "\u0301"]),
]


def cases_of(kind):
    """(text, expected pieces) of every case that holds for `kind`."""
    return [(text, expected) for text, kinds, expected in CASES if kind in kinds]
