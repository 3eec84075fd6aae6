"""Package version checks: is the installed version (version_1) good for what
is required (version_2)? A plain version means "at least this version"; a
specifier such as ">=6,<7" is checked as written. The versions library is
imported at the first check, not at the worker's start."""

from .errors import WorkerError


def is_compatible(installed, required):
    from packaging.specifiers import InvalidSpecifier, SpecifierSet
    from packaging.version import InvalidVersion, Version

    try:
        version = Version(installed)
    except (InvalidVersion, TypeError):
        raise WorkerError("Invalid version: %s" % installed)
    text = (required or "").strip()
    try:
        if text and text[0] in "<>=!~":
            return SpecifierSet(text).contains(version, prereleases=True)
        return version >= Version(text)
    except (InvalidSpecifier, InvalidVersion):
        raise WorkerError("Invalid version requirement: %s" % required)
