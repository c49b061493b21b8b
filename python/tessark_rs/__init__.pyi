from tessark_rs._native import *
from tessark_rs._native import __all__ as __all__

__version__: str
