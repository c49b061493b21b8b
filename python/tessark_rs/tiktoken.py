"""tiktoken's API on this package's engine: ``from tessark_rs import tiktoken``.

``Encoding`` takes tiktoken's constructor arguments and has its methods,
properties, defaults, return types and errors; ``get_encoding``,
``encoding_for_model``, ``encoding_name_for_model`` and
``list_encoding_names`` give the public encodings by name and by model, their
rank files read from a cache folder on this machine (nothing is downloaded).

Each ``Encoding`` is a ``tessark_rs.BPETokenizer`` underneath. Its split
pattern runs on a hand-written scanner when it is one they reproduce
(r50k_base's, p50k_base's, cl100k_base's or o200k_base's text, or another
text of the pretokenizer kinds table, docs/loading.md), else on the regex
engine with tiktoken's semantics; a ``pat_str`` that engine refuses is a
``ValueError`` naming it. Special tokens the engine cannot hold as tokens of
their own (one sharing its id with a rank or with an earlier special token,
as o200k_harmony's ``<|reserved_200018|>`` does) are matched here and take
that id.
"""

from __future__ import annotations

import base64
import bisect
import hashlib
import math
import os
import re
import tempfile
import threading
from collections.abc import Collection, Iterable, Sequence
from collections.abc import Set as AbstractSet
from typing import Any, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

from tessark_rs._native import BPETokenizer, MissingFileError

__all__ = [
    "Encoding",
    "get_encoding",
    "encoding_for_model",
    "encoding_name_for_model",
    "list_encoding_names",
    "MODEL_TO_ENCODING",
    "MODEL_PREFIX_TO_ENCODING",
]

_Allowed = Literal["all"] | AbstractSet[str]
_Disallowed = Literal["all"] | Collection[str]

# ---------------------------------------------------------------------------
# The public encodings, as tiktoken 0.14 defines them.

_R50K_PAT = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""
_CL100K_PAT = r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s"""
_O200K_PAT = "|".join(
    [
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""\p{N}{1,3}""",
        r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
        r"""\s*[\r\n]+""",
        r"""\s+(?!\S)""",
        r"""\s+""",
    ]
)

_ENDOFTEXT = "<|endoftext|>"
_FIM = {"<|fim_prefix|>": 0, "<|fim_middle|>": 1, "<|fim_suffix|>": 2}


def _harmony_special_tokens() -> dict[str, int]:
    """o200k_harmony's special tokens in tiktoken's order: o200k_base's two,
    <|startoftext|>, then ids 200000 to 201087, named or reserved."""
    named = {
        200002: "<|return|>",
        200003: "<|constrain|>",
        200005: "<|channel|>",
        200006: "<|start|>",
        200007: "<|end|>",
        200008: "<|message|>",
        200012: "<|call|>",
    }
    tokens = {_ENDOFTEXT: 199999, "<|endofprompt|>": 200018, "<|startoftext|>": 199998}
    for i in range(200000, 201088):
        tokens[named.get(i, f"<|reserved_{i}|>")] = i
    return tokens


class _Public(NamedTuple):
    rank_file: str  # the published file's name, also its name in TESSARK_RS_CACHE
    sha256: str
    pat_str: str
    special_tokens: dict[str, int]
    explicit_n_vocab: int | None


_R50K_SHA = "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"
_P50K_SHA = "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069"
_CL100K_SHA = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7"
_O200K_SHA = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d"

# gpt2 is read from r50k_base's rank file: tiktoken reads it from GPT-2's
# original vocab.bpe and encoder.json, which hold the same ranks.
_PUBLIC: dict[str, _Public] = {
    "gpt2": _Public("r50k_base.tiktoken", _R50K_SHA, _R50K_PAT, {_ENDOFTEXT: 50256}, 50257),
    "r50k_base": _Public("r50k_base.tiktoken", _R50K_SHA, _R50K_PAT, {_ENDOFTEXT: 50256}, 50257),
    "p50k_base": _Public("p50k_base.tiktoken", _P50K_SHA, _R50K_PAT, {_ENDOFTEXT: 50256}, 50281),
    "p50k_edit": _Public(
        "p50k_base.tiktoken",
        _P50K_SHA,
        _R50K_PAT,
        {_ENDOFTEXT: 50256, **{t: 50281 + k for t, k in _FIM.items()}},
        None,
    ),
    "cl100k_base": _Public(
        "cl100k_base.tiktoken",
        _CL100K_SHA,
        _CL100K_PAT,
        {_ENDOFTEXT: 100257, **{t: 100258 + k for t, k in _FIM.items()}, "<|endofprompt|>": 100276},
        None,
    ),
    "o200k_base": _Public(
        "o200k_base.tiktoken",
        _O200K_SHA,
        _O200K_PAT,
        {_ENDOFTEXT: 199999, "<|endofprompt|>": 200018},
        None,
    ),
    "o200k_harmony": _Public(
        "o200k_base.tiktoken", _O200K_SHA, _O200K_PAT, _harmony_special_tokens(), None
    ),
}

# Model names to encodings, tiktoken 0.14's tables: an exact name first, then
# the first prefix (in this order) the name starts with.
MODEL_TO_ENCODING: dict[str, str] = {
    "o1": "o200k_base",
    "o3": "o200k_base",
    "o4-mini": "o200k_base",
    "gpt-5": "o200k_base",
    "gpt-4.1": "o200k_base",
    "gpt-4o": "o200k_base",
    "gpt-4": "cl100k_base",
    "gpt-3.5-turbo": "cl100k_base",
    "gpt-3.5": "cl100k_base",
    "gpt-35-turbo": "cl100k_base",
    "davinci-002": "cl100k_base",
    "babbage-002": "cl100k_base",
    "text-embedding-ada-002": "cl100k_base",
    "text-embedding-3-small": "cl100k_base",
    "text-embedding-3-large": "cl100k_base",
    "text-davinci-003": "p50k_base",
    "text-davinci-002": "p50k_base",
    "text-davinci-001": "r50k_base",
    "text-curie-001": "r50k_base",
    "text-babbage-001": "r50k_base",
    "text-ada-001": "r50k_base",
    "davinci": "r50k_base",
    "curie": "r50k_base",
    "babbage": "r50k_base",
    "ada": "r50k_base",
    "code-davinci-002": "p50k_base",
    "code-davinci-001": "p50k_base",
    "code-cushman-002": "p50k_base",
    "code-cushman-001": "p50k_base",
    "davinci-codex": "p50k_base",
    "cushman-codex": "p50k_base",
    "text-davinci-edit-001": "p50k_edit",
    "code-davinci-edit-001": "p50k_edit",
    "text-similarity-davinci-001": "r50k_base",
    "text-similarity-curie-001": "r50k_base",
    "text-similarity-babbage-001": "r50k_base",
    "text-similarity-ada-001": "r50k_base",
    "text-search-davinci-doc-001": "r50k_base",
    "text-search-curie-doc-001": "r50k_base",
    "text-search-babbage-doc-001": "r50k_base",
    "text-search-ada-doc-001": "r50k_base",
    "code-search-babbage-code-001": "r50k_base",
    "code-search-ada-code-001": "r50k_base",
    "gpt2": "gpt2",
    "gpt-2": "gpt2",
}
MODEL_PREFIX_TO_ENCODING: dict[str, str] = {
    "o1-": "o200k_base",
    "o3-": "o200k_base",
    "o4-mini-": "o200k_base",
    "gpt-5": "o200k_base",
    "gpt-4.5-": "o200k_base",
    "gpt-4.1-": "o200k_base",
    "chatgpt-4o-": "o200k_base",
    "gpt-4o-": "o200k_base",
    "gpt-4-": "cl100k_base",
    "gpt-3.5-turbo-": "cl100k_base",
    "gpt-35-turbo-": "cl100k_base",
    "gpt-oss-": "o200k_harmony",
    "ft:gpt-4o": "o200k_base",
    "ft:gpt-4": "cl100k_base",
    "ft:gpt-3.5-turbo": "cl100k_base",
    "ft:davinci-002": "cl100k_base",
    "ft:babbage-002": "cl100k_base",
}

# ---------------------------------------------------------------------------
# Rank files on this machine.

_PUBLISHED_URL = "https://openaipublic.blob.core.windows.net/encodings/"


def _tiktoken_cache_dir() -> str | None:
    """The folder tiktoken caches downloads in, as it chooses it; None when
    its caching is turned off (the variable set to an empty string)."""
    for variable in ("TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR"):
        if variable in os.environ:
            return os.environ[variable] or None
    return os.path.join(tempfile.gettempdir(), "data-gym-cache")


def _rank_file_candidates(name: str, rank_file: str) -> list[str]:
    """Where an encoding's published rank file may be, in the order looked
    at: $TESSARK_RS_CACHE/<encoding>.tiktoken and /<file name> (the same for
    most encodings; p50k_edit reads p50k_base's file, o200k_harmony
    o200k_base's), then tiktoken's cache, which names a download by the SHA-1
    of its URL."""
    places = []
    ours = os.environ.get("TESSARK_RS_CACHE")
    if ours:
        for file in dict.fromkeys([name + ".tiktoken", rank_file]):
            places.append(os.path.join(ours, file))
    theirs = _tiktoken_cache_dir()
    if theirs:
        key = hashlib.sha1((_PUBLISHED_URL + rank_file).encode()).hexdigest()
        places.append(os.path.join(theirs, key))
    return places


def _find_rank_file(name: str, public: _Public) -> str:
    """The path of the encoding's rank file, its SHA-256 checked: a file
    with other contents would give other ids."""
    places = _rank_file_candidates(name, public.rank_file)
    for path in places:
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if digest != public.sha256:
            raise ValueError(
                f"{path}: not the published {public.rank_file} that {name} needs "
                f"(SHA-256 {digest}, expected {public.sha256}); replace it with "
                f"{_PUBLISHED_URL + public.rank_file}"
            )
        return path
    if places:
        looked = (
            "neither at " + " nor at ".join(places) if len(places) > 1 else "not at " + places[0]
        )
    else:
        looked = "nowhere to look (TESSARK_RS_CACHE is unset and tiktoken's cache is off)"
    error = MissingFileError(
        f"{name} needs the rank file {public.rank_file}, which is {looked}. Nothing is "
        f"downloaded: put the published file ({_PUBLISHED_URL + public.rank_file}, "
        f"SHA-256 {public.sha256}) in a folder as {public.rank_file} and point "
        f"TESSARK_RS_CACHE at that folder, or leave it in tiktoken's cache "
        f"(TIKTOKEN_CACHE_DIR) where tiktoken put it"
    )
    error.errno = 2
    error.filename = places[0] if places else public.rank_file
    raise error


# ---------------------------------------------------------------------------
# Building the engine.


def _write_rank_file(path: str, ranks: dict[bytes, int]) -> None:
    with open(path, "wb") as f:
        f.write(
            b"".join(
                base64.b64encode(token) + b" %d\n" % rank
                for token, rank in sorted(ranks.items(), key=lambda item: item[1])
            )
        )


def _engine_pattern(pat_str: str) -> str:
    """The ``pattern`` argument that runs `pat_str` as tiktoken reads it: the
    text itself, or, for a bare word (which the engine would take for a kind's
    name), the same word in a group."""
    return f"(?:{pat_str})" if pat_str.isidentifier() else pat_str


def _tokenizer_from_ranks(
    name: str, ranks: dict[bytes, int], pat_str: str, special_tokens: dict[str, int]
) -> BPETokenizer:
    seen: dict[int, bytes] = {}
    for token, rank in ranks.items():
        if rank in seen:
            raise ValueError(
                f"Encoding {name!r}: tokens {seen[rank]!r} and {token!r} both have rank {rank}"
            )
        seen[rank] = token
    with tempfile.TemporaryDirectory(prefix="tessark_rs-") as folder:
        path = os.path.join(folder, "ranks.tiktoken")
        _write_rank_file(path, ranks)
        try:
            return BPETokenizer.from_tiktoken(
                path, pattern=_engine_pattern(pat_str), special_tokens=special_tokens
            )
        except (RuntimeError, ValueError) as error:
            raise ValueError(f"Encoding {name!r}: {error}") from error


# ---------------------------------------------------------------------------
# Small helpers.

# Characters with Unicode's White_Space property.
_WHITE_SPACE = frozenset(
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
    "\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
)


def _replace_surrogates(text: str) -> str:
    """The text with surrogate pairs joined into their characters and lone
    surrogates replaced by U+FFFD, as tiktoken encodes such a str."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _thread_count(num_threads: int) -> int:
    """The engine's num_threads for tiktoken's, checked as tiktoken checks
    it (a fraction of a thread is a thread). A count past the process's
    limit (tessark_rs.set_max_threads) runs with the limit."""
    if num_threads <= 0:
        raise ValueError("num_threads must be greater than 0")
    return math.ceil(num_threads)


def _check_allowed(allowed: object) -> None:
    if not isinstance(allowed, _SETS):
        raise TypeError(f"'{type(allowed).__name__}' object is not an instance of 'set'")


_ALTERNATIONS: dict[frozenset[str], re.Pattern[str]] = {}


def _alternation(strings: frozenset[str]) -> re.Pattern[str]:
    """Matches any of the strings, the longest where several start at once
    (compiled once per set; a few sets are in use at a time)."""
    found = _ALTERNATIONS.get(strings)
    if found is None:
        if len(_ALTERNATIONS) >= 64:
            _ALTERNATIONS.clear()
        ordered = sorted(strings, key=lambda s: (-len(s), s))
        found = _ALTERNATIONS[strings] = re.compile("|".join(re.escape(s) for s in ordered))
    return found


def _raise_disallowed(token: str) -> None:
    raise ValueError(
        f"Encountered text corresponding to disallowed special token {token!r}.\n"
        "If you want this text to be encoded as a special token, "
        f"pass it to `allowed_special`, e.g. `allowed_special={{{token!r}, ...}}`.\n"
        "If you want this text to be encoded as normal text, disable the check for this token "
        f"by passing `disallowed_special=(enc.special_tokens_set - {{{token!r}}})`.\n"
        "To disable this check for all special tokens, pass `disallowed_special=()`.\n"
    )


def _raise_first_refused(texts: Iterable[str], refused: frozenset[str]) -> None:
    """tiktoken's error for the first text holding a refused string, naming
    its leftmost one; returns when none holds one."""
    pattern = _alternation(refused)
    for text in texts:
        found = pattern.search(text)
        if found:
            _raise_disallowed(found.group())


# Python ints 0, 1, 2, ... in an object array, grown to the largest
# vocabulary in use: a long result takes its ints from it (a reference each)
# instead of making one object per id, which is most of the cost of turning
# the engine's uint32 ids into lists (2.6 times less on the corpus).
_INTS: npt.NDArray[np.object_] = np.arange(0, dtype=object)
_SHORT = 64  # below this many ids, tolist() is quicker than the table


def _int_table(size: int) -> npt.NDArray[np.object_]:
    global _INTS
    table = _INTS
    if len(table) < size:
        table = _INTS = np.array(range(size), dtype=object)
    return table


def _as_list(ids: npt.NDArray[np.uint32], n_vocab: int) -> list[int]:
    out: list[int] = ids.tolist() if len(ids) < _SHORT else _int_table(n_vocab).take(ids).tolist()
    return out


def _rows_to_lists(rows: Any, n_vocab: int) -> list[list[int]]:
    """encode_batch's rows (an awkward Array, or a list of arrays without
    awkward) as lists of int, converted in one pass over the flat ids."""
    if isinstance(rows, list):
        return [_as_list(row, n_vocab) for row in rows]
    layout = rows.layout
    flat = _as_list(layout.content.data, n_vocab)
    offsets = layout.offsets.data.tolist()
    return [flat[a:b] for a, b in zip(offsets, offsets[1:])]


def _last_utf8_char(data: bytes) -> tuple[str | None, int]:
    """The last character of the bytes and its length; None when they do
    not end in valid UTF-8."""
    for size in range(1, min(4, len(data)) + 1):
        if data[-size] & 0xC0 != 0x80:
            try:
                return data[-size:].decode("utf-8"), size
            except UnicodeDecodeError:
                return None, 1
    return None, 1


_SETS = (set, frozenset)


class _Plan(NamedTuple):
    """How one allowed_special / disallowed_special setting runs."""

    allowed: Any  # what the engine matches: "all", or a frozenset of its tokens
    disallowed: Any  # what the engine refuses: "all", or a frozenset of its tokens
    refused: frozenset[str]  # every refused string, for the error
    extra: tuple[str, ...]  # refused strings the engine does not hold, checked here
    aliases: dict[str, int]  # allowed special tokens the engine does not hold
    allowed_set: object  # the allowed setting as given ("all" resolved), checked

    @property
    def engine_only(self) -> bool:
        """Whether the engine alone runs this setting."""
        return not self.extra and not self.aliases


# ---------------------------------------------------------------------------


class Encoding:
    """A tiktoken ``Encoding`` on the ``tessark_rs`` engine: same arguments,
    same results."""

    name: str
    max_token_value: int
    special_tokens_set: set[str]

    def __init__(
        self,
        name: str,
        *,
        pat_str: str,
        mergeable_ranks: dict[bytes, int],
        special_tokens: dict[str, int],
        explicit_n_vocab: int | None = None,
    ) -> None:
        max_token_value = max(
            max(mergeable_ranks.values()), max(special_tokens.values(), default=0)
        )
        if explicit_n_vocab:
            assert len(mergeable_ranks) + len(special_tokens) == explicit_n_vocab
            assert max_token_value == explicit_n_vocab - 1
        rank_ids = set(mergeable_ranks.values())
        own, aliases = self._split_special_tokens(special_tokens, rank_ids)
        tokenizer = _tokenizer_from_ranks(name, mergeable_ranks, pat_str, own)
        self._setup(name, pat_str, special_tokens, tokenizer, own, aliases, explicit_n_vocab)
        self.__ranks: dict[bytes, int] | None = mergeable_ranks

    @classmethod
    def _from_rank_file(cls, name: str, path: str, public: _Public) -> Encoding:
        self = cls.__new__(cls)
        own, aliases = cls._split_special_tokens(public.special_tokens, set())
        tokenizer = BPETokenizer.from_tiktoken(path, pattern=public.pat_str, special_tokens=own)
        self._setup(
            name,
            public.pat_str,
            public.special_tokens,
            tokenizer,
            own,
            aliases,
            public.explicit_n_vocab,
        )
        self.__ranks = None
        return self

    @staticmethod
    def _split_special_tokens(
        special_tokens: dict[str, int], rank_ids: AbstractSet[int]
    ) -> tuple[dict[str, int], dict[str, int]]:
        """The special tokens the engine holds as tokens of their own, and
        the others: those whose id is a rank's (that id decodes to the rank's
        bytes) or an earlier special token's (it decodes to the earlier)."""
        own: dict[str, int] = {}
        aliases: dict[str, int] = {}
        taken: set[int] = set()
        for token, i in special_tokens.items():
            if i in rank_ids or i in taken:
                aliases[token] = i
            else:
                own[token] = i
                taken.add(i)
        return own, aliases

    def _setup(
        self,
        name: str,
        pat_str: str,
        special_tokens: dict[str, int],
        tokenizer: BPETokenizer,
        own: dict[str, int],
        aliases: dict[str, int],
        explicit_n_vocab: int | None,
    ) -> None:
        self.name = name
        self._pat_str = pat_str
        self._special_tokens = special_tokens
        self._explicit_n_vocab = explicit_n_vocab
        self._tokenizer = tokenizer
        self.max_token_value = tokenizer.vocab_size - 1
        self._special_token_values = set(special_tokens.values())
        self.special_tokens_set = set(special_tokens)
        self._own_names = frozenset(own)
        self._own_ids = frozenset(own.values())
        self._aliases = aliases
        self._alias_bytes = {token.encode(): i for token, i in aliases.items()}
        self._sorted_bytes: list[bytes] | None = None
        self._pattern: Any = None
        # The settings nearly every call uses, planned once.
        self._plan_default = self._make_plan(set(), "all")
        self._plan_all = self._make_plan("all", ())
        default = self._plan_default
        self._default_in_engine = (
            {"allowed_special": default.allowed, "disallowed_special": default.disallowed}
            if default.engine_only
            else None
        )

    # -- settings --------------------------------------------------------

    def _make_plan(self, allowed_special: object, disallowed_special: object) -> _Plan:
        if allowed_special == "all":
            allowed: Any = self.special_tokens_set
        else:
            allowed = allowed_special
        if disallowed_special == "all":
            disallowed: Any = self.special_tokens_set - allowed
        else:
            disallowed = disallowed_special
        refused = frozenset(disallowed) if disallowed else frozenset()
        own = self._own_names
        if isinstance(allowed, AbstractSet):
            engine_allowed = own & allowed
            aliases = {t: self._aliases[t] for t in allowed if t in self._aliases}
        else:
            engine_allowed, aliases = frozenset(), {}
        engine_refused = own & refused
        return _Plan(
            allowed="all" if engine_allowed == own and own else frozenset(engine_allowed),
            disallowed="all"
            if engine_refused and engine_refused == own - engine_allowed
            else frozenset(engine_refused),
            refused=refused,
            extra=tuple(refused - own),
            aliases=aliases,
            allowed_set=allowed,
        )

    def _plan(self, allowed_special: object, disallowed_special: object) -> _Plan:
        if disallowed_special == "all":
            if isinstance(allowed_special, _SETS) and not allowed_special:
                return self._plan_default
        elif allowed_special == "all" and not disallowed_special:
            return self._plan_all
        return self._make_plan(allowed_special, disallowed_special)

    def _checked_plan(
        self, texts: Sequence[str], allowed_special: object, disallowed_special: object
    ) -> _Plan:
        """The setting's plan, after tiktoken's checks: a refused string the
        engine does not hold anywhere in the texts, then the allowed set."""
        plan = self._plan(allowed_special, disallowed_special)
        if plan.extra and any(s in text for text in texts for s in plan.extra):
            _raise_first_refused(texts, plan.refused)
        if texts:
            _check_allowed(plan.allowed_set)
        return plan

    # -- encoding --------------------------------------------------------

    def _engine_encode(self, text: str, plan: _Plan) -> npt.NDArray[np.uint32]:
        try:
            return self._tokenizer.encode(
                text, allowed_special=plan.allowed, disallowed_special=plan.disallowed
            )
        except ValueError:
            if plan.refused:
                _raise_first_refused([text], plan.refused)
            raise

    def _has_alias(self, text: str, plan: _Plan) -> bool:
        return bool(plan.aliases) and any(token in text for token in plan.aliases)

    def _encode_around_aliases(self, text: str, plan: _Plan) -> list[int]:
        """Encodes the text between the allowed special tokens the engine
        does not hold, which take their ids."""
        out: list[int] = []
        start = 0
        for found in _alternation(frozenset(plan.aliases)).finditer(text):
            out += self._list(self._engine_encode(text[start : found.start()], plan))
            out.append(plan.aliases[found.group()])
            start = found.end()
        out += self._list(self._engine_encode(text[start:], plan))
        return out

    def _list(self, ids: npt.NDArray[np.uint32]) -> list[int]:
        return _as_list(ids, self.max_token_value + 1)

    def _encode_ids(self, text: str, plan: _Plan) -> list[int]:
        if self._has_alias(text, plan):
            return self._encode_around_aliases(text, plan)
        return self._list(self._engine_encode(text, plan))

    def encode_ordinary(self, text: str) -> list[int]:
        """The ids of the text, special tokens encoded as ordinary text."""
        if not isinstance(text, str):
            raise TypeError(f"'{type(text).__name__}' object is not an instance of 'str'")
        try:
            return self._list(self._tokenizer.encode_ordinary(text))
        except UnicodeEncodeError:
            return self._list(self._tokenizer.encode_ordinary(_replace_surrogates(text)))

    def encode(
        self,
        text: str,
        *,
        allowed_special: _Allowed = set(),  # noqa: B006
        disallowed_special: _Disallowed = "all",
    ) -> list[int]:
        """The ids of the text. Special tokens in `allowed_special` are
        matched; one in `disallowed_special` anywhere in the text raises
        ValueError; the others are encoded as ordinary text."""
        fast = self._default_in_engine
        if (
            fast
            and disallowed_special == "all"
            and type(allowed_special) in _SETS
            and not allowed_special
            and type(text) is str
        ):
            # tiktoken's defaults, all in the engine: one call. A refusal or
            # a surrogate takes the path below, which reports or mends it.
            try:
                return self._list(self._tokenizer.encode(text, **fast))
            except (ValueError, UnicodeEncodeError):
                pass
        if not isinstance(text, str):
            raise TypeError(f"expected a str, got {type(text).__name__}")
        plan = self._checked_plan([text], allowed_special, disallowed_special)
        try:
            return self._encode_ids(text, plan)
        except UnicodeEncodeError:
            return self._encode_ids(_replace_surrogates(text), plan)

    def encode_to_numpy(
        self,
        text: str,
        *,
        allowed_special: _Allowed = set(),  # noqa: B006
        disallowed_special: _Disallowed = "all",
    ) -> npt.NDArray[np.uint32]:
        """encode's ids as a read-only uint32 array (a str with surrogates
        raises UnicodeEncodeError here)."""
        if not isinstance(text, str):
            raise TypeError(f"expected a str, got {type(text).__name__}")
        plan = self._checked_plan([text], allowed_special, disallowed_special)
        if self._has_alias(text, plan):
            ids = np.array(self._encode_around_aliases(text, plan), dtype=np.uint32)
        else:
            ids = self._engine_encode(text, plan)
        ids.flags.writeable = False
        return ids

    def _encode_texts(self, texts: list[str], plan: _Plan, threads: int) -> list[list[int]]:
        with_alias = [i for i, t in enumerate(texts) if self._has_alias(t, plan)]
        rest = texts
        if with_alias:
            rest = [t for t in texts if not self._has_alias(t, plan)]
        try:
            rows = self._tokenizer.encode_batch(
                rest,
                allowed_special=plan.allowed,
                disallowed_special=plan.disallowed,
                num_threads=threads,
            )
        except ValueError:
            if plan.refused:
                _raise_first_refused(texts, plan.refused)
            raise
        out = _rows_to_lists(rows, self.max_token_value + 1)
        for i in with_alias:
            out.insert(i, self._encode_around_aliases(texts[i], plan))
        return out

    def encode_batch(
        self,
        text: Sequence[str],
        *,
        num_threads: int = 8,
        allowed_special: _Allowed = set(),  # noqa: B006
        disallowed_special: _Disallowed = "all",
    ) -> list[list[int]]:
        """encode of each text, in order, on num_threads of the engine's pool."""
        threads = _thread_count(num_threads)
        if disallowed_special != "all":
            frozenset(disallowed_special)  # a batch's setting must be a collection
        texts = self._texts(text)
        plan = self._checked_plan(texts, allowed_special, disallowed_special)
        try:
            return self._encode_texts(texts, plan, threads)
        except UnicodeEncodeError:
            return self._encode_texts(self._without_surrogates(texts), plan, threads)

    def encode_ordinary_batch(
        self, text: Sequence[str], *, num_threads: int = 8
    ) -> list[list[int]]:
        """encode_ordinary of each text, in order, on num_threads of the
        engine's pool."""
        threads = _thread_count(num_threads)
        texts = self._texts(text)
        try:
            rows = self._tokenizer.encode_batch(
                texts, allowed_special=frozenset(), disallowed_special=(), num_threads=threads
            )
        except UnicodeEncodeError:
            rows = self._tokenizer.encode_batch(
                self._without_surrogates(texts),
                allowed_special=frozenset(),
                disallowed_special=(),
                num_threads=threads,
            )
        return _rows_to_lists(rows, self.max_token_value + 1)

    @staticmethod
    def _texts(text: Iterable[str]) -> list[str]:
        texts = list(text)
        for t in texts:
            if not isinstance(t, str):
                raise TypeError(f"expected a str, got {type(t).__name__}")
        return texts

    @staticmethod
    def _without_surrogates(texts: list[str]) -> list[str]:
        out = []
        for t in texts:
            try:
                t.encode("utf-8")
                out.append(t)
            except UnicodeEncodeError:
                out.append(_replace_surrogates(t))
        return out

    def encode_single_token(self, text_or_bytes: str | bytes) -> int:
        """The id of the one token spelled by the text or bytes (a rank, or
        a special token); KeyError when there is none."""
        data = text_or_bytes.encode("utf-8") if isinstance(text_or_bytes, str) else text_or_bytes
        if type(data) is not bytes:
            raise TypeError(f"'{type(data).__name__}' object is not an instance of 'bytes'")
        found = self._tokenizer.token_to_id(data)
        if found is None:
            found = self._alias_bytes.get(data)
        if found is None:
            raise KeyError(data)
        return found

    # -- unstable tokens -------------------------------------------------

    def encode_with_unstable(
        self,
        text: str,
        *,
        allowed_special: _Allowed = set(),  # noqa: B006
        disallowed_special: _Disallowed = "all",
    ) -> tuple[list[int], list[list[int]]]:
        """The ids of the text without the tokens its continuation could
        change, and every token sequence that could start the continuation
        (in no particular order). Finding the last pretoken takes the
        `regex` package, which tiktoken also needs."""
        if not isinstance(text, str):
            raise TypeError(f"expected a str, got {type(text).__name__}")
        plan = self._checked_plan([text], allowed_special, disallowed_special)
        tokens = self._encode_ids(text, plan)
        tail = text[self._last_special_end(text, plan) :]
        if not tail:
            return tokens, []
        vocab = self._tokenizer.vocab
        piece = b""
        for piece_match in self._split_pattern().finditer(tail):
            piece = piece_match.group().encode("utf-8")
        count, length = 0, 0
        while length < len(piece):
            count += 1
            length += len(vocab[tokens[-count]])
        count = self._widen_over_spaces(tokens, count)
        unstable = self.decode_bytes(tokens[len(tokens) - count :])
        stable = tokens[: len(tokens) - count]
        if not unstable:
            return stable, []
        return stable, [list(seq) for seq in self._completions(unstable)]

    def _last_special_end(self, text: str, plan: _Plan) -> int:
        """Where the text after the last special token matched starts."""
        matched = frozenset(plan.aliases) | (
            self._own_names if plan.allowed == "all" else plan.allowed
        )
        end = 0
        if matched:
            for found in _alternation(matched).finditer(text):
                end = found.end()
        return end

    def _split_pattern(self) -> Any:
        if self._pattern is None:
            try:
                import regex  # type: ignore[import-untyped]
            except ImportError:
                raise ImportError(
                    "encode_with_unstable needs the regex package (pip install regex)"
                ) from None
            self._pattern = regex.compile(self._pat_str)
        return self._pattern

    def _rank_bytes(self, token: int) -> bytes | None:
        if token in self._own_ids:
            return None
        return self._tokenizer.id_to_token(token)

    def _widen_over_spaces(self, tokens: list[int], count: int) -> int:
        """The unstable count widened over the tokens of spaces, tabs and
        line feeds before a last pretoken that starts with one: splits
        around whitespace move as text is added."""

        def all_space(token: int) -> bool:
            data = self._rank_bytes(token)
            return data is not None and all(b in b" \n\t" for b in data)

        if count > 0 and all_space(tokens[-count]):
            while count < len(tokens) and all_space(tokens[-count - 1]):
                count += 1
        return count

    def _completions(self, unstable: bytes) -> set[tuple[int, ...]]:
        ranks = self._mergeable_ranks
        sorted_bytes = self._sorted_token_bytes()
        vocab = self._tokenizer.vocab

        def starting_with(prefix: bytes) -> Iterable[bytes]:
            at = bisect.bisect_left(sorted_bytes, prefix)
            while at < len(sorted_bytes) and sorted_bytes[at].startswith(prefix):
                yield sorted_bytes[at]
                at += 1

        found: set[tuple[int, ...]] = {(ranks[token],) for token in starting_with(unstable)}
        # A token may also start inside the unstable bytes: encode their
        # head with each token that begins with their tail (text through the
        # split, in one batch; bytes that are no UTF-8 by rank alone) and
        # keep the tokens that reach the end of the unstable bytes.
        texts: list[str] = []
        encoded: list[list[int]] = []
        for cut in range(1, len(unstable)):
            head, tail = unstable[:cut], unstable[cut:]
            for token in starting_with(tail):
                whole = head + token
                try:
                    texts.append(whole.decode("utf-8"))
                except UnicodeDecodeError:
                    encoded.append(self._byte_pair_encode(whole))
        if texts:
            rows = self._tokenizer.encode_batch(
                texts, allowed_special=frozenset(), disallowed_special=()
            )
            encoded += _rows_to_lists(rows, self.max_token_value + 1)
        for ids in encoded:
            seq, length = [], 0
            for i in ids:
                seq.append(i)
                length += len(vocab[i])
                if length >= len(unstable):
                    break
            found.add(tuple(seq))
        # Added text can split a last whitespace character off.
        if len(unstable) > 1:
            last, size = _last_utf8_char(unstable)
            if last is not None and last in _WHITE_SPACE and len(unstable) > size:
                found.add(
                    tuple(
                        self._byte_pair_encode(unstable[:-size])
                        + self._byte_pair_encode(unstable[-size:])
                    )
                )
        return found

    def _byte_pair_encode(self, data: bytes) -> list[int]:
        """The bytes merged by rank alone, with no split (short inputs only:
        O(n^2))."""
        ranks = self._mergeable_ranks
        parts = [data[i : i + 1] for i in range(len(data))]
        while len(parts) > 1:
            best, at = None, -1
            for i in range(len(parts) - 1):
                rank = ranks.get(parts[i] + parts[i + 1])
                if rank is not None and (best is None or rank < best):
                    best, at = rank, i
            if best is None:
                break
            parts[at : at + 2] = [parts[at] + parts[at + 1]]
        return [ranks[p] for p in parts]

    # -- decoding --------------------------------------------------------

    def _raise_invalid(self, tokens: Any) -> None:
        """tiktoken's KeyError for the first id naming no token (past the
        vocabulary or in a gap of it), if any: the engine raised ValueError."""
        for token in tokens:
            if token > self.max_token_value or self._tokenizer.id_to_token(token) is None:
                raise KeyError(f"Invalid token for decoding: {int(token)}")

    def decode_bytes(self, tokens: Sequence[int]) -> bytes:
        """The bytes of the tokens; KeyError for an id naming no token."""
        try:
            return self._tokenizer.decode(tokens)
        except ValueError:
            self._raise_invalid(tokens)
            raise

    def decode(self, tokens: Sequence[int], errors: str = "replace") -> str:
        """The bytes of the tokens read as UTF-8 with the codec error handler
        `errors` (U+FFFD for a cut character by default)."""
        try:
            return self._tokenizer.decode_str(tokens, errors=errors)
        except ValueError:
            self._raise_invalid(tokens)
            raise

    def decode_single_token_bytes(self, token: int) -> bytes:
        """The bytes of one token; KeyError for an id naming no token."""
        if not 0 <= token <= 0xFFFFFFFF:
            raise OverflowError("out of range integral type conversion attempted")
        data = self._tokenizer.id_to_token(token)
        if data is None:
            raise KeyError(str(token))
        return data

    def decode_tokens_bytes(self, tokens: Sequence[int]) -> list[bytes]:
        """The bytes of each token."""
        return [self.decode_single_token_bytes(token) for token in tokens]

    def decode_with_offsets(self, tokens: Sequence[int]) -> tuple[str, list[int]]:
        """The text of the tokens (strict UTF-8) and the character offset
        where each token starts; a token starting inside a character gets
        that character's offset."""
        parts = self.decode_tokens_bytes(tokens)
        offsets = []
        length = 0
        for part in parts:
            offsets.append(max(0, length - (0x80 <= part[0] < 0xC0)))
            length += sum(1 for b in part if not 0x80 <= b < 0xC0)
        return b"".join(parts).decode("utf-8", errors="strict"), offsets

    # A batch that fails is decoded again one row at a time, so the error is
    # the first failing row's, as when rows are decoded in order.

    def decode_batch(
        self, batch: Sequence[Sequence[int]], *, errors: str = "replace", num_threads: int = 8
    ) -> list[str]:
        """decode of each row, on num_threads of the engine's pool."""
        threads = _thread_count(num_threads)
        try:
            return self._tokenizer.decode_str_batch(batch, errors=errors, num_threads=threads)
        except (ValueError, KeyError, OverflowError):
            return [self.decode(row, errors) for row in batch]

    def decode_bytes_batch(
        self, batch: Sequence[Sequence[int]], *, num_threads: int = 8
    ) -> list[bytes]:
        """decode_bytes of each row, on num_threads of the engine's pool."""
        threads = _thread_count(num_threads)
        try:
            return self._tokenizer.decode_batch(batch, num_threads=threads)
        except (ValueError, KeyError, OverflowError):
            return [self.decode_bytes(row) for row in batch]

    # -- the vocabulary --------------------------------------------------

    @property
    def _mergeable_ranks(self) -> dict[bytes, int]:
        """The ranks (token bytes to id), without the special tokens."""
        if self.__ranks is None:
            own = self._own_ids
            self.__ranks = {data: i for i, data in self._tokenizer.vocab.items() if i not in own}
        return self.__ranks

    def _sorted_token_bytes(self) -> list[bytes]:
        if self._sorted_bytes is None:
            self._sorted_bytes = sorted(self._mergeable_ranks)
        return self._sorted_bytes

    def token_byte_values(self) -> list[bytes]:
        """The bytes of every rank, sorted."""
        return list(self._sorted_token_bytes())

    @property
    def eot_token(self) -> int:
        return self._special_tokens[_ENDOFTEXT]

    @property
    def n_vocab(self) -> int:
        return self.max_token_value + 1

    def is_special_token(self, token: int) -> bool:
        assert isinstance(token, int)
        return token in self._special_token_values

    def __repr__(self) -> str:
        return f"<Encoding {self.name!r}>"

    # -- pickling --------------------------------------------------------

    def __getstate__(self) -> object:
        # A registered encoding pickles as its name, as tiktoken's do.
        if _ENCODINGS.get(self.name) is self:
            return self.name
        state: dict[str, Any] = {
            "name": self.name,
            "pat_str": self._pat_str,
            "mergeable_ranks": self._mergeable_ranks,
            "special_tokens": self._special_tokens,
        }
        if self._explicit_n_vocab is not None:
            state["explicit_n_vocab"] = self._explicit_n_vocab
        return state

    def __setstate__(self, value: object) -> None:
        if isinstance(value, str):
            self.__dict__.update(get_encoding(value).__dict__)
            return
        assert isinstance(value, dict)
        self.__init__(**value)  # type: ignore[misc]


# ---------------------------------------------------------------------------
# The registry.

_ENCODINGS: dict[str, Encoding] = {}
_LOCK = threading.RLock()


def list_encoding_names() -> list[str]:
    """The names get_encoding knows."""
    return list(_PUBLIC)


def get_encoding(encoding_name: str) -> Encoding:
    """The public encoding of that name, made once per process, from its
    rank file in $TESSARK_RS_CACHE or tiktoken's cache (nothing is
    downloaded)."""
    if not isinstance(encoding_name, str):
        raise ValueError(f"Expected a string in get_encoding, got {type(encoding_name)}")
    found = _ENCODINGS.get(encoding_name)
    if found is not None:
        return found
    with _LOCK:
        found = _ENCODINGS.get(encoding_name)
        if found is not None:
            return found
        public = _PUBLIC.get(encoding_name)
        if public is None:
            raise ValueError(
                f"Unknown encoding {encoding_name}.\nKnown encodings: {list_encoding_names()}"
            )
        path = _find_rank_file(encoding_name, public)
        encoding = Encoding._from_rank_file(encoding_name, path, public)
        _ENCODINGS[encoding_name] = encoding
        return encoding


def encoding_name_for_model(model_name: str) -> str:
    """The encoding tiktoken gives the model: its exact name, else the first
    prefix it starts with."""
    if model_name in MODEL_TO_ENCODING:
        return MODEL_TO_ENCODING[model_name]
    for prefix, name in MODEL_PREFIX_TO_ENCODING.items():
        if model_name.startswith(prefix):
            return name
    raise KeyError(
        f"Could not automatically map {model_name} to a tokeniser. "
        "Please use `tessark_rs.tiktoken.get_encoding` to explicitly get the tokeniser you expect."
    )


def encoding_for_model(model_name: str) -> Encoding:
    """get_encoding(encoding_name_for_model(model_name))."""
    return get_encoding(encoding_name_for_model(model_name))
