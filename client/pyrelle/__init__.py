"""pyrelle: the command-line client of the Pyrelle CD/DVD writing server."""
__version__ = "2.6.3"
