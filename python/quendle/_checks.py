"""Checks of the public functions' parameters: a parameter of the wrong type
is a TypeError that names it ("per_row must be an int, not str"), as the
compiled functions name theirs."""

import operator

import numpy as np


def type_name(value) -> str:
    return type(value).__name__


def index(value, name: str, *, none: bool = False):
    """An int (or anything with __index__, not a bool); None too when `none`."""
    if value is None and none:
        return None
    if not isinstance(value, (bool, np.bool_)):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise TypeError(f"{name} must be an int{' or None' if none else ''}, not {type_name(value)}")


def flag(value, name: str) -> bool:
    """True or False (NumPy's too); an int stands for its truth."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    try:
        return bool(operator.index(value))
    except TypeError:
        raise TypeError(f"{name} must be True or False, not {type_name(value)}") from None


def text(value, name: str, *, none: bool = False):
    """A str; None too when `none`."""
    if value is None and none:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str{' or None' if none else ''}, not {type_name(value)}")
    return value
