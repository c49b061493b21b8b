"""tiktoken's encodings built from rank files on this machine.

tiktoken cannot download anything here, so its own definitions of the public
encodings (split pattern, special tokens, vocabulary size) are taken from
`tiktoken_ext.openai_public` with the rank-file reader stubbed out
(tools/byte_level.py), and the ranks are read from our files. Only r50k_base
and cl100k_base exist here: p50k_base is rebuilt from r50k's ranks the way
it extends them (runs of 2 to 25 spaces at ranks 50257 to 50280, leaving
50256 to <|endoftext|>), and o200k's split is tried on cl100k's ranks.
"""

import base64
import sys

import tiktoken
from conftest import ROOT

sys.path.insert(0, str(ROOT / "tools"))
from byte_level import public_definition, public_encoding  # noqa: E402, F401
from byte_level import read_rank_file as read_ranks  # noqa: E402, F401


def write_ranks(path, ranks):
    with open(path, "wb") as f:
        for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
            f.write(base64.b64encode(token) + b" %d\n" % rank)
    return path


def encoding(name, ranks, pattern, special_tokens, n_vocab=None):
    return tiktoken.Encoding(
        name=name,
        pat_str=pattern,
        mergeable_ranks=ranks,
        special_tokens=special_tokens,
        explicit_n_vocab=n_vocab,
    )


def p50k_ranks(r50k):
    """r50k's ranks with p50k's runs of spaces: each run must reduce to two
    tokens of lower rank, which tiktoken's own merging checks."""
    ranks = dict(r50k)
    for width in range(2, 26):
        run = b" " * width
        if run in ranks:
            continue
        whole = tiktoken.Encoding(
            "probe", pat_str=r"[\s\S]+", mergeable_ranks=ranks, special_tokens={}
        )
        assert len(whole.encode_ordinary(run.decode())) == 2, width
        ranks[run] = 50257 + width - 2
    assert sorted(ranks.values())[50255:50257] == [50255, 50257]
    return ranks


def first_refused(text, refused):
    """(token, byte offset) of the first disallowed token in the text, the
    longest of those starting there; None when there is none."""
    data = text.encode()
    found = None
    for token in refused:
        at = data.find(token.encode())
        if at >= 0 and (found is None or (at, -len(token)) < (found[1], -len(found[0]))):
            found = (token, at)
    return found


def refusal(text, refused):
    """The message encode raises for the text with these tokens disallowed,
    or None."""
    found = first_refused(text, refused)
    return None if found is None else f'disallowed special token "{found[0]}" at byte {found[1]}'


# allowed_special / disallowed_special as tiktoken's encode takes them. A
# keyword set to ABSENT is left out of the call.
ABSENT = object()


def keyword_combinations(specials):
    """(label, keywords) for every combination of the two keywords, each
    absent, "all", empty or naming special tokens of `specials` (sorted: the
    first and the last are named)."""
    first, last = specials[0], specials[-1]
    allowed = [ABSENT, "all", set(), {first}, {first, last}]
    disallowed = [ABSENT, "all", (), {first}, {last}]
    out = {}
    for a in allowed:
        for d in disallowed:
            keywords = {}
            if a is not ABSENT:
                keywords["allowed_special"] = a
            if d is not ABSENT:
                keywords["disallowed_special"] = d
            label = ", ".join(
                f"{k}={sorted(v) if isinstance(v, set) else v!r}" for k, v in keywords.items()
            )
            out.setdefault(label or "no keywords", keywords)
    return list(out.items())


def refused_tokens(keywords, specials):
    """The special tokens tiktoken refuses under `keywords`, a keyword left
    out taking tiktoken's default (allowed: none; disallowed: every special
    token not allowed). No keywords at all: none refused (our default)."""
    if not keywords:
        return set()
    allowed = keywords.get("allowed_special", set())
    allowed = set(specials) if allowed == "all" else set(allowed)
    refused = keywords.get("disallowed_special", "all")
    return set(specials) - allowed if refused == "all" else set(refused)


def outcome(enc, text, keywords, default):
    """tiktoken's ids for `text` under `keywords` (under `default` when there
    are none), or the message ours raises when tiktoken refuses the text."""
    try:
        return enc.encode(text, **(keywords or default))
    except ValueError:
        message = refusal(text, refused_tokens(keywords, sorted(enc.special_tokens_set)))
        assert message is not None, (text[:80], keywords)
        return message
