from tessark_rs._native import *  # noqa: F403
from tessark_rs._native import __all__ as __all__

__version__: str

from tessark_rs import shards as shards
