"""pyrelle: the command-line client of the Pyrelle CD/DVD writing server."""
__version__ = "0.1.0"
