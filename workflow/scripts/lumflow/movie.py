"""The movie of a day: every map of all its parts in time order (lummaps
--day-movie), RESULTS/NAME/movie.mp4, and its record NAME/movie.json."""

import os

from .common import read_json
from .maps import day_from_maps

MOVIE = "movie.mp4"                  # the day's movie, RESULTS/NAME/movie.mp4
MOVIE_RECORD = "movie.json"
MOVIE_LOG = "movie.log"


def cmd_movie(a):
    """`LUMMAPS --day-movie MOVIE RUN_DIR...` over the run folders of the parts
    that made maps (see maps.day_from_maps)."""
    return day_from_maps(a, "--day-movie", MOVIE, MOVIE_LOG, "movie", "movie")


def day_movie(results, name):
    """The day's movie relative to results, or None."""
    try:
        movie = read_json(os.path.join(results, name, MOVIE_RECORD)).get("movie")
    except (OSError, ValueError):
        return None
    return f"{name}/{movie}" if movie and os.path.isfile(os.path.join(results, name, movie)) else None
