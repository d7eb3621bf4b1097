"""Grey maps of element concentration from false-colour EPMA element maps.

An electron probe micro-analyser exports an element map in false colour: the
hue, not the brightness, gives the concentration.  ``gray`` turns such a map,
as a NumPy array, into grey levels that follow the concentration, exactly as
the ``monovert`` program does for BMP files.
"""
from ._monovert import __version__, gray, gray_level

__all__ = ["gray", "gray_level", "__version__"]
